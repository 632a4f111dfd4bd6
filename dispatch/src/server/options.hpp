// Everything the service is started with; filled from the command line or by tests.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../core/clock.hpp"

namespace orvane::dispatch {

struct ServerOptions {
    std::string listen = "127.0.0.1";
    unsigned short port = 47180;
    std::filesystem::path db;
    std::optional<std::filesystem::path> channels;
    std::optional<std::filesystem::path> updates;
    bool demo = false;
    std::vector<std::string> bots;
    std::optional<std::filesystem::path> bot_clip;
    bool cad = true;
    // Origin written into download URLs; defaults to the listening address.
    std::optional<std::string> public_origin;
    // Extra origins allowed to read /api/me with cookies (loopback origins always are).
    std::vector<std::string> cors_origins;
    int threads = 1;
    // Injected by tests; the system clock otherwise. Must outlive the server.
    const Clock* clock = nullptr;
    Millis code_ttl_ms = 300'000;
    Millis tx_timeout_ms = 45'000;
    // How often transmit time-outs and revocations are checked.
    Millis tick_ms = 100;
    // A radio socket silent this long is dead; a ping goes out at half of it, and
    // browsers and the host answer pings by themselves.
    Millis ws_idle_timeout_ms = 5'000;
};

// Explicit limits on what one client may cost the service.
struct Limits {
    static constexpr std::size_t http_body_bytes = 16 * 1024;
    static constexpr int http_timeout_s = 30;
    static constexpr std::size_t ws_message_bytes = 64 * 1024;  // larger messages are discarded
    static constexpr std::size_t ws_queue_audio = 128;          // frames beyond this are dropped
    static constexpr std::size_t ws_queue_max = 1024;           // beyond this the session is closed
};

} // namespace orvane::dispatch
