/*
 * See silk_kernels.h. The short-term synthesis is a recursive filter: each
 * output feeds the next one's prediction, so its speed is set by the chain of
 * operations from one output to the next, not by the number of multiplies.
 * libopus adds the newest output's product first and then saturates twice
 * (through branches on the sum's sign) before the output exists. Here every
 * other product is summed one output ahead, the newest one is added last, and
 * the saturations are checked beside the chain: when one would clamp (rarely),
 * the rest of the subframe goes through a loop that clamps as libopus does.
 * Integer sums wrap the same in any order, so the outputs are libopus's to the
 * bit.
 */
#include "silk_kernels.h"

#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

#define MAX_LPC_ORDER 16

/* silk_SMULWB: (b * (opus_int16)c) >> 16, in its 64-bit form (exact; the result fits 32 bits). */
static inline opus_int32 mulwb(opus_int32 b, opus_int32 c) { return (opus_int32)(((opus_int64)b * c) >> 16); }

/* Sums wrap, as libopus's do (its 64-bit sums are truncated to 32 bits). */
static inline opus_int32 add(opus_int32 a, opus_int32 b) { return (opus_int32)((opus_uint32)a + (opus_uint32)b); }

/* silk_ADD_SAT32(res, silk_LSHIFT_SAT32(pred, 4)) */
static inline opus_int32 add_shifted_sat(opus_int32 res, opus_int32 pred) {
    const opus_int32 limited = pred > (0x7FFFFFFF >> 4)          ? (0x7FFFFFFF >> 4)
                               : pred < ((-0x7FFFFFFF - 1) >> 4) ? ((-0x7FFFFFFF - 1) >> 4)
                                                                 : pred;
    const opus_int64 sum = (opus_int64)res + limited * 16;
    return sum > 0x7FFFFFFF ? 0x7FFFFFFF : sum < -0x7FFFFFFF - 1 ? -0x7FFFFFFF - 1 : (opus_int32)sum;
}

#ifdef __wasm_simd128__
/* mulwb in each lane, in 32 bits: b = hi * 65536 + lo with lo in [0, 65535], so
   (b * c) >> 16 = hi * c + ((lo * c) >> 16), and neither product overflows. */
static inline v128_t mulwb4(v128_t b, v128_t c) {
    const v128_t hi = wasm_i32x4_shr(b, 16);
    const v128_t lo = wasm_v128_and(b, wasm_i32x4_splat(0xFFFF));
    return wasm_i32x4_add(wasm_i32x4_mul(hi, c), wasm_i32x4_shr(wasm_i32x4_mul(lo, c), 16));
}
#endif

/* The filter's coefficients as the partial sums use them. */
typedef struct {
    opus_int32 a1, a2, a15;
#ifdef __wasm_simd128__
    /* Lane l of the vector loaded from s + i - 7 - 4m holds tap 4m + 6 - l: taps 3 to 14. */
    v128_t c0, c1, c2;
#else
    opus_int32 a[MAX_LPC_ORDER];
#endif
} taps;

/* order / 2 (silk_RSHIFT(order, 1) rounds the sum of floored products) plus the products of
   taps 1 and up for output i, whose tap 1 and 2 inputs are h1 and h2 (s[i - 2], s[i - 3]). */
__attribute__((always_inline)) static inline opus_int32 partial_sum(const opus_int32* s, int i, opus_int32 h1,
                                                                    opus_int32 h2, const taps* t, const int order) {
    opus_int32 p = add(order >> 1, add(mulwb(h1, t->a1), mulwb(h2, t->a2)));
#ifdef __wasm_simd128__
    /* Taps 3 and up read outputs made three or more outputs back, stored by now. */
    v128_t v = wasm_i32x4_add(mulwb4(wasm_v128_load(s + i - 7), t->c0), mulwb4(wasm_v128_load(s + i - 11), t->c1));
    if (order == 16) {
        v = wasm_i32x4_add(v, mulwb4(wasm_v128_load(s + i - 15), t->c2));
        p = add(p, mulwb(s[i - 16], t->a15));
    }
    v = wasm_i32x4_add(v, wasm_i32x4_shuffle(v, v, 2, 3, 0, 1));
    return add(p, add(wasm_i32x4_extract_lane(v, 0), wasm_i32x4_extract_lane(v, 1)));
#else
    for (int j = 3; j < order; j++) p = add(p, mulwb(s[i - 1 - j], t->a[j]));
    return p;
#endif
}

__attribute__((always_inline)) static inline void synthesis(opus_int32* s, const opus_int32* res, const opus_int16* A,
                                                            const int order, int n, opus_int32 gain_Q10,
                                                            opus_int16* xq) {
    taps t;
    t.a1 = A[1];
    t.a2 = A[2];
    t.a15 = order == 16 ? A[15] : 0;
#ifdef __wasm_simd128__
    t.c0 = wasm_i32x4_make(A[6], A[5], A[4], A[3]);
    t.c1 = wasm_i32x4_make(order == 16 ? A[10] : 0, A[9], A[8], A[7]);
    t.c2 = order == 16 ? wasm_i32x4_make(A[14], A[13], A[12], A[11]) : wasm_i32x4_splat(0);
#else
    for (int j = 0; j < order; j++) t.a[j] = A[j];
#endif
    const opus_int32 a0 = A[0];
    s += MAX_LPC_ORDER;

    /* Output i is res[i] + 16 * (partial + tap 0's product), saturated. The next partial sum
       reads only outputs before this one, so it is made while this one is. */
    opus_int32 newest = s[-1];
    opus_int32 partial = partial_sum(s, 0, s[-2], s[-3], &t, order);
    int i = 0;
    for (; i < n; i++) {
        const opus_int32 pred = add(partial, mulwb(newest, a0));
        const opus_uint32 shifted = (opus_uint32)pred << 4;
        const opus_uint32 sum = (opus_uint32)res[i] + shifted;
        /* pred * 16 does not fit 32 bits, or the add overflowed: saturate from here on. */
        const opus_uint32 saturates = (((opus_uint32)pred + (1u << 27)) >> 28) |
                                      ((~((opus_uint32)res[i] ^ shifted) & ((opus_uint32)res[i] ^ sum)) >> 31);
        if (__builtin_expect(saturates != 0, 0)) break;
        s[i] = (opus_int32)sum;
        partial = partial_sum(s, i + 1, newest, s[i - 2], &t, order);
        newest = (opus_int32)sum;
    }
    for (; i < n; i++) {
        const opus_int32 out = add_shifted_sat(res[i], add(partial, mulwb(newest, a0)));
        s[i] = out;
        partial = partial_sum(s, i + 1, newest, s[i - 2], &t, order);
        newest = out;
    }

    /* silk_SAT16(silk_RSHIFT_ROUND(silk_SMULWW(out, gain_Q10), 8)), off the chain. */
    for (int k = 0; k < n; k++) {
        const opus_int32 y = ((((opus_int32)(((opus_int64)s[k] * gain_Q10) >> 16)) >> 7) + 1) >> 1;
        xq[k] = (opus_int16)(y > 0x7FFF ? 0x7FFF : y < -0x8000 ? -0x8000 : y);
    }
}

void orvane_silk_lpc_synthesis(opus_int32* s, const opus_int32* res, const opus_int16* A, int order, int n,
                               opus_int32 gain_Q10, opus_int16* xq) {
    /* One copy per order (libopus asserts 10 or 16), so that every tap is a constant. */
    if (order == 16) {
        synthesis(s, res, A, 16, n, gain_Q10, xq);
    } else {
        synthesis(s, res, A, 10, n, gain_Q10, xq);
    }
}
