/*
 * The SIMD module's silk_LPC_analysis_filter, in place of libopus's
 * silk/LPC_analysis_filter.c (the decoder re-whitens its past output with it
 * for every voiced frame). For the orders SILK uses (10 and 16) each output's
 * taps are 16-bit dot products over the input, four outputs at a time; other
 * orders run the library's loop. The library lets the 32-bit sum wrap, and
 * wrapping sums in any order are the same sums, so the output is the
 * library's to the sample.
 */
#include "SigProc_FIX.h"

#include <wasm_simd128.h>

/* The sum over taps j of in[ix - 1 - j] * B[j], in four lanes, for order 10 or 16: the input
   below ix read forward against the coefficients reversed (rev[k] = B[order - 1 - k]). */
static inline v128_t taps(const opus_int16* in, int ix, const opus_int16* rev, const int order) {
    v128_t sum = wasm_i32x4_dot_i16x8(wasm_v128_load(in + ix - order), wasm_v128_load(rev));
    if (order == 16) {
        sum = wasm_i32x4_add(sum, wasm_i32x4_dot_i16x8(wasm_v128_load(in + ix - 8), wasm_v128_load(rev + 8)));
    } else {
        sum = wasm_i32x4_add(sum, wasm_i32x4_dot_i16x8(wasm_v128_load32_zero(in + ix - 2), wasm_v128_load(rev + 8)));
    }
    return sum;
}

__attribute__((always_inline)) static inline void filter(opus_int16* out, const opus_int16* in, const opus_int16* B,
                                                         opus_int32 len, const int order) {
    /* Reversed, then zeros past the order (the second dot product of order 10 reads 2 taps). */
    opus_int16 rev[16] = {0};
    for (int k = 0; k < order; k++) rev[k] = B[order - 1 - k];
    int ix = order;
    for (; ix + 3 < len; ix += 4) {
        const v128_t p0 = taps(in, ix, rev, order);
        const v128_t p1 = taps(in, ix + 1, rev, order);
        const v128_t p2 = taps(in, ix + 2, rev, order);
        const v128_t p3 = taps(in, ix + 3, rev, order);
        /* Transpose-add: lane k becomes the whole sum of pk. */
        const v128_t s01 =
            wasm_i32x4_add(wasm_i32x4_shuffle(p0, p1, 0, 4, 1, 5), wasm_i32x4_shuffle(p0, p1, 2, 6, 3, 7));
        const v128_t s23 =
            wasm_i32x4_add(wasm_i32x4_shuffle(p2, p3, 0, 4, 1, 5), wasm_i32x4_shuffle(p2, p3, 2, 6, 3, 7));
        const v128_t pred_Q12 =
            wasm_i32x4_add(wasm_i32x4_shuffle(s01, s23, 0, 1, 4, 5), wasm_i32x4_shuffle(s01, s23, 2, 3, 6, 7));
        /* (in << 12) - pred, silk_RSHIFT_ROUND(_, 12), silk_SAT16 by the saturating narrow. */
        v128_t out32 =
            wasm_i32x4_sub(wasm_i32x4_shl(wasm_i32x4_extend_low_i16x8(wasm_v128_load64_zero(in + ix)), 12), pred_Q12);
        out32 = wasm_i32x4_shr(wasm_i32x4_add(wasm_i32x4_shr(out32, 11), wasm_i32x4_splat(1)), 1);
        wasm_v128_store64_lane(out + ix, wasm_i16x8_narrow_i32x4(out32, out32), 0);
    }
    for (; ix < len; ix++) {
        const v128_t p = taps(in, ix, rev, order);
        const opus_int32 pred_Q12 =
            (opus_int32)((opus_uint32)wasm_i32x4_extract_lane(p, 0) + (opus_uint32)wasm_i32x4_extract_lane(p, 1) +
                         (opus_uint32)wasm_i32x4_extract_lane(p, 2) + (opus_uint32)wasm_i32x4_extract_lane(p, 3));
        const opus_int32 out32_Q12 = silk_SUB32_ovflw(silk_LSHIFT((opus_int32)in[ix], 12), pred_Q12);
        out[ix] = (opus_int16)silk_SAT16(silk_RSHIFT_ROUND(out32_Q12, 12));
    }
}

void silk_LPC_analysis_filter(opus_int16* out, const opus_int16* in, const opus_int16* B, const opus_int32 len,
                              const opus_int32 d, int arch) {
    (void)arch;
    celt_assert(d >= 6);
    celt_assert((d & 1) == 0);
    celt_assert(d <= len);
    if (d == 16) {
        filter(out, in, B, len, 16);
    } else if (d == 10) {
        filter(out, in, B, len, 10);
    } else {
        /* libopus's loop, for the orders the decoder does not use. */
        for (int ix = d; ix < len; ix++) {
            const opus_int16* in_ptr = &in[ix - 1];
            opus_int32 out32_Q12 = silk_SMULBB(in_ptr[0], B[0]);
            for (int j = 1; j < d; j++) out32_Q12 = silk_SMLABB_ovflw(out32_Q12, in_ptr[-j], B[j]);
            out32_Q12 = silk_SUB32_ovflw(silk_LSHIFT((opus_int32)in_ptr[1], 12), out32_Q12);
            out[ix] = (opus_int16)silk_SAT16(silk_RSHIFT_ROUND(out32_Q12, 12));
        }
    }
    /* The first d outputs are zero. */
    silk_memset(out, 0, d * sizeof(opus_int16));
}
