/*
 * CELT's float kernels, adding in the order of libopus's SSE versions
 * (celt/x86/pitch_sse.c), which native x86-64 builds always run: four lanes
 * each summing every fourth product, lanes combined at the end. See
 * celt_kernels.h. Every function keeps the exact sequence of float operations
 * of one lane; only how many lanes run at once differs between the modules.
 */
#include "celt_kernels.h"

#ifdef __wasm_simd128__
#include <wasm_simd128.h>

/* The four correlations are added to what sum already holds, so the caller sets the starting
   values. The last step's lane 3 reads y[len + 2], so y needs len + 3 readable floats where x
   needs len. */
void orvane_xcorr_kernel(const float* x, const float* y, float sum[4], int len) {
    /* Two accumulators taking alternate x[j]: lane l sums x[j] * y[j + l]. */
    v128_t s1 = wasm_v128_load(sum);
    /* s2 starts at zero because the incoming sums are already in s1; loading them here too would
       count them twice. */
    v128_t s2 = wasm_f32x4_splat(0.f);
    int j;
    for (j = 0; j < len - 3; j += 4) {
        s1 = wasm_f32x4_add(s1, wasm_f32x4_mul(wasm_f32x4_splat(x[j]), wasm_v128_load(y + j)));
        s2 = wasm_f32x4_add(s2, wasm_f32x4_mul(wasm_f32x4_splat(x[j + 1]), wasm_v128_load(y + j + 1)));
        s1 = wasm_f32x4_add(s1, wasm_f32x4_mul(wasm_f32x4_splat(x[j + 2]), wasm_v128_load(y + j + 2)));
        s2 = wasm_f32x4_add(s2, wasm_f32x4_mul(wasm_f32x4_splat(x[j + 3]), wasm_v128_load(y + j + 3)));
    }
    /* One to three x values can remain, and they keep the loop's alternation. With len = 6 the
       loop stops at j = 4, then x[4] goes to s1 and x[5] to s2. */
    if (j < len) {
        s1 = wasm_f32x4_add(s1, wasm_f32x4_mul(wasm_f32x4_splat(x[j]), wasm_v128_load(y + j)));
        if (++j < len) {
            s2 = wasm_f32x4_add(s2, wasm_f32x4_mul(wasm_f32x4_splat(x[j]), wasm_v128_load(y + j)));
            if (++j < len) {
                s1 = wasm_f32x4_add(s1, wasm_f32x4_mul(wasm_f32x4_splat(x[j]), wasm_v128_load(y + j)));
            }
        }
    }
    wasm_v128_store(sum, wasm_f32x4_add(s1, s2));
}

/* (s0 + s2) + (s1 + s3), as the SSE versions fold their four lanes. */
static inline float fold(v128_t s) {
    /* The grouping changes the result: lanes {1e8, 1, -1e8, 1} give 0 + 2 = 2 here, while adding
       from left to right gives 1, since 1e8 + 1 rounds back to 1e8. */
    v128_t h = wasm_f32x4_add(s, wasm_i32x4_shuffle(s, s, 2, 3, 2, 3));
    return wasm_f32x4_extract_lane(h, 0) + wasm_f32x4_extract_lane(h, 1);
}

float orvane_celt_inner_prod(const float* x, const float* y, int N) {
    v128_t s = wasm_f32x4_splat(0.f);
    int i;
    for (i = 0; i < N - 3; i += 4) {
        s = wasm_f32x4_add(s, wasm_f32x4_mul(wasm_v128_load(x + i), wasm_v128_load(y + i)));
    }
    float xy = fold(s);
    /* Leftover products join after the fold, one by one, not in the lanes. With N = 6 the lanes
       hold products 0 to 3, then 4 and 5 are added. N below 4 skips the vector loop and starts
       from zero. */
    for (; i < N; i++) xy = xy + x[i] * y[i];
    return xy;
}

/* Each result takes the same additions as its own orvane_celt_inner_prod call would; one pass
   loads x once for both. */
void orvane_dual_inner_prod(const float* x, const float* y01, const float* y02, int N, float* xy1, float* xy2) {
    v128_t s1 = wasm_f32x4_splat(0.f);
    v128_t s2 = wasm_f32x4_splat(0.f);
    int i;
    for (i = 0; i < N - 3; i += 4) {
        v128_t xi = wasm_v128_load(x + i);
        s1 = wasm_f32x4_add(s1, wasm_f32x4_mul(xi, wasm_v128_load(y01 + i)));
        s2 = wasm_f32x4_add(s2, wasm_f32x4_mul(xi, wasm_v128_load(y02 + i)));
    }
    float a = fold(s1);
    float b = fold(s2);
    for (; i < N; i++) {
        a = a + x[i] * y01[i];
        b = b + x[i] * y02[i];
    }
    *xy1 = a;
    *xy2 = b;
}

/* Reads reach back to x[-T - 2], so that history must exist before x. If y and x are the same
   buffer, a step of four loads up to x[i - T + 5] before it stores, so T must be at least 6 for
   both modules to read the same finished outputs. */
