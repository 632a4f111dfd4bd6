// What the commands share: option parsing, the password prompt, times for listings.
#pragma once
#include <optional>
#include <string>

#include <boost/program_options.hpp>

#include "core/clock.hpp"

namespace orvane::dispatch::cli {

namespace po = boost::program_options;

// Parses the options; answers false when --help was shown.
bool parse(int argc, char** argv, const po::options_description& desc, po::variables_map& vm, const char* name);

// A prompt without echo (asked twice) on a terminal, else the first line of standard
// input; never the command line, which every user of the machine can read.
[[nodiscard]] std::string read_password();

[[nodiscard]] Millis now_ms();
// "2026-12-15 22:13:06Z", or "-".
[[nodiscard]] std::string when(std::optional<Millis> ms);

} // namespace orvane::dispatch::cli
