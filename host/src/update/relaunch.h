#pragma once
// After a per-user install replaced its own file and started the new program,
// the old process (once it has let go of everything) watches the start: the
// new program discards the previous file when it has started, which is its
// word that it runs; if it ends before that, the previous program goes back in
// place, the version is not installed again by itself, and the previous
// program starts again.
#include "platform/process.h"

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace orvane::update {

struct RelaunchWatch {
    std::unique_ptr<platform::StartedProgram> program;
    std::filesystem::path file; // the program file that was replaced
    std::vector<std::string> arguments;
    std::filesystem::path working_dir;
    std::string version;
    std::filesystem::path memory; // refused versions (update/install.h)
};

enum class RelaunchEnd {
    Started,    // the new program said so
    RolledBack, // it ended first; the previous program is back (and started again)
    Undecided,  // neither within the time: the previous file stays until the new program gets there
};

// Writes what happened to `err` ("[update] …" lines).
RelaunchEnd watch_relaunched(RelaunchWatch& watch, int timeout_ms, std::ostream& err);

} // namespace orvane::update
