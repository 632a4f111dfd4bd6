// Relay benchmark: N radio units on loopback against the real service (one
// I/O thread), C channels with one talker each at 50 frames/s. Prints frames
// relayed per second, relay latency, and the ratio to a raw TCP loopback echo
// measured in the same run.
//
// With --flood F (default 4) it measures a second time while F clients post wrong
// passwords to the sign-in form and start pairings as fast as answers come, and
// prints the p99 ratio flood/quiet.
//
// A further run has every unit scanning eight channels (the scan extension): every frame goes
// to its channel's listeners and, as frame type 2, to every unit monitoring that channel.
//
// The dual row measures the same units twice: with one radio each, and with every unit's
// second radio (the dual extension) on the next channel round the plan, both receiving; it
// prints the relay's frames per service CPU second of both and their ratio.
//
// The load generator runs one thread (all its talkers on one timer, every socket read and
// written directly) pinned to the last CPU, and the service to the others, where the
// machine has two or more (`--pin 0` leaves both free).
//
//   bench_relay --service PATH [--channels C] [--listeners L] [--seconds S] [--client-threads T] [--flood F]
//               [--scan-channels C] [--scan-listeners L] [--dual-channels C] [--dual-listeners L] [--pin 0|1]
#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <sstream>
#include <utility>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../lib/summary.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

struct Options {
    std::string service;
    int channels = 50;
    int listeners = 20; // per channel, besides the talker
    // The load generator's own threads (the service keeps one I/O thread): one, with all
    // its talkers on one timer, costs less than the service it measures.
    int client_threads = 1;
    double seconds = 10;
    double warmup = 2;
    int flood = 4; // sign-in and pairing-start flooders for the second run; 0: none
    // The flood is measured on a small relay of its own (one talker and one
    // listener per channel, as a quiet evening looks): on the full load the relay
    // alone can saturate a small machine, and that would hide what the flood adds.
    int flood_channels = 1;
    // Channels every unit monitors besides its own (the scan extension); 0: none.
    int scan = 0;
    // The scan row's own load: every unit scanning eight channels.
    int scan_channels = 14;
    int scan_listeners = 9;
    // The dual row's load (measured with one radio per unit, then two); 0 channels: none.
    int dual_channels = 20;
    int dual_listeners = 10;
    // Every unit's radio B is on the next channel round the plan (set per run by main).
    bool dual = false;
    // The high row: this many channels of `listeners` each; 100 x 20 offers 100,000 frames/s. 0: none.
    int high_channels = 100;
    // The many-address flood row: this many clients, each from its own loopback address
    // (127.0.0.2 and up), post wrong passwords for the demo account; 0 leaves it out.
    int flood_addresses = 48;
    // The flat-out row: on a channel of its own, a paired unit keys and sends frames as
    // fast as it can (linking again whenever it is closed), and another sends frames
    // there without the floor; 0 leaves it out.
    int flat_out = 1;
    // Set per run by main, not from the command line.
    bool many_addresses = false; // the flood comes from many addresses (sign-ins only)
    bool attack = false;         // the flat-out units run beside the relay
    // The service on every core but the last, the load generator's threads on the last
    // (where the machine has two or more): set for the rows that measure throughput.
    bool pin = true;
};

// The CPUs this process may run on.
std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}
// Pinning needs two CPUs, and a machine not already busy: with other work queued on every
// core, a process held to one of them waits there while another core idles.
bool machine_allows_pinning() {
    const auto cpus = allowed_cpus();
    double loadavg = 0;
    if (std::ifstream in("/proc/loadavg"); in) in >> loadavg;
    return cpus.size() >= 2 && loadavg < static_cast<double>(cpus.size()) - 0.5;
}
std::vector<int> generator_cpus() {
    auto cpus = allowed_cpus();
    if (cpus.size() < 2) return {};
    return {cpus.back()};
}
std::vector<int> service_cpus() {
    auto cpus = allowed_cpus();
    if (cpus.size() < 2) return {};
    cpus.pop_back();
    return cpus;
}
// Pins the calling thread (a process's first thread: all it starts later) to these CPUs;
// nothing when the list is empty or the machine refuses.
void pin_this_thread(const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CPU seconds used so far by a process (user + system).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string f;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) ut = std::stoull(f);
        if (i == 15) st = std::stoull(f);
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

// --- the service in a child process ---------------------------------------
struct Service {
    pid_t pid = 0;
    unsigned short port = 0;
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = 0;
    }
    ~Service() { stop(); }
};

void start_service(Service& svc, const Options& o, const std::string& dir) {
    json plan = json::array();
    for (int i = 0; i < o.channels + (o.attack ? 1 : 0); ++i)
        plan.push_back({{"freq_khz", 400000 + i}, {"label", "BENCH " + std::to_string(i)}});
    std::ofstream(dir + "/channels.json") << plan.dump();
    const std::string pair_burst = std::to_string(o.channels * (o.listeners + 1) + 50);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    svc.pid = fork();
    if (svc.pid == 0) {
        if (o.pin) pin_this_thread(service_cpus());
        dup2(fds[1], STDOUT_FILENO);
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO); // one log line per connection is noise here
        execl(o.service.c_str(), o.service.c_str(), "serve", "--db", (dir + "/bench.db").c_str(), "--port", "0",
              "--demo", "--channels", (dir + "/channels.json").c_str(), "--threads", "1",
              // Every unit comes from loopback: room for all of them, and pairing starts
              // for the set-up (the flood then meets the limit as anyone would).
              "--max-connections-per-address", "100000", "--pair-start-burst", pair_burst.c_str(), "--pair-poll-burst",
              pair_burst.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256] = {};
    if (!std::fgets(line, sizeof line, out)) throw std::runtime_error("the service did not start");
    std::cmatch m;
    if (!std::regex_search(line, m, std::regex(R"(:(\d+)\s*$)")))
        throw std::runtime_error(std::string("unexpected: ") + line);
    svc.port = static_cast<unsigned short>(std::stoi(m[1]));
}

std::string http_json(unsigned short port, beast::http::verb verb, const std::string& target) {
    net::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    beast::http::request<beast::http::empty_body> req{verb, target, 11};
    req.set(beast::http::field::host, "127.0.0.1");
    beast::http::write(s, req);
    beast::flat_buffer b;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(s, b, res);
    return res.body();
}

// With --demo every code is approved at once: the first poll claims it.
std::string pair(unsigned short port) {
    auto code =
        json::parse(http_json(port, beast::http::verb::post, "/api/radio/pair/start"))["code"].get<std::string>();
    return json::parse(http_json(port, beast::http::verb::get, "/api/radio/pair/poll?code=" + code))["token"]
        .get<std::string>();
}

// --- radio units ------------------------------------------------------------
// The measured window, by the turn each frame carries: a frame counts when its talker's turn
// for it fell inside the window, whenever it was sent or arrives, so every talker offers
// exactly its share of a window (a wake-up late by a fraction of a millisecond at the window's
// end moves no frame out of it) and the window's edges neither lose nor gain frames.
std::atomic<std::int64_t> g_window_from{std::numeric_limits<std::int64_t>::max()};
std::atomic<std::int64_t> g_window_to{std::numeric_limits<std::int64_t>::max()};
bool in_window(std::int64_t sent_ns) {
    return sent_ns >= g_window_from.load(std::memory_order_relaxed) &&
           sent_ns < g_window_to.load(std::memory_order_relaxed);
}

