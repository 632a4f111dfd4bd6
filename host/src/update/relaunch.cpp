/*
 * Watches a freshly started new version and puts the previous one back if it ends too early. The
 * signal is the previous program's file: once it is gone, the new version has started. The loop
 * ends on that signal, on the program's end or at the deadline, and only the program's end leads
 * to a rollback.
 */
#include "update/relaunch.h"

#include "platform/program_file.h"
#include "update/install.h"

#include <chrono>
#include <ostream>
#include <system_error>

namespace orvane::update {

RelaunchEnd watch_relaunched(RelaunchWatch& w, int timeout_ms, std::ostream& err) {
    const auto previous = platform::previous_program_path(w.file);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::error_code ec;
    for (;;) {
        if (!std::filesystem::exists(previous, ec)) return RelaunchEnd::Started;
        if (w.program->ended(100)) break;
        // Tested last, so even a timeout of 0 looks at the file and the program once.
        if (std::chrono::steady_clock::now() >= deadline) return RelaunchEnd::Undecided;
    }
    // It ended; whether it had said so first decides.
    if (!std::filesystem::exists(previous, ec)) return RelaunchEnd::Started;
    err << "[update] version " << w.version << " ended before it had started";
    if (auto failed = platform::restore_previous_program(w.file)) {
        err << "; " << *failed << '\n';
        return RelaunchEnd::RolledBack;
    }
    err << "; the previous version is back\n";
    // Noted before the previous program starts, so that it can find the note; a failure here is
    // reported but does not stop the restart.
    if (auto failed = remember_refused_version(w.memory, w.version))
        err << "[update] version " << w.version << " cannot be noted as refused: " << *failed << '\n';
    auto again = platform::start_program(w.file, w.arguments, w.working_dir);
    if (!again) err << "[update] the previous version could not be started again: " << again.error << '\n';
    return RelaunchEnd::RolledBack;
}

} // namespace orvane::update