void orvane_comb_filter_const(float* y, float* x, int T, int N, float g10, float g11, float g12) {
    const v128_t g10v = wasm_f32x4_splat(g10);
    const v128_t g11v = wasm_f32x4_splat(g11);
    const v128_t g12v = wasm_f32x4_splat(g12);
    int i;
    for (i = 0; i < N - 3; i += 4) {
        const float* xp = x + i - T;
        v128_t t = wasm_f32x4_add(wasm_v128_load(x + i), wasm_f32x4_mul(g10v, wasm_v128_load(xp)));
        v128_t u = wasm_f32x4_add(wasm_f32x4_mul(g11v, wasm_f32x4_add(wasm_v128_load(xp + 1), wasm_v128_load(xp - 1))),
                                  wasm_f32x4_mul(g12v, wasm_f32x4_add(wasm_v128_load(xp + 2), wasm_v128_load(xp - 2))));
        /* The g11 and g12 terms are summed together before they meet x and the g10 term. The tail
           adds from left to right instead, so its rounding can differ. */
        wasm_v128_store(y + i, wasm_f32x4_add(t, u));
    }
    /* The SSE version's tail (frame sizes of custom modes only), in the portable order. */
    for (; i < N; i++) {
        y[i] = x[i] + g10 * x[i - T] + g11 * (x[i - T + 1] + x[i - T - 1]) + g12 * (x[i - T + 2] + x[i - T - 2]);
    }
}

#else /* the plain module: the same operations, one lane at a time */

void orvane_xcorr_kernel(const float* x, const float* y, float sum[4], int len) {
    float s1[4], s2[4];
    int l, j;
    for (l = 0; l < 4; l++) {
        s1[l] = sum[l];
        s2[l] = 0.f;
    }
    for (j = 0; j < len - 3; j += 4) {
        /* Lanes never mix here, so running them one after another leaves each lane's order of
           additions as in the vector version. */
        for (l = 0; l < 4; l++) {
            s1[l] = s1[l] + x[j] * y[j + l];
            s2[l] = s2[l] + x[j + 1] * y[j + 1 + l];
            s1[l] = s1[l] + x[j + 2] * y[j + 2 + l];
            s2[l] = s2[l] + x[j + 3] * y[j + 3 + l];
        }
    }
    /* j stays at the first unused x value, so the three tests cover leftovers of one, two and
       three. */
    for (l = 0; l < 4; l++) {
        if (j < len) s1[l] = s1[l] + x[j] * y[j + l];
        if (j + 1 < len) s2[l] = s2[l] + x[j + 1] * y[j + 1 + l];
        if (j + 2 < len) s1[l] = s1[l] + x[j + 2] * y[j + 2 + l];
        sum[l] = s1[l] + s2[l];
    }
}

float orvane_celt_inner_prod(const float* x, const float* y, int N) {
    float s[4] = {0.f, 0.f, 0.f, 0.f};
    int i, l;
    for (i = 0; i < N - 3; i += 4) {
        for (l = 0; l < 4; l++) s[l] = s[l] + x[i + l] * y[i + l];
    }
    /* Same grouping as fold(); without the parentheses the additions would round differently. */
    float xy = (s[0] + s[2]) + (s[1] + s[3]);
    for (; i < N; i++) xy = xy + x[i] * y[i];
    return xy;
}

void orvane_dual_inner_prod(const float* x, const float* y01, const float* y02, int N, float* xy1, float* xy2) {
    float s1[4] = {0.f, 0.f, 0.f, 0.f};
    float s2[4] = {0.f, 0.f, 0.f, 0.f};
    int i, l;
    for (i = 0; i < N - 3; i += 4) {
        for (l = 0; l < 4; l++) {
            s1[l] = s1[l] + x[i + l] * y01[i + l];
            s2[l] = s2[l] + x[i + l] * y02[i + l];
        }
    }
    float a = (s1[0] + s1[2]) + (s1[1] + s1[3]);
    float b = (s2[0] + s2[2]) + (s2[1] + s2[3]);
    for (; i < N; i++) {
        a = a + x[i] * y01[i];
        b = b + x[i] * y02[i];
    }
    *xy1 = a;
    *xy2 = b;
}

void orvane_comb_filter_const(float* y, float* x, int T, int N, float g10, float g11, float g12) {
    int i, l;
    for (i = 0; i < N - 3; i += 4) {
        for (l = 0; l < 4; l++) {
            const float* xp = x + i + l - T;
            /* The parentheses fix the same grouping as the vector version's t + u. */
            y[i + l] = (x[i + l] + g10 * xp[0]) + (g11 * (xp[1] + xp[-1]) + g12 * (xp[2] + xp[-2]));
        }
    }
    for (; i < N; i++) {
        y[i] = x[i] + g10 * x[i - T] + g11 * (x[i - T + 1] + x[i - T - 1]) + g12 * (x[i - T + 2] + x[i - T - 2]);
    }
}

#endif
