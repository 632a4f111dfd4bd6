// Native libopus (the system's, as the codec benchmark links it) for the bit-exact test of the
// WebAssembly modules: encodes speech into a packet file and decodes a packet file, with the
// settings and calls the radio uses (48 kHz mono, 20 ms frames; a lost packet is concealed with
// a 20 ms call without data).
//
//   codec_reference encode <speech.s16le> <packets> <bit/s> <voip|lowdelay>
//   codec_reference decode <packets> <pcm.s16le>
//
// A packet file is a sequence of (16-bit little-endian length, bytes); length 0 marks a packet
// lost on the way.
#include <opus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;
constexpr int kMaxPacket = 1500;
constexpr int kMaxDecode = 5760;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "codec_reference: %s\n", what.c_str());
    std::exit(1);
}

std::vector<unsigned char> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(std::string("cannot read ") + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const char* path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail(std::string("cannot write ") + path);
}

int encode(const char* speechPath, const char* packetPath, int bitrate, const std::string& application) {
    const std::vector<unsigned char> raw = readFile(speechPath);
    const int app = application == "voip"       ? OPUS_APPLICATION_VOIP
                    : application == "lowdelay" ? OPUS_APPLICATION_RESTRICTED_LOWDELAY
                                                : (fail("application must be voip or lowdelay"), 0);
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 1, app, &err);
    if (err < 0) fail(std::string("opus_encoder_create: ") + opus_strerror(err));
    if ((err = opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate))) < 0) fail(opus_strerror(err));
    std::vector<unsigned char> out;
    std::vector<opus_int16> pcm(kFrame);
    unsigned char packet[kMaxPacket];
    for (size_t at = 0; at + 2 * kFrame <= raw.size(); at += 2 * kFrame) {
        std::memcpy(pcm.data(), raw.data() + at, 2 * kFrame);
        const int n = opus_encode(enc, pcm.data(), kFrame, packet, kMaxPacket);
        if (n <= 0) fail(std::string("opus_encode: ") + opus_strerror(n));
        out.push_back(static_cast<unsigned char>(n & 0xff));
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.insert(out.end(), packet, packet + n);
    }
    opus_encoder_destroy(enc);
    writeFile(packetPath, out.data(), out.size());
    return 0;
}

int decode(const char* packetPath, const char* pcmPath) {
    const std::vector<unsigned char> in = readFile(packetPath);
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
    if (err < 0) fail(std::string("opus_decoder_create: ") + opus_strerror(err));
    std::vector<opus_int16> out;
    std::vector<opus_int16> frame(kMaxDecode);
    for (size_t at = 0; at + 2 <= in.size();) {
        const size_t len = in[at] | static_cast<size_t>(in[at + 1]) << 8;
        at += 2;
        if (at + len > in.size()) fail("truncated packet file");
        const int n = len == 0
                          ? opus_decode(dec, nullptr, 0, frame.data(), kFrame, 0)
                          : opus_decode(dec, in.data() + at, static_cast<opus_int32>(len), frame.data(), kMaxDecode, 0);
        if (n < 0) fail(std::string("opus_decode: ") + opus_strerror(n));
        out.insert(out.end(), frame.begin(), frame.begin() + n);
        at += len;
    }
    opus_decoder_destroy(dec);
    writeFile(pcmPath, out.data(), out.size() * sizeof(opus_int16));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "encode" && argc == 6) return encode(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    if (mode == "decode" && argc == 4) return decode(argv[2], argv[3]);
    std::fprintf(stderr, "usage: codec_reference encode <speech.s16le> <packets> <bit/s> <voip|lowdelay>\n"
                         "       codec_reference decode <packets> <pcm.s16le>\n");
    return 2;
}
