// orvane-dispatch: the reference dispatch service and its operator commands.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/program_options.hpp>

#include "core/crypto.hpp"
#include "core/pairing.hpp"
#include "core/store.hpp"
#include "server/server.hpp"

namespace po = boost::program_options;
using namespace orvane::dispatch;

namespace {

constexpr const char* kUsage = "usage: orvane-dispatch <command> [options]\n"
                               "\n"
                               "commands:\n"
                               "  serve         run the service (HTTP and WebSocket on one port)\n"
                               "  add-account     create an account that can approve radios\n"
                               "  passwd          change an account's password\n"
                               "  disable-account stop an account from signing in and revoke its devices\n"
                               "  approve         approve a pending pairing code for an account\n"
                               "  revoke          revoke every device token of an account\n"
                               "  revoke-device   revoke one device token (ID from devices)\n"
                               "  devices         list paired devices\n"
                               "\n"
                               "Passwords are read from the terminal (asked twice) or, when standard input is\n"
                               "not a terminal, from its first line; never from the command line.\n"
                               "\n"
                               "orvane-dispatch <command> --help shows the command's options.\n";

Millis now_ms() { return SystemClock().now_ms(); }

std::string when(std::optional<Millis> ms) {
    if (!ms) return "-";
    std::time_t t = static_cast<std::time_t>(*ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
    return buf;
}

// A prompt without echo on a terminal, else the first line of standard input.
std::string read_password() {
    auto read_line = [] {
        std::string line;
        if (!std::getline(std::cin, line)) throw std::runtime_error("no password on standard input");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    };
    if (!isatty(STDIN_FILENO)) return read_line();
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    auto ask = [&](const char* prompt) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::string line;
        bool ok = static_cast<bool>(std::getline(std::cin, line));
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        std::fputs("\n", stderr);
        if (!ok) throw std::runtime_error("no password given");
        return line;
    };
    std::string first = ask("Password: ");
    if (ask("Again: ") != first) throw std::runtime_error("the passwords differ");
    return first;
}

bool is_loopback(const std::string& address) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

// Parses the options; answers false when --help was shown.
bool parse(int argc, char** argv, const po::options_description& desc, po::variables_map& vm, const char* name) {
    po::store(po::command_line_parser(argc, argv).options(desc).run(), vm);
    if (vm.count("help")) {
        std::cout << "usage: orvane-dispatch " << name << " [options]\n" << desc;
        return false;
    }
    po::notify(vm);
    return true;
}

int serve(int argc, char** argv) {
    ServerOptions o;
    std::string db, channels, updates, clip, public_origin;
    po::options_description desc("serve options");
    desc.add_options()("help,h", "show this help")("listen", po::value(&o.listen)->default_value("127.0.0.1"),
                                                   "address to listen on")(
        "port", po::value(&o.port)->default_value(47180), "port to listen on; 0 picks a free one")(
        "db", po::value(&db)->required(), "SQLite database file (created when missing)")(
        "channels", po::value(&channels), "channel plan (JSON); the built-in plan otherwise")(
        "updates", po::value(&updates), "folder of published update packages")(
        "demo", po::bool_switch(&o.demo), "create demo/demo (UNIT-7) and approve every new code for it")(
        "bot", po::value(&o.bots), "start a simulated unit: FREQ or freq=F,every=S,callsign=C,user=U,emergency=1")(
        "bot-clip", po::value(&clip), "raw 48 kHz mono s16le clip the bots speak")(
        "no-cad", "report emergencies as not passed to dispatch (cad false)")(
        "no-scan", "speak the base radio protocol only: no hello, scan lists ignored")(
        "public-origin", po::value(&public_origin), "origin written into download URLs")(
        "cors-origin", po::value(&o.cors_origins), "extra origin allowed to read /api/me with cookies")(
        "threads", po::value(&o.threads)->default_value(1), "I/O threads")(
        "allow-public-demo", po::bool_switch(&o.demo_public), "let --demo listen on an address other than loopback")(
        "workers", po::value(&o.workers)->default_value(2), "threads for password hashing, database and file work")(
        "trusted-proxy", po::value(&o.trusted_proxies),
        "address of a reverse proxy whose X-Forwarded-For names the client (repeatable)")(
        "max-connections", po::value(&o.max_connections)->default_value(10000), "open connections in all")(
        "max-connections-per-address", po::value(&o.max_connections_per_address)->default_value(128),
        "open connections per client address")("sign-in-burst",
                                               po::value(&o.sign_in_per_address.burst)->default_value(20),
                                               "sign-in attempts per client address before 429 (then one per 3 s)")(
        "pair-start-burst", po::value(&o.pair_start_per_address.burst)->default_value(30),
        "pairing starts per client address before 429 (then one per 2 s)");
    po::variables_map vm;
    if (!parse(argc, argv, desc, vm, "serve")) return 0;
    o.db = db;
    if (!channels.empty()) o.channels = channels;
    if (!updates.empty()) o.updates = updates;
    if (!clip.empty()) o.bot_clip = clip;
    if (!public_origin.empty()) o.public_origin = public_origin;
    o.cad = !vm.count("no-cad");
    o.scan = !vm.count("no-scan");
    if (o.threads < 1) o.threads = 1;
    if (o.demo && !o.demo_public && !is_loopback(o.listen))
        throw po::error("--demo approves every radio for a known password: it listens on loopback only "
                        "(pass --allow-public-demo to override)");

    // One descriptor per radio: take every descriptor the system allows.
    if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    Server server(o);
    server.start();
    std::printf("orvane-dispatch listening on %s\n", server.origin().c_str());
    std::fflush(stdout);
    server.run(/*handle_signals=*/true);
    log_line("[main] stopped");
    return 0;
}

int add_account(int argc, char** argv) {
    std::string db, user, pass, callsign;
    po::options_description desc("add-account options");
    desc.add_options()("help,h", "show this help")("db", po::value(&db)->required(), "database file")(
        "username", po::value(&user)->required(), "sign-in name")("callsign", po::value(&callsign)->required(),
                                                                  "call sign shown to other units");
    po::variables_map vm;
    if (!parse(argc, argv, desc, vm, "add-account")) return 0;
    crypto_init();
    Store store(db);
    pass = read_password();
    store.add_account(user, pass, callsign, now_ms());
    std::cout << "account " << user << " (" << callsign << ") added\n";
    return 0;
}

int passwd(int argc, char** argv) {
    std::string db, user;
    po::options_description desc("passwd options");
    desc.add_options()("help,h", "show this help")("db", po::value(&db)->required(), "database file")(
        "username", po::value(&user)->required(), "account whose password changes");
    po::variables_map vm;
    if (!parse(argc, argv, desc, vm, "passwd")) return 0;
    crypto_init();
    Store store(db);
    if (!store.find_account(user)) throw std::runtime_error("no account \"" + user + "\"");
    if (!store.set_password(user, read_password(), now_ms())) throw std::runtime_error("no account \"" + user + "\"");
    std::cout << "password of " << user << " changed; its browser sessions are signed out\n";
    return 0;
}

int disable_account(int argc, char** argv) {
    std::string db, user;
    po::options_description desc("disable-account options");
    desc.add_options()("help,h", "show this help")("db", po::value(&db)->required(), "database file")(
        "username", po::value(&user)->required(), "account to disable");
    po::variables_map vm;
    if (!parse(argc, argv, desc, vm, "disable-account")) return 0;
    Store store(db);
    if (!store.disable_account(user, now_ms())) throw std::runtime_error("no account \"" + user + "\"");
    std::cout << "account " << user << " disabled; its devices are revoked\n";
    return 0;
}

int revoke_device(int argc, char** argv) {
    std::string db;
    std::int64_t id = 0;
    po::options_description desc("revoke-device options");
    desc.add_options()("help,h", "show this help")("db", po::value(&db)->required(), "database file")(
        "id", po::value(&id)->required(), "device ID (the first column of devices)");
    po::variables_map vm;
    if (!parse(argc, argv, desc, vm, "revoke-device")) return 0;
    Store store(db);
    if (!store.revoke_device(id, now_ms())) throw std::runtime_error("no device " + std::to_string(id));
    std::cout << "device " << id << " revoked\n";
    return 0;
}

int approve(int argc, char** argv) {
    std::string db, code, user;
    po::options_description desc("approve options");
    desc.add_options()("help,h", "show this help")("db", po::value(&db)->required(), "database file")(
        "code", po::value(&code)->required(), "pairing code shown on the radio (XXXX-XXXX)")(
        "username", po::value(&user)->required(), "account the radio is paired with");
    po::variables_map vm;
    if (!parse(argc, argv, desc, vm, "approve")) return 0;
    crypto_init();
    Store store(db);
    auto acc = store.find_account(user);
    if (!acc) throw std::runtime_error("no account \"" + user + "\"");
    auto normalized = Pairing::normalize(code);
    if (!normalized) throw std::runtime_error("\"" + code + "\" is not a pairing code");
    switch (store.decide_code(*normalized, acc->id, true, now_ms())) {
    case CodeDecision::done:
        std::cout << "code " << Pairing::display(*normalized) << " approved for " << user << "\n";
        return 0;
    case CodeDecision::expired:
        throw std::runtime_error("code " + Pairing::display(*normalized) + " has expired");
    case CodeDecision::already_decided:
        throw std::runtime_error("code " + Pairing::display(*normalized) + " was already decided");
    default:
        throw std::runtime_error("no pending code " + Pairing::display(*normalized));
    }
}

int revoke(int argc, char** argv) {
    std::string db, user;
    po::options_description desc("revoke options");
    desc.add_options()("help,h", "show this help")("db", po::value(&db)->required(), "database file")(
        "username", po::value(&user)->required(), "account whose device tokens are revoked");
    po::variables_map vm;
    if (!parse(argc, argv, desc, vm, "revoke")) return 0;
    Store store(db);
    if (!store.find_account(user)) throw std::runtime_error("no account \"" + user + "\"");
    int n = store.revoke_account(user, now_ms());
    std::cout << n << " device token" << (n == 1 ? "" : "s") << " of " << user << " revoked\n";
    return 0;
}

int devices(int argc, char** argv) {
    std::string db;
    po::options_description desc("devices options");
    desc.add_options()("help,h", "show this help")("db", po::value(&db)->required(), "database file");
    po::variables_map vm;
    if (!parse(argc, argv, desc, vm, "devices")) return 0;
    Store store(db);
    std::printf("%-5s %-16s %-12s %-21s %-21s %s\n", "ID", "USERNAME", "CALLSIGN", "PAIRED", "LAST SEEN", "STATUS");
    for (const auto& d : store.devices())
        std::printf("%-5lld %-16s %-12s %-21s %-21s %s\n", static_cast<long long>(d.id), d.account.username.c_str(),
                    d.account.callsign.c_str(), when(d.created_at).c_str(), when(d.last_seen).c_str(),
                    d.revoked_at ? ("revoked " + when(d.revoked_at)).c_str() : "active");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string cmd = argv[1];
    try {
        if (cmd == "serve") return serve(argc - 1, argv + 1);
        if (cmd == "add-account") return add_account(argc - 1, argv + 1);
        if (cmd == "approve") return approve(argc - 1, argv + 1);
        if (cmd == "passwd") return passwd(argc - 1, argv + 1);
        if (cmd == "disable-account") return disable_account(argc - 1, argv + 1);
        if (cmd == "revoke-device") return revoke_device(argc - 1, argv + 1);
        if (cmd == "revoke") return revoke(argc - 1, argv + 1);
        if (cmd == "devices") return devices(argc - 1, argv + 1);
        std::fprintf(stderr, "orvane-dispatch: unknown command \"%s\"\n%s", cmd.c_str(), kUsage);
        return 2;
    } catch (const po::error& e) {
        std::fprintf(stderr, "orvane-dispatch %s: %s\n", cmd.c_str(), e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-dispatch %s: %s\n", cmd.c_str(), e.what());
        return 1;
    }
}
