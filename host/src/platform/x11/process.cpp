#include "platform/process.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane::platform {
namespace {

// The handler only writes a byte for the first signal; the event loop does
// the rest. Any later one (or one after quitting began) ends the process.
int quit_signal_fds[2] = {-1, -1};
std::atomic<int> quit_requests{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

void on_quit_signal(int sig) {
    // relaxed: a counter; the signal is what matters, not other memory.
    if (quit_requests.fetch_add(1, std::memory_order_relaxed) > 0) {
        // The way a program that catches nothing ends: by the signal itself
        // (unblocked first: it is blocked while its handler runs).
        ::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(sig);
        ::_exit(128 + sig); // should it still not end the process
    }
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
    // While one is handled the others wait, so two at once still count as two.
    for (int sig : kQuitSignals) sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    for (int sig : kQuitSignals) ::sigaction(sig, &action, nullptr);
    return quit_signal_fds[0];
}

void take_quit_signal() {
    char byte = 0;
    [[maybe_unused]] const auto n = ::read(quit_signal_fds[0], &byte, 1);
}

void note_quitting() {
    // Counts as the first request, unless a signal was one already.
    int expected = 0;
    quit_requests.compare_exchange_strong(expected, 1, std::memory_order_relaxed);
}

std::vector<std::string> command_line_utf8(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

Error register_for_restart() { return std::nullopt; }

namespace {

class ChildProcess final : public StartedProgram {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() override {
        // Not waited for here: it runs on, and init reaps it once we are gone.
    }
    bool ended(int timeout_ms) override {
        if (done_) return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) return done_ = true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    pid_t pid_;
    bool done_ = false;
};

} // namespace

Result<std::unique_ptr<StartedProgram>> start_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::filesystem::path& working_dir) {
    std::vector<std::string> args = {program.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child starts with the signals it would have from a shell: none
    // blocked, the quit signals at their default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : kQuitSignals) sigaddset(&defaults, sig);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    // Only standard input, output and error go along: a descriptor the web
    // engine left inheritable (its debugging socket, say) would otherwise keep
    // this process's connections open in the new one.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Result<std::unique_ptr<StartedProgram>>::fail(std::strerror(rc));
    return Result<std::unique_ptr<StartedProgram>>{std::make_unique<ChildProcess>(pid), {}};
}

} // namespace orvane::platform
