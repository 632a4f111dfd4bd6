/*
 * The SIMD module's silk_resampler_private_IIR_FIR, in place of libopus's
 * silk/resampler_private_IIR_FIR.c: the decoder's upsampling from SILK's
 * internal rate to 48 kHz. The 2x all-pass stage is libopus's own; the
 * fractional FIR interpolation after it (8 taps per output sample, most of the
 * resampling time) runs as one 16-bit dot product per output, four outputs at
 * a time. Integer sums in any order are the same sums, so the output is the
 * library's to the sample.
 */
#include "SigProc_FIX.h"
#include "resampler_private.h"
#include "stack_alloc.h"

#include <wasm_simd128.h>

/* The interpolation filter at each of the 12 phases with all 8 taps in order; the library's
   table keeps half of each mirrored pair (phase p's taps 4..7 are phase 11-p's 3..0). */
static opus_int16 fir_rows[12][RESAMPLER_ORDER_FIR_12];
static int fir_rows_ready;

static void make_fir_rows(void) {
    for (int p = 0; p < 12; p++) {
        for (int k = 0; k < 4; k++) {
            fir_rows[p][k] = silk_resampler_frac_FIR_12[p][k];
            fir_rows[p][7 - k] = silk_resampler_frac_FIR_12[11 - p][k];
        }
    }
    fir_rows_ready = 1;
}

/* The 8 products of one output sample, summed in pairs (4 partial sums). */
static inline v128_t taps(const opus_int16* buf, opus_int32 index_Q16) {
    const opus_int32 phase = silk_SMULWB(index_Q16 & 0xFFFF, 12);
    return wasm_i32x4_dot_i16x8(wasm_v128_load(buf + (index_Q16 >> 16)), wasm_v128_load(fir_rows[phase]));
}

static opus_int16* interpolate(opus_int16* out, const opus_int16* buf, opus_int32 max_index_Q16,
                               opus_int32 index_increment_Q16) {
    opus_int32 index_Q16 = 0;
    while (index_Q16 + 3 * index_increment_Q16 < max_index_Q16) {
        const v128_t p0 = taps(buf, index_Q16);
        const v128_t p1 = taps(buf, index_Q16 + index_increment_Q16);
        const v128_t p2 = taps(buf, index_Q16 + 2 * index_increment_Q16);
        const v128_t p3 = taps(buf, index_Q16 + 3 * index_increment_Q16);
        index_Q16 += 4 * index_increment_Q16;
        /* Transpose-add: lane k becomes the whole sum of pk. */
        const v128_t s01 =
            wasm_i32x4_add(wasm_i32x4_shuffle(p0, p1, 0, 4, 1, 5), wasm_i32x4_shuffle(p0, p1, 2, 6, 3, 7));
        const v128_t s23 =
            wasm_i32x4_add(wasm_i32x4_shuffle(p2, p3, 0, 4, 1, 5), wasm_i32x4_shuffle(p2, p3, 2, 6, 3, 7));
        v128_t res_Q15 =
            wasm_i32x4_add(wasm_i32x4_shuffle(s01, s23, 0, 1, 4, 5), wasm_i32x4_shuffle(s01, s23, 2, 3, 6, 7));
        /* silk_RSHIFT_ROUND(res, 15), then silk_SAT16 by the saturating narrow. */
        res_Q15 = wasm_i32x4_shr(wasm_i32x4_add(wasm_i32x4_shr(res_Q15, 14), wasm_i32x4_splat(1)), 1);
        wasm_v128_store64_lane(out, wasm_i16x8_narrow_i32x4(res_Q15, res_Q15), 0);
        out += 4;
    }
    for (; index_Q16 < max_index_Q16; index_Q16 += index_increment_Q16) {
        const v128_t p = taps(buf, index_Q16);
        const opus_int32 res_Q15 = wasm_i32x4_extract_lane(p, 0) + wasm_i32x4_extract_lane(p, 1) +
                                   wasm_i32x4_extract_lane(p, 2) + wasm_i32x4_extract_lane(p, 3);
        *out++ = (opus_int16)silk_SAT16(silk_RSHIFT_ROUND(res_Q15, 15));
    }
    return out;
}

/* Upsample using a combination of allpass-based 2x upsampling and FIR interpolation */
void silk_resampler_private_IIR_FIR(void* SS, opus_int16 out[], const opus_int16 in[], opus_int32 inLen) {
    silk_resampler_state_struct* S = (silk_resampler_state_struct*)SS;
    opus_int32 nSamplesIn;
    VARDECL(opus_int16, buf);
    SAVE_STACK;

    if (!fir_rows_ready) make_fir_rows();
    ALLOC(buf, 2 * S->batchSize + RESAMPLER_ORDER_FIR_12, opus_int16);

    /* Samples kept from the last call first, then each batch's 2x upsampled input. */
    silk_memcpy(buf, S->sFIR.i16, RESAMPLER_ORDER_FIR_12 * sizeof(opus_int16));
    while (1) {
        nSamplesIn = silk_min(inLen, S->batchSize);
        silk_resampler_private_up2_HQ(S->sIIR, &buf[RESAMPLER_ORDER_FIR_12], in, nSamplesIn);
        out = interpolate(out, buf, silk_LSHIFT32(nSamplesIn, 16 + 1), S->invRatio_Q16);
        in += nSamplesIn;
        inLen -= nSamplesIn;
        if (inLen <= 0) break;
        silk_memcpy(buf, &buf[nSamplesIn << 1], RESAMPLER_ORDER_FIR_12 * sizeof(opus_int16));
    }
    silk_memcpy(S->sFIR.i16, &buf[nSamplesIn << 1], RESAMPLER_ORDER_FIR_12 * sizeof(opus_int16));
    RESTORE_STACK;
}
