/*
 * Runs a simulated radio unit that joins the hub and transmits a clip over and over. The clip is
 * loaded and encoded to Opus once, at construction; after start, a loop of events drives the unit:
 * a timer asks to transmit, the hub's answer comes in through send_text, and on_message starts the
 * frames, retries or waits for the next round. Unit id, flags and timer are touched on the strand,
 * which start, stop and send_text enter first. The object must be owned by a shared_ptr, because
 * its handlers hold shared_from_this.
 */
#include "bot.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <opus/opus.h>

#include "../core/protocol.hpp"
#include "http_util.hpp"

#ifndef ORVANE_BOT_CLIP
#define ORVANE_BOT_CLIP ""
#endif

namespace orvane::dispatch {
namespace net = boost::asio;

// Text without "=" is taken whole as the frequency. Otherwise commas become "&" for parse_pairs,
// so "every=30,offset=5" is read as "every=30&offset=5", and a value cannot contain a comma.
BotConfig parse_bot_config(std::string_view text) {
    BotConfig b;
    if (text.find('=') == std::string_view::npos) {
        if (!parse_freq(text)) throw std::invalid_argument("bot: \"" + std::string(text) + "\" is not a frequency");
        b.freq = std::string(text);
        return b;
    }
    for (auto& [k, v] : parse_pairs([&] {
             std::string s(text);
             for (auto& c : s)
                 if (c == ',') c = '&';
             return s;
         }())) {
        if (k == "freq") {
            if (!parse_freq(v)) throw std::invalid_argument("bot: \"" + v + "\" is not a frequency");
            b.freq = v;
        } else if (k == "every") {
            try {
                b.every_s = std::stoi(v);
            } catch (...) {
                // 0 fails the range test below, so text that is no number and a number too large
                // for int get the same message as a value below 1.
                b.every_s = 0;
            }
            if (b.every_s < 1) throw std::invalid_argument("bot: every must be a whole number of seconds above 0");
        } else if (k == "callsign") {
            if (v.empty()) throw std::invalid_argument("bot: callsign must not be empty");
            b.callsign = v;
        } else if (k == "user") {
            b.username = v;
        } else if (k == "emergency") {
            b.emergency = v == "1" || v == "true" || v == "yes";
        } else if (k == "offset") {
            try {
                b.offset_s = std::stoi(v);
            } catch (...) {
                // Here the marker for a failed parse is -1, because 0 is a valid offset.
                b.offset_s = -1;
            }
            if (b.offset_s < 0) throw std::invalid_argument("bot: offset must be a whole number of seconds");
        } else if (k == "clip") {
            if (v.empty()) throw std::invalid_argument("bot: clip must name a file");
            b.clip = v;
        } else {
            throw std::invalid_argument("bot: unknown key \"" + k +
                                        "\" (freq, every, callsign, user, emergency, offset, clip)");
        }
    }
    return b;
}

// Reads headerless 16-bit samples in the machine's byte order. A missing file, or one with fewer
// than 960 samples (one 20 ms frame at 48 kHz), falls through to the generated tone, so the result
// holds at least one frame.
std::vector<std::int16_t> load_clip(const std::optional<std::filesystem::path>& file) {
    std::filesystem::path p = file ? *file : std::filesystem::path(ORVANE_BOT_CLIP);
    std::vector<std::int16_t> pcm;
    if (!p.empty()) {
        std::ifstream in(p, std::ios::binary);
        std::int16_t s;
        while (in.read(reinterpret_cast<char*>(&s), sizeof s)) pcm.push_back(s);
    }
    if (pcm.size() >= 960) return pcm;
    // No clip: two seconds of a voiced tone with syllable-like bursts.
    pcm.assign(96'000, 0);
    constexpr double pi = 3.14159265358979323846;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        double t = static_cast<double>(i) / 48'000.0;
        double pitch = 140.0 + 30.0 * std::sin(2 * pi * 0.7 * t);
        double voice = 0;
        for (int h = 1; h <= 8; ++h) voice += std::sin(2 * pi * pitch * h * t) / h;
        // Only the positive half of a 3 Hz sine is kept, giving three bursts a second with silence
        // between them.
        double envelope = std::max(0.0, std::sin(2 * pi * 3.0 * t));
        // The eight harmonics add up to at most 1 + 1/2 + ... + 1/8, about 2.72, so the peak stays
        // below 16,400 and fits int16_t.
        pcm[i] = static_cast<std::int16_t>(6000.0 * envelope * voice);
    }
    return pcm;
}

// One encoder serves the whole clip, since Opus carries state from frame to frame. A tail shorter
// than 960 samples is dropped: 96,000 samples give 100 frames, 1,000 give one. A frame that fails
// to encode is left out.
std::vector<std::string> encode_clip(const std::vector<std::int16_t>& pcm) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48'000, 1, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK) throw std::runtime_error(std::string("opus encoder: ") + opus_strerror(err));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24'000));
    std::vector<std::string> out;
    unsigned char buf[kMaxOpusPacket];
    for (std::size_t off = 0; off + 960 <= pcm.size(); off += 960) {
        int n = opus_encode(enc, pcm.data() + off, 960, buf, sizeof buf);
        if (n > 0) out.emplace_back(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }
    opus_encoder_destroy(enc);
    return out;
}

