// orvane-dispatch: the reference dispatch service and its operator commands.
// Picks the command and maps its outcome to the exit status; the commands live in cli/.
#include <cstdio>
#include <string>

#include <boost/program_options/errors.hpp>

#include "cli/commands.hpp"

namespace {

std::string usage() {
    std::string text = "usage: orvane-dispatch <command> [options]\n\ncommands:\n";
    for (const auto& c : orvane::dispatch::cli::commands()) {
        std::string name = c.name;
        // Pads the name to a 16-character column so the summaries line up; a longer name would be
        // cut.
        name.resize(16, ' ');
        text += "  " + name + c.summary + "\n";
    }
    return text + "\n"
                  "Passwords are read from the terminal (asked twice) or, when standard input is\n"
                  "not a terminal, from its first line; never from the command line.\n"
                  "\n"
                  "orvane-dispatch <command> --help shows the command's options.\n";
}

} // namespace

int main(int argc, char** argv) {
    // Help that was asked for goes to stdout with status 0; a missing command prints the same text
    // to stderr with status 2.
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::fputs(usage().c_str(), argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string cmd = argv[1];
    try {
        // The command receives the arguments from its own name on, so its argv[0] is that name. It
        // runs inside the try, so what it throws is turned into a status below.
        for (const auto& c : orvane::dispatch::cli::commands())
            if (cmd == c.name) return c.run(argc - 1, argv + 1);
        std::fprintf(stderr, "orvane-dispatch: unknown command \"%s\"\n%s", cmd.c_str(), usage().c_str());
        return 2;
    } catch (const boost::program_options::error& e) {
        // This type derives from std::exception, so its handler has to come first: bad options
        // give 2, other failures 1.
        std::fprintf(stderr, "orvane-dispatch %s: %s\n", cmd.c_str(), e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-dispatch %s: %s\n", cmd.c_str(), e.what());
        return 1;
    }
}
