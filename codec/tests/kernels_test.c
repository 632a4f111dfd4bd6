/*
 * Our SILK kernel against the libopus loop it replaces, in a module of its own
 * (built beside each codec module by wasm.mk, run by bit_exact.test.mjs). The
 * decoding test cannot reach the synthesis's saturating branch (speech, clipped
 * square waves and random packets never saturate), so this one feeds it random
 * filters and signals, from speech-like to full-scale ones that saturate.
 */
#include "SigProc_FIX.h"
#include "define.h"
#include "silk_kernels.h"

#define EXPORT __attribute__((visibility("default")))

static opus_uint32 rng;
static opus_int32 next(void) {
    rng = rng * 1664525u + 1013904223u;
    return (opus_int32)rng;
}
/* A random value of `bits` bits (sign included). */
static opus_int32 below(int bits) { return next() >> (32 - bits); }

/* silk_decode_core's short-term synthesis as libopus 1.3.1 writes it; counts the outputs whose
   prediction or sum saturated. */
static int reference(opus_int32* sLPC_Q14, const opus_int32* pres_Q14, const opus_int16* A_Q12_tmp, int order, int n,
                     opus_int32 Gain_Q10, opus_int16* pxq) {
    int saturated = 0;
    for (int i = 0; i < n; i++) {
        opus_int32 LPC_pred_Q10 = silk_RSHIFT(order, 1);
        for (int j = 0; j < order; j++) {
            LPC_pred_Q10 = silk_SMLAWB(LPC_pred_Q10, sLPC_Q14[MAX_LPC_ORDER + i - 1 - j], A_Q12_tmp[j]);
        }
        const opus_int32 shifted = silk_LSHIFT_SAT32(LPC_pred_Q10, 4);
        const opus_int64 exact = (opus_int64)pres_Q14[i] + (opus_int64)LPC_pred_Q10 * 16;
        saturated += exact != (opus_int32)exact || shifted != (opus_int64)LPC_pred_Q10 * 16;
        sLPC_Q14[MAX_LPC_ORDER + i] = silk_ADD_SAT32(pres_Q14[i], shifted);
        pxq[i] = (opus_int16)silk_SAT16(silk_RSHIFT_ROUND(silk_SMULWW(sLPC_Q14[MAX_LPC_ORDER + i], Gain_Q10), 8));
    }
    return saturated;
}

static int saturated_outputs;

/* Runs `rounds` random subframes through both; returns how many differ in any output. */
EXPORT int orvane_test_lpc_synthesis(unsigned seed, int rounds) {
    static const int lengths[] = {40, 60, 80};
    rng = seed;
    saturated_outputs = 0;
    int mismatches = 0;
    for (int r = 0; r < rounds; r++) {
        const int order = r & 1 ? 16 : 10;
        const int n = lengths[(r >> 1) % 3];
        /* Half the rounds speech-like, a quarter near the limits (saturating now and then, from
           any output on), a quarter full-scale (saturating on most outputs). */
        const int level = r % 4 < 2 ? 0 : r % 4 - 1;
        opus_int32 ours[MAX_LPC_ORDER + 80], theirs[MAX_LPC_ORDER + 80], res[80];
        opus_int16 A[MAX_LPC_ORDER], xq_ours[80], xq_theirs[80];
        for (int j = 0; j < order; j++) A[j] = (opus_int16)below(13 + level + (level > 1));
        for (int i = 0; i < MAX_LPC_ORDER; i++) ours[i] = theirs[i] = below(24 + 4 * level);
        for (int i = 0; i < n; i++) res[i] = below(22 + 5 * level);
        const opus_int32 gain_Q10 = (next() & 0x7FFFFFFF) >> (8 - 4 * level);
        orvane_silk_lpc_synthesis(ours, res, A, order, n, gain_Q10, xq_ours);
        saturated_outputs += reference(theirs, res, A, order, n, gain_Q10, xq_theirs);
        for (int i = 0; i < n; i++) {
            if (ours[MAX_LPC_ORDER + i] != theirs[MAX_LPC_ORDER + i] || xq_ours[i] != xq_theirs[i]) {
                mismatches++;
                break;
            }
        }
    }
    return mismatches;
}

/* How many outputs of the last run saturated in libopus's loop. */
EXPORT int orvane_test_saturated_outputs(void) { return saturated_outputs; }
