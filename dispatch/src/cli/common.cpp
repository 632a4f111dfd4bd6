/*
 * Gives the commands one way to read options, take a password and print times. Failures leave as
 * exceptions, so a caller handles just the normal result and, for parse(), the help case.
 */
#include "common.hpp"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include <termios.h>
#include <unistd.h>

namespace orvane::dispatch::cli {

bool parse(int argc, char** argv, const po::options_description& desc, po::variables_map& vm, const char* name) {
    // The parser skips argv[0], the command's name. Storing does not yet check required options;
    // notify() below does that and fills the bound variables, so --help works without --db.
    po::store(po::command_line_parser(argc, argv).options(desc).run(), vm);
    if (vm.count("help")) {
        std::cout << "usage: orvane-dispatch " << name << " [options]\n" << desc;
        return false;
    }
    po::notify(vm);
    return true;
}

std::string read_password() {
    auto read_line = [] {
        std::string line;
        if (!std::getline(std::cin, line)) throw std::runtime_error("no password on standard input");
        // Input with CRLF line ends would otherwise leave a carriage return in the password.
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
        // Echo comes back before the failure check, so a closed input does not leave the terminal
        // silent.
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        std::fputs("\n", stderr);
        if (!ok) throw std::runtime_error("no password given");
        return line;
    };
    std::string first = ask("Password: ");
    if (ask("Again: ") != first) throw std::runtime_error("the passwords differ");
    return first;
}

Millis now_ms() { return SystemClock().now_ms(); }

std::string when(std::optional<Millis> ms) {
    if (!ms) return "-";
    // Whole seconds: 1999 ms becomes 1 and prints as 1970-01-01 00:00:01Z.
    std::time_t t = static_cast<std::time_t>(*ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
    return buf;
}

} // namespace orvane::dispatch::cli
