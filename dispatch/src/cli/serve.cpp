// `serve`: the service itself, until SIGINT or SIGTERM.
#include <cstdio>
#include <string>

#include <sys/resource.h>

#include <boost/asio/ip/address.hpp>

#include "commands.hpp"
#include "common.hpp"
#include "server/server.hpp"

namespace orvane::dispatch::cli {

namespace {
bool is_loopback(const std::string& address) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

} // namespace

// Turns the command line into a ServerOptions, refuses an exposed demo, raises the descriptor
// limit, then builds, starts and runs the server. The order matters: the refusal and the new limit
// both have to come before the server exists.
int serve(int argc, char** argv) {
    ServerOptions o;
    // These are parsed into plain strings first and copied to the options afterwards, so that an
    // omitted one can leave its field untouched.
    std::string db, channels, updates, clip, public_origin;
    po::options_description desc("serve options");
    // Three kinds of flag are mixed here. Options with a value write to their variable during
    // notify; bool_switch ones write true or false the same way; no-cad, no-scan and no-dual are
    // bound to nothing and are looked up by count() after parsing. A bool_switch has a default, so
    // count() would give 1 for it even when it was not passed.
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
        "no-dual", "offer no second radio: a radio's hello gets no welcome, radio B's messages are ignored")(
        "public-origin", po::value(&public_origin), "origin written into download URLs")(
        "cors-origin", po::value(&o.cors_origins), "extra origin allowed to read /api/me with cookies")(
        "threads", po::value(&o.threads)->default_value(1), "I/O threads")(
        "allow-public-demo", po::bool_switch(&o.demo_public), "let --demo listen on an address other than loopback")(
        "workers", po::value(&o.workers)->default_value(2),
        "threads for database and file work")("sign-in-workers", po::value(&o.sign_in_workers)->default_value(1),
                                              "threads that hash passwords (64 MiB each), apart from all other work")(
        "trusted-proxy", po::value(&o.trusted_proxies),
        "address of a reverse proxy whose X-Forwarded-For names the client (repeatable)")(
        "max-connections", po::value(&o.max_connections)->default_value(10000), "open connections in all")(
        "max-connections-per-address", po::value(&o.max_connections_per_address)->default_value(128),
        "open connections per client address")("sign-in-burst",
                                               po::value(&o.sign_in.per_address.burst)->default_value(20),
                                               "sign-in attempts per client address before 429 (then one per 3 s)")(
        "pair-start-burst", po::value(&o.pair_start_per_address.burst)->default_value(30),
        "pairing starts per client address before 429 (then one per 2 s)")(
        "pair-poll-burst", po::value(&o.pair_poll_per_address.burst)->default_value(20),
        "pairing polls per client address before 429 (then two a second)");
    po::variables_map vm;
    if (!parse(argc, argv, desc, vm, "serve")) return 0;
    o.db = db;
    // An empty text counts as not given, so --channels "" also keeps the built-in plan.
    if (!channels.empty()) o.channels = channels;
    if (!updates.empty()) o.updates = updates;
    if (!clip.empty()) o.bot_clip = clip;
    if (!public_origin.empty()) o.public_origin = public_origin;
    // The flags switch features off while the fields say they are on: with --no-cad the count is 1
    // and cad becomes false.
    o.cad = !vm.count("no-cad");
    o.scan = !vm.count("no-scan");
    o.dual = !vm.count("no-dual");
    // A thread count below 1, such as 0, is raised to 1 instead of being refused.
    if (o.threads < 1) o.threads = 1;
    if (o.demo && !o.demo_public && !is_loopback(o.listen))
        throw po::error("--demo approves every radio for a known password: it listens on loopback only "
                        "(pass --allow-public-demo to override)");

    // One descriptor per radio: take every descriptor the system allows.
    if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges: soft 1024 and
        // hard 4096 gives 4096. The result of setrlimit is not checked, so if it fails the service
        // goes on with the old limit.
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    Server server(o);
    server.start();
    std::printf("orvane-dispatch listening on %s\n", server.origin().c_str());
    // Output to a pipe or file is block-buffered, so without the flush a program waiting for this
    // line would not see it while run() is serving.
    std::fflush(stdout);
    server.run(/*handle_signals=*/true);
    log_line("[main] stopped");
    return 0;
}

} // namespace orvane::dispatch::cli
