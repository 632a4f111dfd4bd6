// The radio wire protocol as the service sees it: parsing what units send,
// building what the service sends, and the binary audio frame layout.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::dispatch {

struct Tune {
    std::string freq;
};
struct TxStart {
    bool emergency = false;
};
struct TxStop {};
struct EmergencySet {
    bool active = false;
};
// The scan extension: the channels a unit wants to hear besides its own.
struct ScanSet {
    std::vector<std::string> freqs;
};
using ClientMessage = std::variant<Tune, TxStart, TxStop, EmergencySet, ScanSet>;

// At most this many channels in one scan list; a longer list is ignored whole.
inline constexpr std::size_t kMaxScanChannels = 8;

// Parses one text message from a unit. Anything that is not a JSON object with a
// known `type` and usable data gives nothing; never throws.
[[nodiscard]] std::optional<ClientMessage> parse_client_message(std::string_view text) noexcept;

// 460500 -> "460.500"; 5 -> "0.005".
[[nodiscard]] std::string format_khz(int khz);

// Accepts the digits a unit types ("460500") and the text the service sends back
// in `tuned` ("460.500"). Surrounding blanks are ignored.
[[nodiscard]] std::optional<int> parse_freq(std::string_view text) noexcept;

inline constexpr std::uint8_t kAudioFrameType = 1;
inline constexpr std::size_t kAudioHeaderBytes = 5;
inline constexpr std::size_t kMaxOpusPacket = 3828;

// True for a frame the service relays: type byte 1, a sequence number, and a
// payload of 1 to kMaxOpusPacket bytes.
[[nodiscard]] bool is_audio_frame(std::string_view bytes) noexcept;

[[nodiscard]] std::string make_audio_frame(std::uint32_t seq, std::string_view opus);

// A frame of a monitored channel: type byte 2, the channel in kHz (32-bit), then
// the relayed frame's sequence number and payload. Radios that do not scan never
// get one, and older radios ignore types other than 1 anyway.
inline constexpr std::uint8_t kScanFrameType = 2;
inline constexpr std::size_t kScanHeaderBytes = 9;
[[nodiscard]] std::string make_scan_frame(int freq_khz, std::string_view audio_frame);

// Service-to-unit messages, serialised.
[[nodiscard]] std::string msg_tuned(int freq_khz, std::string_view label, bool secure, bool authorized);
[[nodiscard]] std::string msg_tune_rejected(std::string_view reason);
[[nodiscard]] std::string msg_tx_granted();
[[nodiscard]] std::string msg_tx_denied(std::string_view reason);
[[nodiscard]] std::string msg_tx_begin(std::string_view callsign, bool emergency);
[[nodiscard]] std::string msg_tx_end(std::string_view reason);
[[nodiscard]] std::string msg_emergency_ack(bool cad, std::string_view scope);

// The scan extension. `hello` is the service's first message on a radio socket
// when it offers the extension; a radio sends `scan` only after seeing it.
[[nodiscard]] std::string msg_hello();
// tx_begin / tx_end for a monitored channel carry the channel.
[[nodiscard]] std::string msg_tx_begin_on(int freq_khz, std::string_view callsign, bool emergency);
[[nodiscard]] std::string msg_tx_end_on(int freq_khz, std::string_view reason);
struct ScanRefusal {
    std::string freq;
    std::string reason; // "BAD FREQ", "NO CHANNEL" or "NO ACCESS"
};
struct ScanChannel {
    int freq_khz = 0;
    std::string label;
    bool secure = false;
};
[[nodiscard]] std::string msg_scan_set(const std::vector<ScanChannel>& channels,
                                       const std::vector<ScanRefusal>& refused);

} // namespace orvane::dispatch
