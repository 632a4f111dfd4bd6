// One radio per user on POSIX (platform/instance.h): an exclusive flock on
// "instance.lock" in the user's folder of the program (per user, and apart for
// tests that give each radio a home of its own), whose content says "running"
// or "leaving"; a second start asks the first to show itself through the FIFO
// "instance.show" beside it, which only the first reads.
#include "platform/instance.h"
#include "platform/threads.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err = errno) { return std::strerror(err); }

// Written over the old state, then cut to length: a reader sees one or the other.
void write_state(int fd, const char* state) {
    const auto n = static_cast<ssize_t>(std::strlen(state));
    if (::pwrite(fd, state, static_cast<std::size_t>(n), 0) == n) [[maybe_unused]]
        const int r = ::ftruncate(fd, n);
}

std::string read_state(const fs::path& lock) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The FIFO, made if missing; a path that is there but no FIFO of ours is refused.
bool ensure_fifo(const fs::path& fifo) {
    struct stat st {};
    if (::lstat(fifo.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid()) return true;
        if (::unlink(fifo.c_str()) != 0) return false;
    }
    return ::mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST;
}

class LockInstance final : public SingleInstance {
public:
    LockInstance(int lock_fd, fs::path fifo) : lock_fd_(lock_fd), fifo_(std::move(fifo)) {}
    ~LockInstance() override {
        stop_listening();
        // The lock goes with its descriptor (also when the process dies).
        ::close(lock_fd_);
    }

    void listen(std::function<void()> on_show) override {
        if (thread_.joinable() || !ensure_fifo(fifo_)) return;
        // Read end non-blocking, and a write end of our own so the FIFO never
        // reports its end between two second starts.
        fifo_fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        keep_fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        write_state(lock_fd_, "running\n");
        thread_ = start_named_thread("instance", [this, on_show = std::move(on_show)] {
            pollfd fds[2] = {{fifo_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            for (;;) {
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents) return;
                char buf[64];
                bool asked = false;
                while (::read(fifo_fd_, buf, sizeof buf) > 0) asked = true;
                if (asked && on_show) on_show();
            }
        });
    }

    void stop_listening() override {
        if (thread_.joinable()) {
            const char byte = 1;
            [[maybe_unused]] const auto n = ::write(wake_[1], &byte, 1);
            thread_.join();
        }
        for (int* fd : {&fifo_fd_, &keep_fd_, &wake_[0], &wake_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    void set_leaving(bool leaving) override { write_state(lock_fd_, leaving ? "leaving\n" : "running\n"); }

private:
    int lock_fd_;
    fs::path fifo_;
    int fifo_fd_ = -1, keep_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Asks the holder to show itself; it may not read its FIFO yet, so a moment's retry.
bool ask_to_show(const fs::path& fifo) {
    for (int i = 0; i < 100; ++i) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const char byte = 's';
            const bool ok = ::write(fd, &byte, 1) == 1 || errno == EAGAIN;
            ::close(fd);
            if (ok) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

InstanceClaim claim_single_instance(const fs::path& folder, std::string_view, int wait_ms) {
    InstanceClaim claim;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path lock = folder / "instance.lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        claim.error = "the instance lock " + lock.string() + " cannot be opened: " + errno_text();
        return claim;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            write_state(fd, "starting\n");
            claim.outcome = InstanceClaim::Outcome::Ours;
            claim.instance = std::make_unique<LockInstance>(fd, folder / "instance.show");
            return claim;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            claim.error = "the instance lock " + lock.string() + " cannot be taken: " + errno_text();
            ::close(fd);
            return claim;
        }
        if (read_state(lock).starts_with("leaving")) {
            claim.waited = true;
            if (std::chrono::steady_clock::now() >= deadline) {
                claim.outcome = InstanceClaim::Outcome::OtherStayed;
                ::close(fd);
                return claim;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            continue;
        }
        ::close(fd);
        if (!ask_to_show(folder / "instance.show")) {
            claim.error = "the running radio does not answer";
            claim.outcome = InstanceClaim::Outcome::OtherShown;
            return claim;
        }
        claim.outcome = InstanceClaim::Outcome::OtherShown;
        return claim;
    }
}

} // namespace orvane::platform
