// The radio wire protocol as the service sees it: parsing what units send,
// building what the service sends, and the binary audio frame layout.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
using ClientMessage = std::variant<Tune, TxStart, TxStop, EmergencySet>;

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

// Service-to-unit messages, serialised.
[[nodiscard]] std::string msg_tuned(int freq_khz, std::string_view label, bool secure, bool authorized);
[[nodiscard]] std::string msg_tune_rejected(std::string_view reason);
[[nodiscard]] std::string msg_tx_granted();
[[nodiscard]] std::string msg_tx_denied(std::string_view reason);
[[nodiscard]] std::string msg_tx_begin(std::string_view callsign, bool emergency);
[[nodiscard]] std::string msg_tx_end(std::string_view reason);
[[nodiscard]] std::string msg_emergency_ack(bool cad, std::string_view scope);

} // namespace orvane::dispatch
