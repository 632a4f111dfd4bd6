/*
 * Turns unit messages from JSON text into typed values, builds the JSON replies, and packs and
 * checks binary audio frames. Parsing judges only the shape of a message: frequencies stay text
 * until parse_freq reads them, so a caller can answer a bad one instead of losing it. The builders
 * share one envelope of type and data, and those for radio B add a radio field to the same kind of
 * data. Nothing here keeps state between calls.
 */
#include "protocol.hpp"

#include <nlohmann/json.hpp>

namespace orvane::dispatch {
namespace {
using nlohmann::json;

// Strips blanks and tabs but not line breaks. The result points into the caller's text and must
// not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool all_digits(std::string_view s) {
    // Empty text is not a number; this is what makes parse_freq refuse ".500".
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Checks nothing itself: callers must have passed the text through all_digits and limited its
// length, or the sum could overflow.
int to_int(std::string_view digits) {
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

// The JSON library sorts object keys, so an empty grant is sent as
// {"data":{},"type":"tx_granted"}.
std::string typed(std::string_view type, json data) {
    json m = {{"type", type}, {"data", std::move(data)}};
    // Call signs and labels come from operators; never let bad UTF-8 throw here.
    return m.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Tolerates a missing or non-object `data`: the caller decides what is required.
const json* data_of(const json& m) {
    auto it = m.find("data");
    if (it == m.end() || !it->is_object()) return nullptr;
    // Points into the parsed message, so it is valid only while that message lives.
    return &*it;
}

// Absent or "a" is radio A; "b" is B; anything else makes the message malformed.
std::optional<Radio> radio_of(const json* d) {
    // No data at all still means radio A, while an empty optional is kept for a radio value that
    // is present but unusable.
    if (!d) return Radio::a;
    auto r = d->find("radio");
    if (r == d->end()) return Radio::a;
    if (!r->is_string()) return std::nullopt;
    const auto& v = r->get_ref<const std::string&>();
    if (v == "a") return Radio::a;
    if (v == "b") return Radio::b;
    return std::nullopt;
}

// Setting a key throws on a JSON array, so a builder without fields passes json::object() rather
// than an empty list.
json with_radio_b(json data) {
    data["radio"] = "b";
    return data;
}
} // namespace

std::optional<ClientMessage> parse_client_message(std::string_view text) noexcept {
    try {
        // With exceptions off, broken JSON comes back as a discarded value, which the is_object
        // test below turns away.
        json m = json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!m.is_object()) return std::nullopt;
        auto t = m.find("type");
        if (t == m.end() || !t->is_string()) return std::nullopt;
        const auto& type = t->get_ref<const std::string&>();
        const json* d = data_of(m);
        // Settled before the type is looked at, so a bad radio value spoils every kind of message,
        // even hello.
        const auto radio = radio_of(d);
        if (!radio) return std::nullopt;
        if (type == "tune") {
            if (!d) return std::nullopt;
            auto f = d->find("freq");
            if (f == d->end()) return std::nullopt;
            // The text is passed on unchecked; the hub runs parse_freq on it and can then answer
            // BAD FREQ.
            if (f->is_string()) return Tune{f->get<std::string>(), *radio};
            // Numbers become text so both forms take one route: 460500 turns into "460500".
            // Negative and fractional numbers are not unsigned and drop out below.
            if (f->is_number_unsigned()) return Tune{std::to_string(f->get<std::uint64_t>()), *radio};
            // Null is an order only for radio B; for radio A it makes the message malformed.
            if (f->is_null() && *radio == Radio::b) return Tune{{}, Radio::b, /*off=*/true};
            return std::nullopt;
        }
        if (type == "tx_start") {
            // A missing or non-boolean flag counts as false, so the request to talk still goes
            // through. The emergency message below is strict instead, since the flag is all it has
            // to say.
            bool emergency = false;
            if (d) {
                auto e = d->find("emergency");
                if (e != d->end() && e->is_boolean()) emergency = e->get<bool>();
            }
            return TxStart{emergency, *radio};
        }
        if (type == "tx_stop") return TxStop{*radio};
        if (type == "emergency") {
            if (!d) return std::nullopt;
            auto a = d->find("active");
            if (a == d->end() || !a->is_boolean()) return std::nullopt;
            return EmergencySet{a->get<bool>(), *radio};
        }
        if (type == "hello") {
            if (!d) return std::nullopt;
            auto x = d->find("extensions");
            if (x == d->end() || !x->is_array() || x->size() > kMaxHelloExtensions) return std::nullopt;
            ClientHello hello;
            // Entries that are not text are skipped and the rest kept, unlike in scan, where one
            // such entry voids the list.
            for (const auto& e : *x)
                if (e.is_string()) hello.extensions.push_back(e.get<std::string>());
            return hello;
        }
        // Scan stays with radio A.
        if (*radio != Radio::a) return std::nullopt;
        if (type == "scan") {
            if (!d) return std::nullopt;
            auto c = d->find("channels");
            if (c == d->end() || !c->is_array() || c->size() > kMaxScanChannels) return std::nullopt;
            ScanSet scan;
            // Only the JSON type is judged here. A text such as "abc" passes and is later refused
            // on its own, leaving the other channels in place.
            for (const auto& f : *c) {
                if (f.is_string()) scan.freqs.push_back(f.get<std::string>());
                else if (f.is_number_unsigned()) scan.freqs.push_back(std::to_string(f.get<std::uint64_t>()));
                else return std::nullopt;
            }
            return scan;
        }
        return std::nullopt;
    } catch (...) {
        // parse without exceptions can still throw on allocation failure or
        // invalid UTF-8 while copying; a bad message is never fatal.
        return std::nullopt;
    }
}

std::string format_khz(int khz) {
    // A negative remainder would put a minus sign in the fraction and upset the zero padding.
    if (khz < 0) khz = 0;
    // The fraction is padded to three digits: 460025 gives 25, then "025", and so "460.025".
    std::string frac = std::to_string(khz % 1000);
    return std::to_string(khz / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

// Without a dot the digits are kHz, so "460" is 460 kHz and not 460.000 MHz. With a dot, exactly
// three decimals are required: "460.5" is refused, and "460.500" becomes 460 * 1000 + 500 =
// 460500.
std::optional<int> parse_freq(std::string_view text) noexcept {
    text = trim(text);
    auto dot = text.find('.');
    if (dot == std::string_view::npos) {
        // Up to seven digits keeps the value far from int overflow.
        if (!all_digits(text) || text.size() > 7) return std::nullopt;
        return to_int(text);
    }
    auto whole = text.substr(0, dot);
    auto frac = text.substr(dot + 1);
    // A second dot ends up in the fraction and fails the digit test. Four whole digits cap the
    // result at 9999999.
    if (!all_digits(whole) || whole.size() > 4 || frac.size() != 3 || !all_digits(frac)) return std::nullopt;
    return to_int(whole) * 1000 + to_int(frac);
}

bool is_audio_frame(std::string_view bytes) noexcept {
    // Accepts 6 to 3833 bytes. The size test must come first, because it guarantees that bytes[0]
    // exists.
    return bytes.size() > kAudioHeaderBytes && bytes.size() <= kAudioHeaderBytes + kMaxOpusPacket &&
           static_cast<std::uint8_t>(bytes[0]) == kAudioFrameType;
}

std::string make_audio_frame(std::uint32_t seq, std::string_view opus) {
    std::string f;
    f.reserve(kAudioHeaderBytes + opus.size());
    f.push_back(static_cast<char>(kAudioFrameType));
    // Highest byte first: sequence number 258 is written as 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((seq >> shift) & 0xff));
    f.append(opus);
    return f;
}

std::string make_scan_frame(int freq_khz, std::string_view audio_frame) {
    std::string f;
    // Dropping the type byte needs a non-empty frame, or substr throws; the hub calls this only
    // after is_audio_frame has passed.
    const auto body = audio_frame.substr(1); // sequence number and payload, unchanged
    // One type byte and four channel bytes replace the old type byte, so the result is four bytes
    // longer than the audio frame.
    f.reserve(5 + body.size());
    f.push_back(static_cast<char>(kScanFrameType));
    const auto khz = static_cast<std::uint32_t>(freq_khz);
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((khz >> shift) & 0xff));
    f.append(body);
    return f;
}

std::string msg_tuned(int freq_khz, std::string_view label, bool secure, bool authorized) {
    return typed("tuned", {{"freq", format_khz(freq_khz)},
                           {"freq_khz", freq_khz},
                           {"label", label},
                           {"secure", secure},
                           {"authorized", authorized}});
}
std::string msg_tune_rejected(std::string_view reason) { return typed("tune_rejected", {{"reason", reason}}); }
std::string msg_tx_granted() { return typed("tx_granted", json::object()); }
std::string msg_tx_denied(std::string_view reason) { return typed("tx_denied", {{"reason", reason}}); }
// Names no channel, because it concerns the one radio A is tuned to; msg_tx_begin_on serves the
// monitored ones.
std::string msg_tx_begin(std::string_view callsign, bool emergency) {
    return typed("tx_begin", {{"callsign", callsign}, {"emergency", emergency}});
}
std::string msg_tx_end(std::string_view reason) { return typed("tx_end", {{"reason", reason}}); }
std::string msg_emergency_ack(bool cad, std::string_view scope) {
    return typed("emergency_ack", {{"cad", cad}, {"scope", scope}});
}

std::string msg_hello() {
    // The limit is sent along so that a radio can keep its list within what parse_client_message
    // accepts.
    return typed("hello", {{"extensions", json::array({"scan"})}, {"scan_max", kMaxScanChannels}});
}
std::string msg_tx_begin_on(int freq_khz, std::string_view callsign, bool emergency) {
    return typed(
        "tx_begin",
        {{"callsign", callsign}, {"emergency", emergency}, {"freq", format_khz(freq_khz)}, {"freq_khz", freq_khz}});
}
std::string msg_tx_end_on(int freq_khz, std::string_view reason) {
    return typed("tx_end", {{"reason", reason}, {"freq", format_khz(freq_khz)}, {"freq_khz", freq_khz}});
}
std::string msg_scan_set(const std::vector<ScanChannel>& channels, const std::vector<ScanRefusal>& refused) {
    // Starting from an array makes an empty list go out as [] and not as null.
    json list = json::array();
    for (const auto& c : channels)
        list.push_back(
            {{"freq", format_khz(c.freq_khz)}, {"freq_khz", c.freq_khz}, {"label", c.label}, {"secure", c.secure}});
    json no = json::array();
    for (const auto& r : refused) no.push_back({{"freq", r.freq}, {"reason", r.reason}});
    return typed("scan_set", {{"channels", std::move(list)}, {"refused", std::move(no)}});
}

std::string msg_welcome(const std::vector<std::string>& extensions) {
    return typed("welcome", {{"extensions", extensions}});
}
std::string msg_tuned_b(int freq_khz, std::string_view label, bool secure, bool authorized) {
    return typed("tuned", with_radio_b({{"freq", format_khz(freq_khz)},
                                        {"freq_khz", freq_khz},
                                        {"label", label},
                                        {"secure", secure},
                                        {"authorized", authorized}}));
}
std::string msg_tuned_b_off() {
    // Null answers null: a unit switches radio B off by sending "freq": null.
    return typed("tuned", with_radio_b({{"freq", nullptr}, {"freq_khz", nullptr}}));
}
std::string msg_tune_rejected_b(std::string_view reason) {
    return typed("tune_rejected", with_radio_b({{"reason", reason}}));
}
std::string msg_tx_granted_b() { return typed("tx_granted", with_radio_b(json::object())); }
std::string msg_tx_denied_b(std::string_view reason) { return typed("tx_denied", with_radio_b({{"reason", reason}})); }
// The channel is included because radio B's audio arrives in scan frames, which are told apart by
// their kHz value.
std::string msg_tx_begin_b(int freq_khz, std::string_view callsign, bool emergency) {
    return typed("tx_begin", with_radio_b({{"callsign", callsign},
                                           {"emergency", emergency},
                                           {"freq", format_khz(freq_khz)},
                                           {"freq_khz", freq_khz}}));
}
std::string msg_tx_end_b(int freq_khz, std::string_view reason) {
    return typed("tx_end",
                 with_radio_b({{"reason", reason}, {"freq", format_khz(freq_khz)}, {"freq_khz", freq_khz}}));
}
std::string msg_emergency_ack_b(bool cad, std::string_view scope) {
    return typed("emergency_ack", with_radio_b({{"cad", cad}, {"scope", scope}}));
}

} // namespace orvane::dispatch
