// Everything the service is started with; filled from the command line or by tests.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../core/clock.hpp"
#include "../core/rate_limiter.hpp"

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
    // Offer radios the scan extension (off: the service speaks the base protocol only).
    bool scan = true;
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
    // Without --allow-public-demo, --demo only listens on loopback.
    bool demo_public = false;

    // Password hashing, SQLite writes and file reads run on these threads, never
    // on the I/O threads that relay audio; beyond worker_queue jobs, 503.
    int workers = 2;
    std::size_t worker_queue = 256;
    // An HTTP request must arrive, and each chunk of an answer be taken, within this.
    Millis http_idle_timeout_ms = 30'000;

    // Attempts per client address and per account; a refusal is 429 with Retry-After.
    RateRule sign_in_per_address{20, 3'000};
    RateRule sign_in_per_account{10, 6'000};
    RateRule pair_start_per_address{30, 2'000};
    // A refused sign-in or pairing start is answered after this long: a client that
    // hammers the service then costs it a few requests a second, not thousands.
    Millis limited_answer_delay_ms = 1'000;
    // Reverse proxies whose X-Forwarded-For names the client (for the limits). Their
    // own connections count in the total but not against the per-address cap.
    std::vector<std::string> trusted_proxies;
    // Open connections (HTTP and radio sockets) per client address and in all.
    std::size_t max_connections = 10'000;
    std::size_t max_connections_per_address = 128;
    // Control messages (tune, tx_start, emergency, ...) per radio socket: a burst,
    // then one per refill; a unit that sends more is closed with 4429.
    RateRule control_messages{40, 50};
};

// Explicit limits on what one client may cost the service.
struct Limits {
    static constexpr std::size_t http_body_bytes = 16 * 1024;
    static constexpr std::size_t download_chunk_bytes = 256 * 1024;
    static constexpr std::size_t ws_message_bytes = 64 * 1024; // larger messages are discarded
    static constexpr std::size_t ws_queue_audio = 128;         // frames beyond this are dropped
    static constexpr std::size_t ws_queue_max = 1024;          // beyond this the session is closed
};

} // namespace orvane::dispatch
