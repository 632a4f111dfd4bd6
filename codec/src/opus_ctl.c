/*
 * Fixed-arity wrappers over libopus's variadic control calls. A WebAssembly
 * caller cannot pass C varargs, so the UI reaches the controls through these.
 */
#include "opus.h"

#define EXPORT __attribute__((visibility("default")))

/* Passes one integer to a setter request; returns the library's status unchanged. */
EXPORT int opus_encoder_ctl_set(OpusEncoder* st, int request, opus_int32 value) {
    return opus_encoder_ctl(st, request, value);
}

/* Reads a getter request into a stack integer; the status is dropped by design. */
EXPORT opus_int32 opus_encoder_ctl_get(OpusEncoder* st, int request) {
    opus_int32 value = 0;
    (void)opus_encoder_ctl(st, request, &value);
    return value;
}

EXPORT int opus_decoder_ctl_set(OpusDecoder* st, int request, opus_int32 value) {
    return opus_decoder_ctl(st, request, value);
}

EXPORT opus_int32 opus_decoder_ctl_get(OpusDecoder* st, int request) {
    opus_int32 value = 0;
    (void)opus_decoder_ctl(st, request, &value);
    return value;
}
