#include "platform/process.h"

#include <csignal>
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

} // namespace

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
