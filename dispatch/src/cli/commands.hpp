// The service's commands: `serve` and the operator's account and device commands.
// Each takes its own arguments (argv[0] is the command's name), answers the exit
// status and throws boost::program_options::error for bad arguments (status 2)
// and std::exception for failures (status 1).
#pragma once
#include <span>

namespace orvane::dispatch::cli {

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* summary;
};

// Every command, in the order the usage lists them.
[[nodiscard]] std::span<const Command> commands();

int serve(int argc, char** argv);
int add_account(int argc, char** argv);
int passwd(int argc, char** argv);
int disable_account(int argc, char** argv);
int approve(int argc, char** argv);
int revoke(int argc, char** argv);
int revoke_device(int argc, char** argv);
int devices(int argc, char** argv);

} // namespace orvane::dispatch::cli
