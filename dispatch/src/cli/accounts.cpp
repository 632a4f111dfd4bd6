// Account commands: add-account, passwd, disable-account.
#include <iostream>
#include <stdexcept>
#include <string>

#include "commands.hpp"
#include "common.hpp"
#include "core/crypto.hpp"
#include "core/store.hpp"

namespace orvane::dispatch::cli {

// The options are checked before the database is opened, so --help or a missing option never
// reaches it. The password is read once the store is open, so an exception from opening it comes
// before the operator has typed anything.
int add_account(int argc, char** argv) {
    std::string db, user, pass, callsign;
    po::options_description desc("add-account options");
    desc.add_options()("help,h", "show this help")("db", po::value(&db)->required(), "database file")(
        "username", po::value(&user)->required(), "sign-in name")("callsign", po::value(&callsign)->required(),
                                                                  "call sign shown to other units");
    po::variables_map vm;
    // A false answer means the help text was printed, which counts as success, hence status 0.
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
    // Looked up before the prompt, so a mistyped name fails at once instead of after the password
    // has been typed twice.
    if (!store.find_account(user)) throw std::runtime_error("no account \"" + user + "\"");
    // The prompt can wait for a long time after the lookup above, so the result of the change is
    // checked as well, and a false one is reported as a missing account.
    if (!store.set_password(user, read_password(), now_ms())) throw std::runtime_error("no account \"" + user + "\"");
    std::cout << "password of " << user << " changed; its browser sessions are signed out\n";
    return 0;
}

// Reads no password and so skips the crypto_init() call that the other two commands make. There is
// no separate lookup: a false answer from the store is what reports an unknown username.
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

} // namespace orvane::dispatch::cli
