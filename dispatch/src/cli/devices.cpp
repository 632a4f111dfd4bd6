// Device and pairing commands: approve, revoke, revoke-device, devices.
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "commands.hpp"
#include "common.hpp"
#include "core/crypto.hpp"
#include "core/pairing.hpp"
#include "core/store.hpp"

namespace orvane::dispatch::cli {

// Resolves the username to an account, brings the typed code into its normalized form and has the
// store record the decision. Each outcome other than done throws, so a script sees status 0 just
// for an approval that was made.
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
    // Comes before the decision because decide_code() takes the account's ID, not its name.
    auto acc = store.find_account(user);
    if (!acc) throw std::runtime_error("no account \"" + user + "\"");
    // Text that cannot be a pairing code is refused here, before the store is asked to decide
    // anything. From here on the normalized form goes to the store, and Pairing::display() turns
    // it back into text for the messages.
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
    // Takes in each remaining result, so a value added to CodeDecision later would also be
    // reported as no pending code unless it gets its own case.
    default:
        throw std::runtime_error("no pending code " + Pairing::display(*normalized));
    }
}

// An account without tokens to revoke is not an error: it prints "0 device tokens of" the user and
// returns 0.
int revoke(int argc, char** argv) {
    std::string db, user;
    po::options_description desc("revoke options");
    desc.add_options()("help,h", "show this help")("db", po::value(&db)->required(), "database file")(
        "username", po::value(&user)->required(), "account whose device tokens are revoked");
    po::variables_map vm;
    if (!parse(argc, argv, desc, vm, "revoke")) return 0;
    Store store(db);
    // Without this lookup a mistyped username could look like an account that merely had nothing
    // to revoke.
    if (!store.find_account(user)) throw std::runtime_error("no account \"" + user + "\"");
    int n = store.revoke_account(user, now_ms());
    std::cout << n << " device token" << (n == 1 ? "" : "s") << " of " << user << " revoked\n";
    return 0;
}

// Revokes a single token, where revoke takes the whole account. The ID is the number that devices
// prints in its first column, and a false answer from the store becomes the error.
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

// Prints one row per device, revoked ones included, with the status column telling them apart.
int devices(int argc, char** argv) {
    std::string db;
    po::options_description desc("devices options");
    desc.add_options()("help,h", "show this help")("db", po::value(&db)->required(), "database file");
    po::variables_map vm;
    if (!parse(argc, argv, desc, vm, "devices")) return 0;
    Store store(db);
    // The widths must match those of the row format below. A time from when() has 20 characters
    // and fits its 21; a username longer than 16 is not cut but pushes the rest of its row to the
    // right.
    std::printf("%-5s %-16s %-12s %-21s %-21s %s\n", "ID", "USERNAME", "CALLSIGN", "PAIRED", "LAST SEEN", "STATUS");
    // The strings made by when() and the "revoked" text are temporaries that live until the printf
    // call ends, so their c_str() pointers are good for this call but must not be kept beyond it.
    for (const auto& d : store.devices())
        std::printf("%-5lld %-16s %-12s %-21s %-21s %s\n", static_cast<long long>(d.id), d.account.username.c_str(),
                    d.account.callsign.c_str(), when(d.created_at).c_str(), when(d.last_seen).c_str(),
                    d.revoked_at ? ("revoked " + when(d.revoked_at)).c_str() : "active");
    return 0;
}

} // namespace orvane::dispatch::cli
