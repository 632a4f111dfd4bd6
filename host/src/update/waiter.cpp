/*
 * Holds the waiter's order of steps and the command line that starts it. run_update_waiter()
 * reaches the system only through WaiterSteps, and each path after the radio's exit ends with one
 * attempt to start the radio, now or at the next sign-in. waiter_command_line() and
 * parse_waiter_command_line() are two halves of one format and share field(), so a new text option
 * goes into both field() and kOptions.
 */
#include "update/waiter.h"

#include <charconv>

namespace orvane::update {

// The verdict starts as Failed, so a radio that never quits leaves radio_quit false and a failed
// result. Nothing is started in that case, because the old radio is still running.
WaiterResult run_update_waiter(const WaiterPlan& plan, platform::WaiterSteps& steps) {
    WaiterResult result;
    steps.log("waiting for the radio to quit before installing version " + plan.version);
    if (!steps.wait_for_radio_exit(plan.radio_exit_timeout_ms)) {
        // Installing under a running radio is what this waiter is for avoiding.
        steps.log("the radio did not quit; version " + plan.version + " is not installed");
        steps.release_package();
        result.verdict.message = "the radio did not quit";
        return result;
    }
    result.radio_quit = true;
    if (!steps.wait_until_program_unused(plan.unused_timeout_ms))
        steps.log("the radio's files are still in use; installing all the same");
    // Only TryLater repeats. With the default plan that is at most 10 runs and 9 pauses of 30
    // seconds, 270 seconds of waiting besides the runs themselves.
    for (int attempt = 1;; ++attempt) {
        const auto run = steps.run_installer(plan.installer_arguments);
        result.verdict = run.started ? read_installer_exit(run.exited, run.exit_code, plan.version)
                                     : InstallerVerdict{InstallerOutcome::Failed,
                                                        "the installer could not be started: " + run.error};
        steps.log(result.verdict.message);
        if (result.verdict.outcome != InstallerOutcome::TryLater || attempt >= plan.attempts) break;
        steps.pause(plan.pause_ms);
    }
    // Comes after the last try, since each run still needs the package, and before any start of
    // the radio.
    steps.release_package();
    Error started;
    switch (result.verdict.outcome) {
    case InstallerOutcome::Installed:
        started = steps.start_program();
        break;
    case InstallerOutcome::RestartPending:
    case InstallerOutcome::Restarting:
        started = steps.start_program_at_next_sign_in();
        // An Error holds a message only on failure, so an empty one means the start was arranged.
        if (!started) steps.log("the radio starts when you next sign in");
        break;
    case InstallerOutcome::Cancelled:
    case InstallerOutcome::Failed:
        // Noted before the radio starts, so that its next check already finds the version refused.
        // Failing to write the note does not stop the start.
        if (auto err = remember_refused_version(plan.memory, plan.version))
            steps.log("version " + plan.version + " cannot be noted as refused: " + *err);
        started = steps.start_program();
        break;
    case InstallerOutcome::TryLater:
        // Still busy after every try: the radio offers it again at its next start.
        started = steps.start_program();
        break;
    }
    if (started) steps.log("the radio could not be started: " + *started);
    return result;
}

namespace {

constexpr const char* kOptions[] = {"--radio-process", "--package-handle", "--package", "--version", "--install-mode",
                                    "--program",       "--working-dir",    "--memory",  "--log"};

// Maps an option to its text member. Null means a numeric option, which the callers handle
// themselves, or an unknown one.
std::string* field(WaiterArgs& a, std::string_view option) {
    if (option == "--package") return &a.package;
    if (option == "--version") return &a.version;
    if (option == "--install-mode") return &a.install_mode;
    if (option == "--program") return &a.program;
    if (option == "--working-dir") return &a.working_dir;
    if (option == "--memory") return &a.memory;
    if (option == "--log") return &a.log;
    return nullptr;
}

} // namespace

std::vector<std::string> waiter_command_line(const WaiterArgs& a) {
    std::vector<std::string> out = {"--radio-process", std::to_string(a.radio_process), "--package-handle",
                                    std::to_string(a.package_handle)};
    // field() returns a mutable pointer, so it is given a copy instead of the const argument.
    WaiterArgs copy = a;
    for (const char* option : kOptions) {
        // The two handle options give null here and are skipped; they were written above as
        // numbers.
        if (std::string* value = field(copy, option)) {
            out.emplace_back(option);
            out.push_back(*value);
        }
    }
    out.emplace_back("--");
    out.insert(out.end(), a.program_arguments.begin(), a.program_arguments.end());
    return out;
}

Result<WaiterArgs> parse_waiter_command_line(const std::vector<std::string>& args) {
    WaiterArgs a;
    bool have_process = false, have_handle = false;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--") {
            ++i;
            break;
        }
        // Whatever follows an option is its value, even "--" or another option's name. An option
        // given twice keeps the last value.
        if (i + 1 >= args.size()) return Result<WaiterArgs>::fail(option + " needs a value");
        const std::string& value = args[++i];
        if (option == "--radio-process" || option == "--package-handle") {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole value must be a number: "12x" stops before the x and is refused, as are
            // overflow and 0.
            if (ec != std::errc{} || end != value.data() + value.size() || n == 0)
                return Result<WaiterArgs>::fail(option + " is not a handle: " + value);
            (option == "--radio-process" ? a.radio_process : a.package_handle) = n;
            (option == "--radio-process" ? have_process : have_handle) = true;
        } else if (std::string* f = field(a, option)) {
            *f = value;
        } else {
            return Result<WaiterArgs>::fail("unknown option " + option);
        }
    }
    // i is just past "--", or at the end when there was none, which leaves the list empty.
    a.program_arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
    // The install mode, working folder, memory and log may be empty; these five may not.
    if (!have_process || !have_handle || a.package.empty() || a.version.empty() || a.program.empty())
        return Result<WaiterArgs>::fail("the radio process, the package, its version and the program are needed");
    return Result<WaiterArgs>{std::move(a), {}};
}

} // namespace orvane::update
