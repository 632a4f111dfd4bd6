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

// Which of a unit's two radios a message is for. Messages without `radio` are A's,
// the only one a radio outside the dual extension has.
enum class Radio { a, b };

struct Tune {
    std::string freq;
    Radio radio = Radio::a;
    // Radio B only: `"freq": null` switches it off.
    bool off = false;
};
struct TxStart {
    bool emergency = false;
    Radio radio = Radio::a;
};
struct TxStop {
    Radio radio = Radio::a;
};
struct EmergencySet {
    bool active = false;
    Radio radio = Radio::a;
};
// The scan extension: the channels a unit wants to hear besides its own.
struct ScanSet {
    std::vector<std::string> freqs;
};
// The radio's side of extension negotiation: the extensions it would like.
struct ClientHello {
    std::vector<std::string> extensions;
};
using ClientMessage = std::variant<Tune, TxStart, TxStop, EmergencySet, ScanSet, ClientHello>;

// The dual extension's name in `hello` / `welcome`.
inline constexpr std::string_view kDualExtension = "dual";
// At most this many names in a radio's `hello`; a longer list is ignored whole.
inline constexpr std::size_t kMaxHelloExtensions = 16;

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

// The dual extension: the answer to a radio's `hello`, and radio B's messages. Each
// carries `"radio":"b"`; B's tx_begin / tx_end also name the channel, as a monitored
// channel's do. Radio A's messages never carry `radio`.
[[nodiscard]] std::string msg_welcome(const std::vector<std::string>& extensions);
[[nodiscard]] std::string msg_tuned_b(int freq_khz, std::string_view label, bool secure, bool authorized);
// Radio B switched off: `tuned` with `freq` and `freq_khz` null.
[[nodiscard]] std::string msg_tuned_b_off();
[[nodiscard]] std::string msg_tune_rejected_b(std::string_view reason);
[[nodiscard]] std::string msg_tx_granted_b();
[[nodiscard]] std::string msg_tx_denied_b(std::string_view reason);
[[nodiscard]] std::string msg_tx_begin_b(int freq_khz, std::string_view callsign, bool emergency);
[[nodiscard]] std::string msg_tx_end_b(int freq_khz, std::string_view reason);
[[nodiscard]] std::string msg_emergency_ack_b(bool cad, std::string_view scope);

} // namespace orvane::dispatch
