/*
 * Holds the table that ties each command's name to its function and summary. A new command needs a
 * row here, a declaration in commands.hpp and a larger array size; a ninth row in an array of 8
 * does not compile.
 */
#include "commands.hpp"

#include <array>

namespace orvane::dispatch::cli {

std::span<const Command> commands() {
    // Static, because the returned span refers to this array and would dangle if it were a local.
    static constexpr std::array<Command, 8> all = {{
        {"serve", serve, "run the service (HTTP and WebSocket on one port)"},
        {"add-account", add_account, "create an account that can approve radios"},
        {"passwd", passwd, "change an account's password"},
        {"disable-account", disable_account, "stop an account from signing in and revoke its devices"},
        {"approve", approve, "approve a pending pairing code for an account"},
        {"revoke", revoke, "revoke every device token of an account"},
        {"revoke-device", revoke_device, "revoke one device token (ID from devices)"},
        {"devices", devices, "list paired devices"},
    }};
    return all;
}

} // namespace orvane::dispatch::cli
