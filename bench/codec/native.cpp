// Native libopus reference for the codec benchmark: the settings the UI uses
// (48 kHz mono, VOIP, 24000 bit/s, 20 ms frames) on a raw speech file.
//
//   bench_codec_native <speech.s16le> [passes]
//
// Prints one line: `encode_us <µs per frame> decode_us <µs per frame> frames <n> bytes <n>`,
// each time the median over the passes of one pass over the whole signal. Times
// are this thread's CPU time, so other work on a shared machine barely moves them.
#include <opus.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;
constexpr int kMaxPacket = 3828;
constexpr int kMaxDecode = 5760;

double cpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

[[noreturn]] void fail(const char* what, int status) {
    std::fprintf(stderr, "bench_codec_native: %s: %s\n", what, opus_strerror(status));
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_codec_native <speech.s16le> [passes]\n");
        return 2;
    }
    const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t frames = raw.size() / (2 * kFrame);
    if (frames == 0) {
        std::fprintf(stderr, "bench_codec_native: %s holds no whole frame\n", argv[1]);
        return 1;
    }
    std::vector<opus_int16> pcm(frames * kFrame);
    std::copy_n(raw.data(), pcm.size() * 2, reinterpret_cast<char*>(pcm.data()));

    std::vector<std::vector<unsigned char>> packets(frames);
    std::vector<double> encodeUs;
    std::vector<double> decodeUs;
    std::vector<unsigned char> packet(kMaxPacket);
    std::vector<opus_int16> out(kMaxDecode);
    size_t bytes = 0;

    for (int pass = 0; pass < passes; ++pass) {
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
        if (err < 0) fail("opus_encoder_create", err);
        if ((err = opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000))) < 0) fail("OPUS_SET_BITRATE", err);
        bytes = 0;
        double t0 = cpuMicros();
        for (size_t f = 0; f < frames; ++f) {
            const int n = opus_encode(enc, pcm.data() + f * kFrame, kFrame, packet.data(), kMaxPacket);
            if (n < 0) fail("opus_encode", n);
            packets[f].assign(packet.begin(), packet.begin() + n);
            bytes += static_cast<size_t>(n);
        }
        double t1 = cpuMicros();
        opus_encoder_destroy(enc);
        encodeUs.push_back((t1 - t0) / static_cast<double>(frames));

        OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
        if (err < 0) fail("opus_decoder_create", err);
        t0 = cpuMicros();
        for (size_t f = 0; f < frames; ++f) {
            const int n = opus_decode(dec, packets[f].data(), static_cast<opus_int32>(packets[f].size()), out.data(),
                                      kMaxDecode, 0);
            if (n < 0) fail("opus_decode", n);
        }
        t1 = cpuMicros();
        opus_decoder_destroy(dec);
        decodeUs.push_back((t1 - t0) / static_cast<double>(frames));
    }
    std::printf("encode_us %.2f decode_us %.2f frames %zu bytes %zu\n", median(encodeUs), median(decodeUs), frames,
                bytes);
    return 0;
}
