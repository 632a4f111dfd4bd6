#include "platform/process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

// The handler only writes a byte; the event loop does the rest.
int quit_signal_fds[2] = {-1, -1};

void on_quit_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(quit_signal_fds[1], &byte, 1);
}

// An address no library can use: libdbus answers it at once with "unknown
// address type" instead of looking for a bus to start.
constexpr const char* kNoBus = "disabled:";

} // namespace

bool session_bus_present() {
    if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr)
        return std::strcmp(addr, kNoBus) != 0;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
    }
    return false;
}

void keep_from_starting_session_bus() {
    if (!session_bus_present()) ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus, 1);
}

bool running_as_root() { return ::geteuid() == 0; }

int catch_quit_signals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quit_signal_fds) != 0) {
        std::cerr << "[setup] cannot watch for quit signals; they end the program without saving\n";
        return -1;
    }
    ::fcntl(quit_signal_fds[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    return quit_signal_fds[0];
}

void take_quit_signal() {
    char byte = 0;
    [[maybe_unused]] const auto n = ::read(quit_signal_fds[0], &byte, 1);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) std::signal(sig, SIG_DFL);
}

} // namespace orvane::platform
