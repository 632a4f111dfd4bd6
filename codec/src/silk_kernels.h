/*
 * Our versions of the SILK decoder's inner loops, called from libopus through
 * patches/silk-decode-core.patch. Each computes exactly what the loop it
 * replaces computes.
 */
#ifndef ORVANE_SILK_KERNELS_H
#define ORVANE_SILK_KERNELS_H

#include "opus_types.h"

/* silk_decode_core's short-term (LPC) synthesis of one subframe: s holds
 * MAX_LPC_ORDER past outputs then room for n new ones (Q14), res the LPC
 * excitation (Q14), A the order (10 or 16) coefficients (Q12); writes the n
 * outputs to s and, scaled by gain_Q10, to xq. */
void orvane_silk_lpc_synthesis(opus_int32* s, const opus_int32* res, const opus_int16* A, int order, int n,
                               opus_int32 gain_Q10, opus_int16* xq);

#endif
