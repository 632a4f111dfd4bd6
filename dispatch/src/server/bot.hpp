// Simulated units: each tunes a channel and, every few seconds, asks for the
// floor and speaks a clip as real Opus frames at a 20 ms pace.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "../core/radio_hub.hpp"
#include "shared_state.hpp"

namespace orvane::dispatch {

struct BotConfig {
    std::string freq = "460500";
    int every_s = 20;
    std::string callsign = "BOT-1";
    std::string username = "bot";
    bool emergency = false;
    // Seconds before its first call, so several bots can take turns.
    int offset_s = 2;
    // Its own clip (raw 48 kHz mono s16le); the service's --bot-clip otherwise.
    std::optional<std::filesystem::path> clip;
};

// "460500" or "freq=460500,every=20,callsign=BOT-2,user=demo,emergency=1,offset=9,clip=FILE".
// Throws std::invalid_argument naming what is wrong.
[[nodiscard]] BotConfig parse_bot_config(std::string_view text);

// 48 kHz mono 16-bit samples: the clip file (raw s16le) when it can be read,
// else a synthesized voice-like signal, so bots always have something to say.
[[nodiscard]] std::vector<std::int16_t> load_clip(const std::optional<std::filesystem::path>& file);
// Encodes with libopus: 48 kHz mono, VOIP, 24 kbit/s, one packet per 960 samples.
[[nodiscard]] std::vector<std::string> encode_clip(const std::vector<std::int16_t>& pcm);

class BotUnit : public Peer, public std::enable_shared_from_this<BotUnit> {
public:
    BotUnit(boost::asio::io_context& ioc, SharedState& state, BotConfig config);
    void start();
    void stop();

    void send_text(std::shared_ptr<const std::string> text) override;
    void send_binary(std::shared_ptr<const std::string>) override {}

private:
    void schedule_attempt(std::chrono::milliseconds delay);
    void on_message(const std::string& type);
    void send_next_frame();

    SharedState& state_;
    BotConfig config_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer timer_;
    std::vector<std::string> packets_;
    // strand only
    UnitId unit_ = 0;
    bool sending_ = false;
    bool stopped_ = false;
    std::size_t next_ = 0;
    std::chrono::steady_clock::time_point due_;
};

} // namespace orvane::dispatch