// One per client thread; only that thread touches it until the threads are joined.
struct Stats {
    std::vector<double> latency_ms;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// A radio unit. The WebSocket handshake, tune and scan list go through Beast; after
// that the unit reads and writes its socket directly (server frames are parsed off the
// socket many per read, its own frames are built once and masked with a zero key), so
// the load generator costs less than the service it measures.
class Unit {
public:
    Unit(net::io_context& ioc, Stats& stats, bool talker, int channel)
        : ws_(ioc), stats_(stats), talker_(talker), channel_(channel) {}

    void connect(unsigned short port, const std::string& token, const std::vector<int>& scan = {}, int b_channel = -1) {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
        ws_.handshake("127.0.0.1", "/radio/ws?token=" + token);
        write_text(json{{"type", "tune"}, {"data", {{"freq", std::to_string(400000 + channel_)}}}}.dump());
        // Read the answer synchronously so every unit is tuned before talking starts
        // (the service's hello may come first).
        read_until("tuned");
        if (!scan.empty()) {
            json list = json::array();
            for (int c : scan) list.push_back(std::to_string(400000 + c));
            write_text(json{{"type", "scan"}, {"data", {{"channels", list}}}}.dump());
            read_until("scan_set");
        }
        if (b_channel >= 0) {
            write_text(R"({"type":"hello","data":{"extensions":["dual"]}})");
            read_until("welcome");
            write_text(json{{"type", "tune"}, {"data", {{"radio", "b"}, {"freq", std::to_string(400000 + b_channel)}}}}
                           .dump());
            read_until("tuned");
        }
        // Nothing else is in flight yet, so nothing buffered is lost.
        raw_ = std::make_unique<tcp::socket>(beast::get_lowest_layer(ws_).release_socket());
    }
    // Called on the unit's own thread from here on: its socket is read by the thread's
    // `ReadLoop`, not through Asio.
    void start(int epoll_fd) {
        beast::error_code ignored;
        raw_->non_blocking(true, ignored);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = this;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, raw_->native_handle(), &ev);
    }
    // The socket is readable: one `recv` takes what is there (a listener hears a frame or a
    // few at a time). False once the socket is closed or failed.
    bool read_ready() {
        const ssize_t n = ::recv(raw_->native_handle(), chunk_.data(), chunk_.size(), 0);
        if (n > 0) {
            pending_.append(chunk_.data(), static_cast<std::size_t>(n));
            parse_frames();
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    [[nodiscard]] int fd() const { return raw_->native_handle(); }

    void request_floor() { send_raw(client_frame(0x1, R"({"type":"tx_start","data":{"emergency":false}})")); }
    bool granted() const { return granted_.load(); }
    [[nodiscard]] bool talker() const { return talker_; }

    // One 60-byte Opus-sized payload, stamped with the send time (latency is measured from it)
    // and with the talker's turn it was sent for (what the window counts).
    void send_frame(std::int64_t turn_ns) {
        if (frame_.empty()) frame_ = client_frame(0x2, std::string(65, '\0'));
        constexpr std::size_t at = 6; // after the 2-byte header and the zero mask
        frame_[at] = 1;
        const std::uint32_t seq = seq_++;
        for (int i = 0; i < 4; ++i)
            frame_[at + 1 + static_cast<std::size_t>(i)] = static_cast<char>((seq >> (24 - 8 * i)) & 0xff);
        const std::int64_t t = now_ns();
        std::memcpy(frame_.data() + at + 5, &t, 8);
        std::memcpy(frame_.data() + at + 13, &turn_ns, 8);
        if (in_window(turn_ns)) ++stats_.sent;
        send_raw(frame_);
    }

private:
    void read_until(const std::string& type) {
        for (int i = 0; i < 8; ++i) {
            beast::flat_buffer b;
            ws_.read(b);
            if (beast::buffers_to_string(b.data()).find("\"" + type + "\"") != std::string::npos) return;
        }
        throw std::runtime_error("no " + type + " from the service");
    }

    // The send time sits after the header: 5 bytes for type 1, 9 for a monitored channel's type 2;
    // the turn follows it.
    static std::size_t stamp_offset(unsigned char type) { return type == 2 ? 9 : 5; }

    void write_text(const std::string& s) {
        ws_.text(true);
        ws_.write(net::buffer(s));
    }

    // A client frame of one message under 126 bytes, masked with a zero key (the payload as is).
    static std::string client_frame(int opcode, const std::string& payload) {
        std::string f = {static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
        return f + payload;
    }
    // Whole frames, one system call each; the generator's one thread does nothing else meanwhile.
    void send_raw(const std::string& bytes) {
        beast::error_code ignored;
        net::write(*raw_, net::buffer(bytes), ignored);
    }

    // Server frames are unmasked: opcode byte, length (7, 16 or 64 bits), payload.
    void parse_frames() {
        std::size_t pos = 0;
        const auto* d = reinterpret_cast<const unsigned char*>(pending_.data());
        while (pending_.size() - pos >= 2) {
            std::size_t len = d[pos + 1] & 0x7f, head = 2;
            if (len == 126) {
                if (pending_.size() - pos < 4) break;
                len = (std::size_t(d[pos + 2]) << 8) | d[pos + 3];
                head = 4;
            } else if (len == 127) {
                if (pending_.size() - pos < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | d[pos + 2 + static_cast<std::size_t>(i)];
                head = 10;
            }
            if (pending_.size() - pos < head + len) break;
            const int opcode = d[pos] & 0x0f;
            if (opcode == 9 && len <= 125) {
                // The service pings quiet sockets and drops those that never answer, as
                // a browser would: pong with the same payload (masked, zero mask).
                std::string pong = {'\x8a', static_cast<char>(0x80 | len), 0, 0, 0, 0};
                pong.append(pending_, pos + head, len);
                send_raw(pong);
            } else if (opcode == 1 && talker_ &&
                       std::string_view(pending_).substr(pos + head, len).find("\"tx_granted\"") !=
                           std::string_view::npos) {
                granted_ = true;
            }
            const std::size_t at = len ? stamp_offset(d[pos + head]) : 5;
            if (opcode == 2 && len >= at + 16) {
                std::int64_t sent_ns = 0, turn_ns = 0;
                std::memcpy(&sent_ns, pending_.data() + pos + head + at, 8);
                std::memcpy(&turn_ns, pending_.data() + pos + head + at + 8, 8);
                if (in_window(turn_ns)) {
                    stats_.latency_ms.push_back(static_cast<double>(now_ns() - sent_ns) / 1e6);
                    ++stats_.received;
                }
            }
            pos += head + len;
        }
        pending_.erase(0, pos);
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::unique_ptr<tcp::socket> raw_;
    std::array<char, 65536> chunk_{};
    std::string pending_;
    Stats& stats_;
    bool talker_;
    int channel_;
    std::string frame_;
    std::uint32_t seq_ = 0;
    std::atomic<bool> granted_{false};
};

// Reads a generator thread's units with level-triggered epoll, one `recv` per ready socket.
// Through Asio each frame cost a read operation whose speculative `recv` found nothing, the
// reactor's wake-up, the real `recv` and a handler: at 75,000 frames/s and more the generator,
// not the service, set the figure.
class ReadLoop {
public:
    ReadLoop() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}
    ~ReadLoop() { ::close(fd_); }
    ReadLoop(const ReadLoop&) = delete;
    ReadLoop& operator=(const ReadLoop&) = delete;
    [[nodiscard]] int fd() const { return fd_; }
    // Waits up to `timeout_ms` for readable sockets and reads each once.
    void wait(int timeout_ms) {
        const int n = epoll_wait(fd_, events_.data(), static_cast<int>(events_.size()), timeout_ms);
        for (int i = 0; i < n; ++i) {
            auto* u = static_cast<Unit*>(events_[static_cast<std::size_t>(i)].data.ptr);
            if (!u->read_ready()) epoll_ctl(fd_, EPOLL_CTL_DEL, u->fd(), nullptr);
        }
    }

private:
    int fd_;
    std::array<epoll_event, 512> events_{};
};

// Every talker of one generator thread on one timer: each wake-up sends the frames that
// are due, then sleeps until the next talker's turn. Talkers keep their place in a
// 20 ms period, staggered as real radios are, not in step.
class Talking {
public:
    explicit Talking(net::io_context& ioc) : timer_(ioc) {}
    void add(Unit* u) { talkers_.push_back({u, {}}); }
    // On the thread's own io_context.
    void begin(Clock::time_point first) {
        const auto n = static_cast<long>(talkers_.size());
        for (long i = 0; i < n; ++i)
            talkers_[static_cast<std::size_t>(i)].due = first + std::chrono::microseconds(20'000 * i / std::max(1L, n));
        if (!talkers_.empty()) wait();
    }
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

private:
    struct Due {
        Unit* unit;
        Clock::time_point due;
    };
    void wait() {
        timer_.expires_at(talkers_[next_].due);
        timer_.async_wait([this](beast::error_code ec) {
            if (ec || stopped_) return;
            const auto now = Clock::now();
            // Talkers are in the order of their turns, so the due ones are next in the ring.
            for (std::size_t sent = 0; sent < talkers_.size() && talkers_[next_].due <= now; ++sent) {
                talkers_[next_].unit->send_frame(talkers_[next_].due.time_since_epoch() / std::chrono::nanoseconds(1));
                talkers_[next_].due += std::chrono::milliseconds(20);
                next_ = (next_ + 1) % talkers_.size();
            }
            wait();
        });
    }
    net::steady_timer timer_;
    std::vector<Due> talkers_;
    std::size_t next_ = 0;
    bool stopped_ = false;
};

// --- raw loopback echo reference -------------------------------------------
// A one-thread TCP echo server in a child process, driven by K connections with
// W messages of 65 bytes in flight each: what loopback sockets alone can move.
struct Echo {
    double per_second = 0;
    double per_cpu_second = 0;
};

Echo echo_reference(double seconds) {
    net::io_context server_ioc;
    tcp::acceptor acc(server_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acc.local_endpoint().port();
    pid_t pid = fork();
    if (pid == 0) {
        std::function<void()> accept_one;
        accept_one = [&] {
            acc.async_accept([&](beast::error_code ec, tcp::socket s) {
                if (ec) return;
                auto sock = std::make_shared<tcp::socket>(std::move(s));
                sock->set_option(tcp::no_delay(true));
                auto buf = std::make_shared<std::array<char, 65536>>();
                auto loop = std::make_shared<std::function<void()>>();
                *loop = [sock, buf, loop] {
                    sock->async_read_some(net::buffer(*buf), [sock, buf, loop](beast::error_code ec, std::size_t n) {
                        if (ec) return;
                        net::async_write(*sock, net::buffer(buf->data(), n),
                                         [loop](beast::error_code ec2, std::size_t) {
                                             if (!ec2) (*loop)();
                                         });
                    });
                };
                (*loop)();
                accept_one();
            });
        };
        accept_one();
        server_ioc.run();
        _exit(0);
    }
    acc.close();

    constexpr int K = 50, W = 20, MSG = 65;
    net::io_context ioc;
    std::uint64_t echoed_bytes = 0;
    bool measuring = false;
    std::vector<std::shared_ptr<tcp::socket>> socks;
    for (int i = 0; i < K; ++i) {
        auto s = std::make_shared<tcp::socket>(ioc);
        s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        s->set_option(tcp::no_delay(true));
        socks.push_back(s);
        std::string burst(static_cast<std::size_t>(MSG * W), 'x');
        net::write(*s, net::buffer(burst));
        auto buf = std::make_shared<std::array<char, 65536>>();
        auto loop = std::make_shared<std::function<void()>>();
        *loop = [s, buf, loop, &echoed_bytes, &measuring] {
            s->async_read_some(
                net::buffer(*buf), [s, buf, loop, &echoed_bytes, &measuring](beast::error_code ec, std::size_t n) {
                    if (ec) return;
                    if (measuring) echoed_bytes += n;
                    // Send back what came: keeps W messages in flight per connection.
                    net::async_write(*s, net::buffer(buf->data(), n), [loop](beast::error_code ec2, std::size_t) {
                        if (!ec2) (*loop)();
                    });
                });
        };
        (*loop)();
    }
    ioc.run_for(std::chrono::milliseconds(500));
    measuring = true;
    const double cpu0 = cpu_seconds(pid);
    auto t0 = Clock::now();
    ioc.run_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds(pid) - cpu0;
    for (auto& s : socks) {
        beast::error_code ec;
        s->close(ec);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    const double messages = static_cast<double>(echoed_bytes) / MSG;
    return Echo{messages / elapsed, cpu > 0 ? messages / cpu : 0};
}

// --- raw fan-out floor --------------------------------------------------------
// The least a relay that sends each frame to each listener on its own can cost: a
// one-thread server in a child process that copies every 65-byte message from a
// talker's connection to its group's listener connections, one send each, with no
// framing, no logic and no allocation, under the relay's own load (C talkers at 50
// messages/s, L listeners each). The echo reference moves many messages per system
// call; a relay to separate sockets cannot, and this is what that costs here.
Echo fanout_floor(int channels, int listeners, double seconds) {
    constexpr std::size_t MSG = 65;
    net::io_context server_ioc;
    tcp::acceptor acc(server_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acc.local_endpoint().port();
    pid_t pid = fork();
    if (pid == 0) {
        // Connections arrive in order: each channel's talker, then its listeners.
        struct Group {
            tcp::socket talker;
            std::vector<tcp::socket> out;
            std::array<char, 65536> buf{};
            std::size_t have = 0;
        };
        std::vector<std::unique_ptr<Group>> groups;
        for (int c = 0; c < channels; ++c) {
            auto g = std::make_unique<Group>(Group{acc.accept(), {}, {}, 0});
            for (int l = 0; l < listeners; ++l) {
                g->out.push_back(acc.accept());
                g->out.back().set_option(tcp::no_delay(true));
                g->out.back().non_blocking(true);
            }
            groups.push_back(std::move(g));
        }
        std::function<void(Group&)> read = [&read](Group& g) {
            g.talker.async_read_some(net::buffer(g.buf.data() + g.have, g.buf.size() - g.have),
                                     [&g, &read](beast::error_code ec, std::size_t n) {
                                         if (ec) return;
                                         g.have += n;
                                         std::size_t at = 0;
                                         for (; g.have - at >= MSG; at += MSG)
                                             for (auto& o : g.out) {
                                                 beast::error_code ignored; // a full socket drops it
                                                 o.send(net::buffer(g.buf.data() + at, MSG), 0, ignored);
                                             }
                                         std::memmove(g.buf.data(), g.buf.data() + at, g.have - at);
                                         g.have -= at;
                                         read(g);
                                     });
        };
        for (auto& g : groups) read(*g);
        server_ioc.run();
        _exit(0);
    }
    acc.close();

    net::io_context ioc;
    std::atomic<std::uint64_t> received_bytes{0};
    std::atomic<bool> measuring{false};
    std::vector<std::shared_ptr<tcp::socket>> talkers, outs;
    std::vector<std::shared_ptr<net::steady_timer>> timers;
    auto read_loop = std::make_shared<std::function<void(std::shared_ptr<tcp::socket>)>>();
    auto buffer = std::make_shared<std::array<char, 65536>>(); // contents unused; shared by the reads
    *read_loop = [&, read_loop, buffer](std::shared_ptr<tcp::socket> s) {
        s->async_read_some(net::buffer(*buffer), [&, s, read_loop](beast::error_code ec, std::size_t n) {
            if (ec) return;
            if (measuring) received_bytes += n;
            (*read_loop)(s);
        });
    };
    const auto endpoint = tcp::endpoint(net::ip::make_address("127.0.0.1"), port);
    for (int c = 0; c < channels; ++c) {
        talkers.push_back(std::make_shared<tcp::socket>(ioc));
        talkers.back()->connect(endpoint);
        talkers.back()->set_option(tcp::no_delay(true));
        for (int l = 0; l < listeners; ++l) {
            outs.push_back(std::make_shared<tcp::socket>(ioc));
            outs.back()->connect(endpoint);
        }
    }
    for (auto& o : outs) (*read_loop)(o);
    // Each talker sends one message every 20 ms, staggered across the period.
    const std::string message(MSG, 'x');
    auto first = Clock::now() + std::chrono::milliseconds(20);
    std::vector<std::shared_ptr<std::function<void()>>> ticks;
    for (int c = 0; c < channels; ++c) {
        auto timer = std::make_shared<net::steady_timer>(ioc);
        timer->expires_at(first + std::chrono::microseconds(20'000 * c / channels));
        auto tick = std::make_shared<std::function<void()>>();
        *tick = [&message, timer, s = talkers[static_cast<std::size_t>(c)], tick_weak = std::weak_ptr(tick)] {
            timer->async_wait([&message, timer, s, tick_weak](beast::error_code ec) {
                if (ec) return;
                beast::error_code ignored;
                net::write(*s, net::buffer(message), ignored);
                timer->expires_at(timer->expiry() + std::chrono::milliseconds(20));
                if (auto t = tick_weak.lock()) (*t)();
            });
        };
        (*tick)();
        ticks.push_back(tick);
        timers.push_back(timer);
    }
    std::thread first_thread([&] { ioc.run(); });
    std::thread second_thread([&] { ioc.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    measuring = true;
    const double cpu0 = cpu_seconds(pid);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    measuring = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds(pid) - cpu0;
    ioc.stop();
    first_thread.join();
    second_thread.join();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    const double messages = static_cast<double>(received_bytes.load()) / MSG;
    return Echo{messages / elapsed, cpu > 0 ? messages / cpu : 0};
}

} // namespace

namespace {
// A hostile client: wrong passwords for the demo account and new pairings, one
// request after another on a kept-alive connection, as fast as answers come.
struct Flood {
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0}, limited{0};
    std::vector<std::thread> threads;

    // many_addresses: each client from its own loopback address, sign-ins only.
    void start(unsigned short port, int clients, bool many_addresses = false) {
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([this, port, c, many_addresses] {
                long n = 0;
                while (!stop) {
                    try {
                        net::io_context ioc;
                        beast::tcp_stream s(ioc);
                        if (many_addresses) {
                            s.socket().open(tcp::v4());
                            s.socket().bind(tcp::endpoint(net::ip::make_address("127.0." + std::to_string(c / 250) +
                                                                                "." + std::to_string(2 + c % 250)),
                                                          0));
                        }
                        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
                        beast::flat_buffer b;
                        while (!stop) {
                            namespace bh = beast::http;
                            bh::request<bh::string_body> req;
                            if (many_addresses || n++ % 2 == 0) {
                                req = {bh::verb::post, "/radio/pair/login", 11};
                                req.set(bh::field::content_type, "application/x-www-form-urlencoded");
                                req.body() =
                                    "username=demo&password=wrong" + std::to_string(c) + "x" + std::to_string(n);
                            } else {
                                req = {bh::verb::post, "/api/radio/pair/start", 11};
                            }
                            req.set(bh::field::host, "127.0.0.1");
                            req.keep_alive(true);
                            req.prepare_payload();
                            bh::write(s, req);
                            bh::response<bh::string_body> res;
                            bh::read(s, b, res);
                            ++answered;
                            if (res.result_int() == 429) ++limited;
                            if (!res.keep_alive()) break;
                        }
                    } catch (const std::exception&) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }
            });
    }
    void finish() {
        stop = true;
        for (auto& t : threads) t.join();
        threads.clear();
    }
};

// A radio linking: TCP connect, the WebSocket handshake (the service checks the token
// before it answers) and a tune answered; in milliseconds, or -1 when it failed.
double time_handshake(unsigned short port, const std::string& token) {
    const auto t0 = Clock::now();
    try {
        net::io_context ioc;
        websocket::stream<beast::tcp_stream> ws(ioc);
        beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        ws.handshake("127.0.0.1", "/radio/ws?token=" + token);
        ws.text(true);
        ws.write(net::buffer(std::string(R"({"type":"tune","data":{"freq":"400000"}})")));
        for (int i = 0; i < 4; ++i) {
            beast::flat_buffer b;
            ws.read(b);
            if (beast::buffers_to_string(b.data()).find("\"tuned\"") != std::string::npos)
                return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
    } catch (const std::exception&) {}
    return -1;
}

int sign_in_from(const std::string& source, unsigned short port, const std::string& user, const std::string& pw) {
    namespace bh = beast::http;
    net::io_context ioc;
    beast::tcp_stream s(ioc);
    s.socket().open(tcp::v4());
    s.socket().bind(tcp::endpoint(net::ip::make_address(source), 0));
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    bh::request<bh::string_body> req{bh::verb::post, "/radio/pair/login", 11};
    req.set(bh::field::host, "127.0.0.1");
    req.set(bh::field::content_type, "application/x-www-form-urlencoded");
    req.body() = "username=" + user + "&password=" + pw;
    req.prepare_payload();
    bh::write(s, req);
    beast::flat_buffer b;
    bh::response<bh::string_body> res;
    bh::read(s, b, res);
    return res.result_int();
}

// Two hostile paired units on a channel of their own: one keys and sends valid frames
// as fast as the socket takes them, linking again whenever the service closes it; the
// other sends frames there without ever holding the floor.
struct Attack {
    std::atomic<bool> stop{false};
    std::atomic<long> links{0};
    std::vector<std::thread> threads;

    static void run(const std::atomic<bool>& stop, std::atomic<long>& links, unsigned short port,
                    const std::string& token, int khz, bool key) {
        // The attacker would have a machine of its own; here it shares two cores with the
        // service and the relay's clients, so it takes only what they leave (nice 19).
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        std::string frame(65, '\0');
        frame[0] = 1;
        while (!stop) {
            try {
                net::io_context ioc;
                websocket::stream<beast::tcp_stream> ws(ioc);
                beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
                ws.handshake("127.0.0.1", "/radio/ws?token=" + token);
                ++links;
                ws.text(true);
                ws.write(net::buffer(json{{"type", "tune"}, {"data", {{"freq", std::to_string(khz)}}}}.dump()));
                if (key) ws.write(net::buffer(std::string(R"({"type":"tx_start","data":{"emergency":false}})")));
                ws.binary(true);
                for (std::uint32_t seq = 0; !stop; ++seq) {
                    for (int i = 0; i < 4; ++i)
                        frame[1 + static_cast<std::size_t>(i)] = static_cast<char>(seq >> (24 - 8 * i));
                    ws.write(net::buffer(frame));
                }
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20)); // closed: link again
            }
        }
    }
    void start(unsigned short port, const std::string& talker, const std::string& other, int khz) {
        threads.emplace_back([this, port, talker, khz] { run(stop, links, port, talker, khz, true); });
        threads.emplace_back([this, port, other, khz] { run(stop, links, port, other, khz, false); });
    }
    long finish() {
        stop = true;
        for (auto& t : threads) t.join();
        threads.clear();
        return links;
    }
};

struct Run {
    int units = 0;
    double elapsed = 0, cpu = 0, relayed = 0, expected = 0, p50 = 0, p99 = 0;
    double client_cpu = 0; // the load generator's own CPU seconds in the same window
    std::uint64_t received = 0;
    long flood_answered = 0, flood_limited = 0;
    // Under the many-address flood: new radios' handshakes (connect to tuned), and the
    // account owner's sign-in from a clean address.
    std::vector<double> handshake_ms;
    int owner_status = 0;
    double owner_ms = 0;
    long attack_links = 0; // how often the flat-out talker linked (it is closed each time)
    bool pinned = false;   // the service and the load generator each on their own CPUs
};

Run measure(const Options& o, const std::string& dir, int flood_clients);
} // namespace

namespace {
Run measure(const Options& asked, const std::string& dir, int flood_clients) {
    Options o = asked;
    o.pin = o.pin && machine_allows_pinning();
    for (const char* f : {"/bench.db", "/bench.db-wal", "/bench.db-shm"}) std::filesystem::remove(dir + f);
    Service svc;
    start_service(svc, o, dir);
    const int units = o.channels * (o.listeners + 1);
    Flood flood;

    const int T = o.client_threads;
    std::vector<std::unique_ptr<net::io_context>> iocs;
    std::vector<Stats> per_thread(static_cast<std::size_t>(T));
    for (int t = 0; t < T; ++t) iocs.push_back(std::make_unique<net::io_context>());
    std::vector<std::unique_ptr<Unit>> all;
    std::vector<std::unique_ptr<Talking>> talking;
    for (auto& ioc : iocs) talking.push_back(std::make_unique<Talking>(*ioc));
    std::vector<std::unique_ptr<ReadLoop>> readers;
    for (int t = 0; t < T; ++t) readers.push_back(std::make_unique<ReadLoop>());
    // The client threads run from the start: a unit reads (and answers the service's
    // pings) as soon as it is linked. Setting up a thousand units takes longer than the
    // service's 5 s idle limit on a busy machine, and a unit nobody reads for that long
    // is dropped as dead.
    std::vector<std::thread> threads;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (std::size_t t = 0; t < iocs.size(); ++t) {
        guards.push_back(net::make_work_guard(*iocs[t]));
        threads.emplace_back([ioc = iocs[t].get(), reader = readers[t].get(), &o] {
            if (o.pin) pin_this_thread(generator_cpus());
            // The talkers' timer and posted work run between the reads; a wait of at most
            // 1 ms keeps a talker's frame that close to its turn (it carries its own send time).
            while (!ioc->stopped()) {
                ioc->poll();
                reader->wait(1);
            }
        });
    }
    for (int i = 0; i < units; ++i) {
        int channel = i / (o.listeners + 1);
        bool talker = i % (o.listeners + 1) == 0;
        const auto t = static_cast<std::size_t>(channel % T); // a channel's units share a thread
        auto u = std::make_unique<Unit>(*iocs[t], per_thread[t], talker, channel);
        // Scanning units monitor the next `scan` channels round the plan.
        std::vector<int> scan;
        for (int k = 1; k <= o.scan && k < o.channels; ++k) scan.push_back((channel + k) % o.channels);
        u->connect(svc.port, pair(svc.port), scan, o.dual ? (channel + 1) % o.channels : -1);
        net::post(*iocs[t], [u = u.get(), ep = readers[t]->fd()] { u->start(ep); });
        if (talker) {
            net::post(*iocs[t], [u = u.get()] { u->request_floor(); });
            talking[t]->add(u.get());
        }
        all.push_back(std::move(u));
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline &&
           !std::all_of(all.begin(), all.end(), [](auto& u) { return !u->talker() || u->granted(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto first = Clock::now() + std::chrono::milliseconds(50);
    for (std::size_t t = 0; t < iocs.size(); ++t)
        net::post(*iocs[t], [tk = talking[t].get(), first] { tk->begin(first); });
    // Radios that link during the many-address flood, paired beforehand.
    std::vector<std::string> spare;
    if (o.many_addresses)
        for (int i = 0; i < 8; ++i) spare.push_back(pair(svc.port));
    Attack attack;
    if (o.attack) attack.start(svc.port, pair(svc.port), pair(svc.port), 400000 + o.channels);
    if (flood_clients > 0) flood.start(svc.port, flood_clients, o.many_addresses);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(o.warmup * 1000)));
    const double cpu0 = cpu_seconds(svc.pid);
    const double client_cpu0 = cpu_seconds(getpid());
    auto t0 = Clock::now();
    Run r;
    const auto until = t0 + std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
    g_window_to = until.time_since_epoch() / std::chrono::nanoseconds(1); // opened last: nothing counts before t0
    g_window_from = t0.time_since_epoch() / std::chrono::nanoseconds(1);
    for (std::size_t i = 0; i < spare.size() && Clock::now() < until; ++i) {
        std::this_thread::sleep_until(
            t0 + std::chrono::milliseconds(static_cast<long>(o.seconds * 1000) * static_cast<long>(i + 1) / 10));
        r.handshake_ms.push_back(time_handshake(svc.port, spare[i]));
        if (i == 5) { // well into the flood, past its first wave
            const auto asked = Clock::now();
            r.owner_status = sign_in_from("127.0.1.1", svc.port, "demo", "demo");
            r.owner_ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        }
    }
    std::this_thread::sleep_until(until);
    const double elapsed = std::chrono::duration<double>(until - t0).count();
    const double cpu = cpu_seconds(svc.pid) - cpu0;
    const double client_cpu = cpu_seconds(getpid()) - client_cpu0;
    // The window's last frames are still on their way; then nothing counts until the next window.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    g_window_from = std::numeric_limits<std::int64_t>::max();
    for (std::size_t t = 0; t < iocs.size(); ++t) net::post(*iocs[t], [tk = talking[t].get()] { tk->stop(); });
    flood.finish();
    r.attack_links = attack.finish();
    for (auto& ioc : iocs) ioc->stop();
    for (auto& th : threads) th.join();
    Stats stats;
    for (auto& st : per_thread) {
        stats.received += st.received;
        stats.sent += st.sent;
        stats.latency_ms.insert(stats.latency_ms.end(), st.latency_ms.begin(), st.latency_ms.end());
    }

    r.units = units;
    r.pinned = o.pin;
    r.elapsed = elapsed;
    r.cpu = cpu;
    r.client_cpu = client_cpu;
    r.received = stats.received;
    r.relayed = static_cast<double>(stats.received) / elapsed;
    // Each frame goes to its channel's listeners and to every unit scanning that channel.
    // With two radios, every unit of the channel before it has its radio B on it too.
    const int monitors = std::min(o.scan, o.channels - 1) * (o.listeners + 1) + (o.dual ? o.listeners + 1 : 0);
    r.expected = static_cast<double>(stats.sent) * (o.listeners + monitors) / elapsed;
    r.p50 = percentile(stats.latency_ms, 0.50);
    r.p99 = percentile(stats.latency_ms, 0.99);
    r.flood_answered = flood.answered;
    r.flood_limited = flood.limited;
    return r;
}
} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--service") o.service = v;
        else if (k == "--channels") o.channels = std::stoi(v);
        else if (k == "--listeners") o.listeners = std::stoi(v);
        else if (k == "--seconds") o.seconds = std::stod(v);
        else if (k == "--client-threads") o.client_threads = std::max(1, std::stoi(v));
        else if (k == "--flood") o.flood = std::max(0, std::stoi(v));
        else if (k == "--flood-channels") o.flood_channels = std::max(1, std::stoi(v));
        else if (k == "--scan-channels") o.scan_channels = std::max(0, std::stoi(v));
        else if (k == "--scan-listeners") o.scan_listeners = std::max(1, std::stoi(v));
        else if (k == "--high-channels") o.high_channels = std::max(0, std::stoi(v));
        else if (k == "--flood-addresses") o.flood_addresses = std::clamp(std::stoi(v), 0, 500);
        else if (k == "--flat-out") o.flat_out = std::max(0, std::stoi(v));
        else if (k == "--dual-channels") o.dual_channels = std::max(0, std::stoi(v));
        else if (k == "--dual-listeners") o.dual_listeners = std::max(1, std::stoi(v));
        else if (k == "--pin") o.pin = std::stoi(v) != 0;
        else {
            std::fprintf(stderr, "bench_relay: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (o.service.empty()) {
        std::fprintf(stderr,
                     "usage: bench_relay --service PATH [--channels C] [--listeners L] [--seconds S] [--flood F]\n");
        return 2;
    }
    if (o.seconds + o.warmup > 40) o.seconds = 40 - o.warmup; // stay under the 45 s transmit time-out
    if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    char tmpl[] = "/tmp/orvane-bench-relay-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    try {
        const Run q = measure(o, dir, 0);
        const double relayed = q.relayed, expected = q.expected, p50 = q.p50, p99 = q.p99, cpu = q.cpu,
                     elapsed = q.elapsed;
        struct {
            std::uint64_t received;
        } stats{q.received};
        const int units = q.units;
        std::printf("relay: %d units, %d channels x (1 talker + %d listeners), %.1f s measured\n", units, o.channels,
                    o.listeners, elapsed);
        std::printf("relay: %.0f frames/s relayed (%.1f %% of %.0f offered), p50 %.2f ms, p99 %.2f ms\n", relayed,
                    expected > 0 ? 100.0 * relayed / expected : 0.0, expected, p50, p99);
        std::printf("relay: service CPU %.0f %% of one core (%.0f frames per CPU second), load generator %.0f %%; %s\n",
                    100.0 * cpu / elapsed, cpu > 0 ? static_cast<double>(stats.received) / cpu : 0.0,
                    100.0 * q.client_cpu / elapsed, q.pinned ? "pinned apart" : "not pinned");
        std::optional<Run> fq, f;
        Options small = o;
        // The flood rows compare the same small relay with and without hostile clients, which
        // reach the service's sign-in lane on any core: nothing pinned there.
        small.pin = false;
        small.channels = o.flood_channels;
        small.listeners = 1;
        if (o.flood > 0 || o.flood_addresses > 0 || o.flat_out > 0) fq = measure(small, dir, 0);
        if (o.flood > 0) {
            f = measure(small, dir, o.flood);
            std::printf("relay, %d units on %d channels: p50 %.2f ms, p99 %.2f ms\n", fq->units, small.channels,
                        fq->p50, fq->p99);
            std::printf(
                "the same under a sign-in flood (%d clients, %ld answers, %ld of them 429): p50 %.2f ms, p99 %.2f ms\n",
                o.flood, f->flood_answered, f->flood_limited, f->p50, f->p99);
            std::printf("ratio relay p99 flood/quiet: %.2f\n", fq->p99 > 0 ? f->p99 / fq->p99 : 0.0);
            std::printf("goal: p99 under the flood <= 1.5x quiet and <= 5 ms: %s\n",
                        f->p99 <= 1.5 * fq->p99 && f->p99 <= 5 ? "met" : "NOT met");
        }

        // The many-address flood: dozens of clients, each from its own address, so the
        // per-address limits let each of them in now and then.
        std::optional<Run> fa;
        double slowest_handshake = 0;
        if (o.flood_addresses > 0) {
            Options many = small;
            many.many_addresses = true;
            fa = measure(many, dir, o.flood_addresses);
            for (double ms : fa->handshake_ms) slowest_handshake = ms < 0 ? 1e9 : std::max(slowest_handshake, ms);
            std::printf("the same under wrong sign-ins from %d addresses (%ld answers, %ld of them 429): p50 %.2f ms, "
                        "p99 %.2f ms; ratio p99 flood/quiet %.2f\n",
                        o.flood_addresses, fa->flood_answered, fa->flood_limited, fa->p50, fa->p99,
                        fq->p99 > 0 ? fa->p99 / fq->p99 : 0.0);
            std::printf("under that flood: %zu new radios linked, slowest handshake %.1f ms; the flooded account's "
                        "owner from a clean address: HTTP %d after %.0f ms\n",
                        fa->handshake_ms.size(), slowest_handshake, fa->owner_status, fa->owner_ms);
            std::printf("goal: p99 <= 1.5x quiet and <= 5 ms, handshakes < 100 ms, the owner signs in: %s\n",
                        fa->p99 <= 1.5 * fq->p99 && fa->p99 <= 5 && slowest_handshake < 100 && fa->owner_status == 303
                            ? "met"
                            : "NOT met");
        }
        // A paired unit sending valid frames flat out on another channel (and one sending
        // frames without the floor): what it costs the channels that talk normally.
        std::optional<Run> fo;
        if (o.flat_out > 0) {
            Options attacked = small;
            attacked.attack = true;
            fo = measure(attacked, dir, 0);
            std::printf("the same beside a flat-out talker on another channel (it linked %ld times): p50 %.2f ms, p99 "
                        "%.2f ms; ratio p99 flat-out/quiet %.2f\n",
                        fo->attack_links, fo->p50, fo->p99, fq->p99 > 0 ? fo->p99 / fq->p99 : 0.0);
            std::printf("goal: p99 beside the flat-out talker <= 1.5x quiet: %s\n",
                        fo->p99 <= 1.5 * fq->p99 ? "met" : "NOT met");
        }

        std::optional<Run> sc;
        Options scanning = o;
        scanning.channels = o.scan_channels;
        scanning.listeners = o.scan_listeners;
        scanning.scan = 8;
        if (o.scan_channels > 8) {
            sc = measure(scanning, dir, 0);
            std::printf("relay, every unit scanning 8 channels: %d units, %d channels x (1 talker + %d listeners)\n",
                        sc->units, scanning.channels, scanning.listeners);
            std::printf("relay, scanning: %.0f frames/s relayed (%.1f %% of %.0f offered), p50 %.2f ms, p99 %.2f ms\n",
                        sc->relayed, sc->expected > 0 ? 100.0 * sc->relayed / sc->expected : 0.0, sc->expected, sc->p50,
                        sc->p99);
            std::printf("relay, scanning: service CPU %.0f %% of one core, load generator %.0f %%; %s\n",
                        sc->elapsed > 0 ? 100.0 * sc->cpu / sc->elapsed : 0.0,
                        sc->elapsed > 0 ? 100.0 * sc->client_cpu / sc->elapsed : 0.0,
                        sc->pinned ? "pinned apart" : "not pinned");
        }

        // The dual row: the same units with one radio and with two, back to back.
        std::optional<Run> one_radio, two_radios;
        Options duo = o;
        duo.channels = o.dual_channels;
        duo.listeners = o.dual_listeners;
        auto per_cpu_of = [](const Run& r) { return r.cpu > 0 ? static_cast<double>(r.received) / r.cpu : 0.0; };
        if (o.dual_channels > 1) {
            one_radio = measure(duo, dir, 0);
            duo.dual = true;
            two_radios = measure(duo, dir, 0);
            for (const auto* r : {&*one_radio, &*two_radios})
                std::printf(
                    "relay, %s: %d units, %d channels x (1 talker + %d listeners): %.0f frames/s relayed (%.1f "
                    "%% of %.0f offered), p50 %.2f ms, p99 %.2f ms; service CPU %.0f %% of one core (%.0f frames "
                    "per CPU second); %s\n",
                    r == &*one_radio ? "one radio per unit" : "two radios per unit (B on the next channel)", r->units,
                    duo.channels, duo.listeners, r->relayed, r->expected > 0 ? 100.0 * r->relayed / r->expected : 0.0,
                    r->expected, r->p50, r->p99, r->elapsed > 0 ? 100.0 * r->cpu / r->elapsed : 0.0, per_cpu_of(*r),
                    r->pinned ? "pinned apart" : "not pinned");
            const double ratio = per_cpu_of(*one_radio) > 0 ? per_cpu_of(*two_radios) / per_cpu_of(*one_radio) : 0.0;
            std::printf("ratio frames per CPU second, two radios/one radio: %.3f\n", ratio);
            std::printf("goal: two radios within 10 %% of one radio per CPU second: %s\n",
                        ratio >= 0.9 ? "met" : "NOT met");
        }

        // The high rows: 100,000 frames/s offered unless told otherwise, and the step between it
        // and the main row (75,000), each held to its own goal. The load generator shares the
        // machine's cores with the service, so where the high row cannot be carried the step
        // shows whether a lower rate can.
        auto held = [](const Run& r) { return r.expected > 0 && r.relayed >= 0.99 * r.expected && r.p99 < 5; };
        std::vector<std::pair<Options, Run>> high;
        if (o.high_channels > 0) {
            for (int channels : {o.high_channels, (o.high_channels + o.channels) / 2}) {
                if (channels <= o.channels) break;
                Options h = o;
                h.channels = channels;
                high.emplace_back(h, measure(h, dir, 0));
            }
        }
        // The cores this run may use (a `taskset` holds it to fewer than the machine has).
        const long cores = std::max<long>(1, static_cast<long>(allowed_cpus().size()));
        double loadavg = 0;
        if (std::ifstream in("/proc/loadavg"); in) in >> loadavg;
        for (const auto& [h, r] : high) {
            std::printf("relay at %.0f frames/s offered: %d units, %d channels x (1 talker + %d listeners)\n",
                        r.expected, r.units, h.channels, h.listeners);
            std::printf(
                "relay at %.0f offered: %.0f frames/s relayed (%.1f %%), p50 %.2f ms, p99 %.2f ms; service CPU %.0f "
                "%% of one core (%.0f frames per CPU second), load generator %.0f %%; %s\n",
                r.expected, r.relayed, r.expected > 0 ? 100.0 * r.relayed / r.expected : 0.0, r.p50, r.p99,
                100.0 * r.cpu / r.elapsed, r.cpu > 0 ? static_cast<double>(r.received) / r.cpu : 0.0,
                100.0 * r.client_cpu / r.elapsed, r.pinned ? "pinned apart" : "not pinned");
            if (!held(r)) {
                const double busy = (r.cpu + r.client_cpu) / (r.elapsed * static_cast<double>(cores));
                const double service_core = r.cpu / r.elapsed;
                // The service runs one I/O thread: a whole core of it means the service is the
                // limit. Short of that, either the two saturate the cores between them or other
                // work on a shared machine keeps them waiting for one: the machine is.
                const char* why =
                    service_core >= 0.9 ? ": the service's one I/O thread used a whole core, so the service is the "
                                          "limit at this rate"
                    : busy > 0.8        ? ": together they saturate the cores, so this machine cannot offer this "
                                          "load while also running the service"
                    : loadavg > static_cast<double>(cores)
                        ? ": other processes kept both waiting for a core, so this machine could not offer "
                          "this load while also running the service"
                        : "";
                std::printf(
                    "relay at %.0f offered: not carried (%.1f %% relayed, p99 %.2f ms). The service and the load "
                    "generator together used %.0f %% of this machine's %ld cores (load average %.1f)%s\n",
                    r.expected, r.expected > 0 ? 100.0 * r.relayed / r.expected : 0.0, r.p99, 100.0 * busy, cores,
                    loadavg, why);
            }
        }
        // The highest offered rate measured that was carried whole at p99 < 5 ms.
        double highest = held(q) ? q.expected : 0;
        for (const auto& hr : high)
            if (held(hr.second)) highest = std::max(highest, hr.second.expected);
        if (!high.empty())
            std::printf("relay: highest rate carried at p99 < 5 ms here: %s\n",
                        highest > 0 ? (std::to_string(static_cast<long>(highest)) + " frames/s offered").c_str()
                                    : "none of the rates measured");

        const Echo floor = fanout_floor(o.channels, o.listeners, 5);
        std::printf("floor: raw TCP fan-out, one send per message per listener, %d x %d: %.0f messages/s, %.0f per CPU "
                    "second\n",
                    o.channels, o.listeners, floor.per_second, floor.per_cpu_second);
        const Echo echo = echo_reference(5);
        std::printf("reference: raw TCP loopback echo %.0f messages/s, %.0f per CPU second (50 connections, 20 in "
                    "flight each)\n",
                    echo.per_second, echo.per_cpu_second);
        std::printf("ratio relay/echo throughput: %.3f\n", echo.per_second > 0 ? relayed / echo.per_second : 0.0);
        const double per_cpu = cpu > 0 ? static_cast<double>(stats.received) / cpu : 0.0;
        const double per_cpu_ratio = echo.per_cpu_second > 0 ? per_cpu / echo.per_cpu_second : 0.0;
        std::printf("ratio relay/echo per CPU second: %.3f\n", per_cpu_ratio);
        std::printf("goal: relay per CPU second >= 0.1 x the echo: %s\n", per_cpu_ratio >= 0.1 ? "met" : "NOT met");
        std::printf("ratio relay/fan-out floor per CPU second: %.3f (what is left above one send per frame per "
                    "listener)\n",
                    floor.per_cpu_second > 0 ? per_cpu / floor.per_cpu_second : 0.0);
        std::printf("ratio fan-out floor/echo per CPU second: %.3f (the best a relay with one send per frame per "
                    "listener reaches)\n",
                    echo.per_cpu_second > 0 ? floor.per_cpu_second / echo.per_cpu_second : 0.0);
        std::printf("goal: >= 50000 frames/s at p99 < 5 ms: %s\n", relayed >= 50'000 && p99 < 5 ? "met" : "NOT met");
        if (sc) {
            std::printf("ratio scanning relay/echo throughput: %.3f\n",
                        echo.per_second > 0 ? sc->relayed / echo.per_second : 0.0);
            std::printf("goal, every unit scanning eight channels: >= 50000 frames/s at p99 <= 5 ms: %s\n",
                        sc->relayed >= 50'000 && sc->p99 <= 5 ? "met" : "NOT met");
        }

        using orvane::bench::append_summary_row;
        char load[128];
        std::snprintf(load, sizeof load, "%d units on %d channels, %.0f offered", units, o.channels, expected);
        append_summary_row({std::string("frames relayed per second (") + load + ")", relayed, "frames/s",
                            "raw TCP loopback echo", echo.per_second, "messages/s", "value>=50000", 0});
        append_summary_row({"frames relayed per service CPU second", per_cpu, "frames", "raw TCP loopback echo",
                            echo.per_cpu_second, "messages", "ratio>=0.1", 0});
        append_summary_row(
            {"frames relayed per service CPU second, against the floor of one send per frame per listener", per_cpu,
             "frames", "raw TCP fan-out, one send per message per listener", floor.per_cpu_second, "messages", "", 0});
        for (const auto& [h, r] : high) {
            // Named by the nominal rate, so the row keeps its name from run to run.
            const int nominal = h.channels * h.listeners * 50;
            char what[200];
            std::snprintf(what, sizeof what, "relay latency p99 at %d frames/s offered (%d units)", nominal, r.units);
            append_summary_row({what, r.p99, "ms", "", 0, "", "value<5", 2});
            std::snprintf(what, sizeof what, "share of the frames relayed at %d frames/s offered", nominal);
            append_summary_row(
                {what, r.expected > 0 ? 100.0 * r.relayed / r.expected : 0.0, "%", "", 0, "", "value>=99", 1});
        }
        append_summary_row({"relay latency p50, send to receipt", p50, "ms", "", 0, "", "", 2});
        append_summary_row({"relay latency p99, send to receipt", p99, "ms", "", 0, "", "value<5", 2});
        if (sc) {
            char what[160];
            std::snprintf(
                what, sizeof what,
                "frames relayed per second, every unit scanning 8 channels (%d units on %d channels, %.0f offered)",
                sc->units, scanning.channels, sc->expected);
            append_summary_row({what, sc->relayed, "frames/s", "raw TCP loopback echo", echo.per_second, "messages/s",
                                "value>=50000", 0});
            append_summary_row(
                {"relay latency p99 with every unit scanning 8 channels", sc->p99, "ms", "", 0, "", "value<=5", 2});
        }
        if (two_radios) {
            char what[200];
            std::snprintf(what, sizeof what,
                          "frames relayed per service CPU second, every unit with two radios (%d units on %d channels)",
                          two_radios->units, duo.channels);
            append_summary_row({what, per_cpu_of(*two_radios), "frames", "the same units with one radio each",
                                per_cpu_of(*one_radio), "frames", "ratio>=0.9", 0});
        }
        if (f) {
            char what[160];
            std::snprintf(what, sizeof what,
                          "relay latency p99 (%d units) under a sign-in and pairing flood (%d clients)", fq->units,
                          o.flood);
            append_summary_row(
                {what, f->p99, "ms", "same units without the flood", fq->p99, "ms", "ratio<=1.5 value<=5", 2});
        }
        if (fa) {
            char what[200];
            std::snprintf(what, sizeof what, "relay latency p99 (%d units) under wrong sign-ins from %d addresses",
                          fq->units, o.flood_addresses);
            append_summary_row(
                {what, fa->p99, "ms", "same units without the flood", fq->p99, "ms", "ratio<=1.5 value<=5", 2});
            std::snprintf(what, sizeof what, "a new radio's handshake under that flood (slowest of %zu)",
                          fa->handshake_ms.size());
            append_summary_row({what, slowest_handshake, "ms", "", 0, "", "value<100", 1});
            append_summary_row({"the flooded account's owner signs in from a clean address (ms; -1: refused)",
                                fa->owner_status == 303 ? fa->owner_ms : -1, "ms", "", 0, "", "value>=0", 0});
        }
        if (fo) {
            char what[200];
            std::snprintf(what, sizeof what, "relay latency p99 (%d units) beside a flat-out talker on another channel",
                          fq->units);
            append_summary_row({what, fo->p99, "ms", "same units alone", fq->p99, "ms", "ratio<=1.5", 2});
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_relay: %s\n", e.what());
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::filesystem::remove_all(dir);
    return 0;
}
