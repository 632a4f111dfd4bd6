/*
 * Included ahead of every libopus source (after fast_lrint.h). Native x86-64
 * builds of libopus always run CELT's float kernels in their SSE versions,
 * which add in a different order from the portable C; float addition is not
 * associative, so the portable C decodes a few samples differently (off by
 * one) from native libopus. These replacements add in the SSE versions'
 * order, in 128-bit SIMD in the SIMD module and lane by lane in the plain one,
 * so both modules decode sample for sample as native libopus does.
 *
 * libopus takes them through its own per-architecture hooks: celt/pitch.h and
 * celt/celt.h skip their portable versions when OVERRIDE_* is defined.
 */
#ifndef ORVANE_CELT_KERNELS_H
#define ORVANE_CELT_KERNELS_H

/* The float build's opus_val16 and opus_val32 are both float. */
void orvane_xcorr_kernel(const float* x, const float* y, float sum[4], int len);
float orvane_celt_inner_prod(const float* x, const float* y, int N);
void orvane_dual_inner_prod(const float* x, const float* y01, const float* y02, int N, float* xy1, float* xy2);
void orvane_comb_filter_const(float* y, float* x, int T, int N, float g10, float g11, float g12);

#define OVERRIDE_XCORR_KERNEL
#define xcorr_kernel(x, y, sum, len, arch) ((void)(arch), orvane_xcorr_kernel(x, y, sum, len))
#define OVERRIDE_CELT_INNER_PROD
#define celt_inner_prod(x, y, N, arch) ((void)(arch), orvane_celt_inner_prod(x, y, N))
#define OVERRIDE_DUAL_INNER_PROD
#define dual_inner_prod(x, y01, y02, N, xy1, xy2, arch) ((void)(arch), orvane_dual_inner_prod(x, y01, y02, N, xy1, xy2))
#define OVERRIDE_COMB_FILTER_CONST
#define comb_filter_const(y, x, T, N, g10, g11, g12, arch)                                                             \
    ((void)(arch), orvane_comb_filter_const(y, x, T, N, g10, g11, g12))

#endif
