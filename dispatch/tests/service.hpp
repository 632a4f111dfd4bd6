// Fixtures: a temporary folder, and the service running in this process on a
// free port with a clock the test moves.
#pragma once
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "server/server.hpp"

namespace orvane::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class LiveService {
public:
    // `tune` adjusts the options before the server starts.
    template <class Tune = void (*)(dispatch::ServerOptions&)>
    explicit LiveService(Tune tune = [](dispatch::ServerOptions&) {}) {
        dispatch::ServerOptions o;
        o.db = dir.path() / "dispatch.db";
        o.port = 0;
        o.clock = &clock;
        o.tick_ms = 20;
        // ORVANE_DISPATCH_TEST_THREADS=2 runs the suites with several I/O threads (for ThreadSanitizer).
        if (const char* t = std::getenv("ORVANE_DISPATCH_TEST_THREADS")) o.threads = std::max(1, std::atoi(t));
        tune(o);
        server = std::make_unique<dispatch::Server>(o);
        port = server->start();
        thread = std::thread([this] { server->run(); });
    }
    ~LiveService();

    dispatch::Store& store() { return server->state().store(); }
    // Creates an account and pairs one device for it through the real pairing logic.
    std::string device_token(const std::string& username, const std::string& callsign);

    TempDir dir;
    dispatch::ManualClock clock;
    std::unique_ptr<dispatch::Server> server;
    unsigned short port = 0;
    std::thread thread;
};

// The built service binary (ORVANE_DISPATCH_BIN overrides).
std::string dispatch_binary();

} // namespace orvane::testing
