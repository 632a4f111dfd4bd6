// Everything the service is started with; filled from the command line or by tests.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../core/clock.hpp"
#include "../core/rate_limiter.hpp"
#include "../core/sign_in_guard.hpp"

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
    // Offer radios that ask for it the dual extension (a second radio, on its own channel).
    bool dual = true;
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

    // SQLite reads and writes and file reads run on these threads, never on the I/O
    // threads that relay audio; beyond worker_queue jobs, 503.
    int workers = 2;
    std::size_t worker_queue = 256;
    // Password hashing has a lane of its own (64 MiB and most of a core per hash), so
    // radio work never waits behind sign-ins; beyond sign_in_queue, sign-ins answer 429.
    int sign_in_workers = 1;
    std::size_t sign_in_queue = 64;
    // A sign-in that waited this long for the lane answers 429 without hashing: the
    // queue never holds more than this much waiting.
    Millis sign_in_max_wait_ms = 5'000;
    // An HTTP request must arrive, and each chunk of an answer be taken, within this.
    Millis http_idle_timeout_ms = 30'000;

    // Sign-in limits (see SignInGuard); a refusal is 429 with Retry-After. Client
    // addresses are counted whole for IPv4 and by /64 for IPv6.
    SignInRules sign_in;
    RateRule pair_start_per_address{30, 2'000};
    // Pairing polls per client address (a radio polls every 2 s; a few radios may
    // pair behind one address at once).
    RateRule pair_poll_per_address{20, 500};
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
    // Audio frames per talker: voice is 50 a second. A second's worth may come at once
    // (a radio catching up after a stall); beyond the rate frames are dropped, and a
    // unit sending more than twice the rate is closed with 4429.
    RateRule talker_frames{50, 20};
    // Refused connections and tokens are logged once per interval, the rest counted.
    Millis refusal_log_interval_ms = 10'000;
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