BotUnit::BotUnit(net::io_context& ioc, SharedState& state, BotConfig config)
    : state_(state), config_(std::move(config)), strand_(net::make_strand(ioc)), timer_(strand_),
      packets_(encode_clip(load_clip(config_.clip ? config_.clip : state.options().bot_clip))) {}

void BotUnit::start() {
    // join comes first because the other hub calls need the id it returns. The hub is handed a
    // weak pointer.
    net::dispatch(strand_, [self = shared_from_this()] {
        self->unit_ =
            self->state_.hub().join(self->weak_from_this(), UnitInfo{self->config_.username, self->config_.callsign});
        self->state_.hub().tune(self->unit_, self->config_.freq).deliver();
        if (self->config_.emergency) self->state_.hub().set_emergency(self->unit_, true).deliver();
        log_line("[bot] " + self->config_.callsign + " on " + self->config_.freq + ", every " +
                 std::to_string(self->config_.every_s) + " s, " + std::to_string(self->packets_.size()) + " frames");
        self->schedule_attempt(std::chrono::seconds(self->config_.offset_s));
    });
}

void BotUnit::stop() {
    net::dispatch(strand_, [self = shared_from_this()] {
        // Set before the cancel: a wait that has already expired still runs its handler without an
        // error, and this flag is what stops it. Zeroing unit_ below keeps a second stop from
        // leaving twice.
        self->stopped_ = true;
        self->timer_.cancel();
        if (self->unit_) self->state_.hub().leave(self->unit_).deliver();
        self->unit_ = 0;
    });
}

// Only asks for the channel; frames start when tx_granted arrives. Setting a new expiry cancels a
// pending wait, so at most one attempt is outstanding.
void BotUnit::schedule_attempt(std::chrono::milliseconds delay) {
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->stopped_) return;
        self->state_.hub().tx_start(self->unit_, self->config_.emergency).deliver();
    });
}

void BotUnit::send_text(std::shared_ptr<const std::string> text) {
    auto msg = nlohmann::json::parse(*text, nullptr, false);
    if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) return;
    // Posted, not dispatched, so a message delivered during one of the unit's own hub calls is
    // handled after that call returns, not in the middle of it.
    net::post(strand_, [self = shared_from_this(), type = msg["type"].get<std::string>()] { self->on_message(type); });
}

void BotUnit::on_message(const std::string& type) {
    if (stopped_) return;
    if (type == "tx_granted" && !sending_) {
        sending_ = true;
        next_ = 0;
        due_ = std::chrono::steady_clock::now();
        send_next_frame();
    } else if (type == "tx_denied") {
        schedule_attempt(std::chrono::seconds(3));
    } else if (type == "tx_end" && sending_) {
        // Ended by the service (time-out) or by our own tx_stop.
        sending_ = false;
        timer_.cancel();
        // The pause counts from the end of a transmission: a 2 s clip with every=30 starts about
        // every 32 s.
        schedule_attempt(std::chrono::seconds(config_.every_s));
    }
}

// Paced against an absolute schedule so timer jitter does not add up.
void BotUnit::send_next_frame() {
    if (!sending_ || stopped_) return;
    if (next_ >= packets_.size()) {
        // sending_ stays true until tx_end comes back, because that branch of on_message needs it
        // to schedule the next round.
        state_.hub().tx_stop(unit_).deliver();
        return;
    }
    auto frame =
        std::make_shared<const std::string>(make_audio_frame(static_cast<std::uint32_t>(next_), packets_[next_]));
    ++next_;
    state_.hub().on_binary(unit_, std::move(frame)).deliver();
    // Frame n is due 20 * n ms after the grant. If frame 1 goes out at 23 ms, frame 2 is still due
    // at 40, and a due time already past fires at once.
    due_ += std::chrono::milliseconds(20);
    timer_.expires_at(due_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->send_next_frame();
    });
}

} // namespace orvane::dispatch
