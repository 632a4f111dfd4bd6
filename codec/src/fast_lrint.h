/*
 * Included ahead of every libopus source. The library rounds floats to
 * integers with lrintf() throughout its hot loops; wasi-libc has no inline
 * version, so each one would be a call into libc's generic code. WebAssembly
 * rounds to nearest-even in one instruction (f32.nearest), which is what
 * lrintf() does in the default rounding mode, the only one the module uses.
 * The build maps the name onto this function (-Dlrintf=...), so math.h's own
 * declaration becomes a redeclaration of it.
 */
#ifndef ORVANE_FAST_LRINT_H
#define ORVANE_FAST_LRINT_H

static inline long orvane_fast_lrintf(float x) { return (long)__builtin_rintf(x); }

#endif
