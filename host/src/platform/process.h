#pragma once
// The process as the system sees it: who runs it, the signals by which a
// session ends its programs, its own command line, and the programs it starts.
// Implemented per platform.
#include "result.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvane::platform {

// Whether the program runs as the superuser (POSIX: effective user 0; never on Windows).
bool running_as_root();

// Whether the user's session has a message bus (POSIX: D-Bus's session bus,
// named in the environment or found in the runtime directory; never on Windows).
bool session_bus_present();

// Without a session bus, tells every library in the process that there is
// none, so none starts one of its own: libdbus would fork this whole process
// to run dbus-launch (a fork of a many-threaded program can hang before it
// gets to exec) and leave a bus behind that outlives it. Call it first, before
// any thread starts: it changes the environment.
void keep_from_starting_session_bus();

// Starts catching the signals that ask a program to quit (POSIX: SIGTERM,
// SIGINT, SIGHUP), from the very start, so one during start-up waits instead
// of ending the program unsaved. Answers a descriptor that becomes readable
// once one arrives, or -1 when there is none to watch (Windows announces a
// session's end as a window message; see session_end.h). A second quit
// signal, or any after quitting began (note_quitting), ends the process at
// once, by that signal, whenever it comes: before the event loop runs, during
// a slow teardown, at any point.
int catch_quit_signals();

// Takes the waiting notice (the event loop reads it to start quitting).
void take_quit_signal();

// Quitting has begun (the tray's Quit, a command, the first signal): the next
// quit signal ends the process at once. Safe from any thread.
void note_quitting();

// The program's arguments after its name, as UTF-8 (Windows: from the wide
// command line, so no character is lost to the ANSI code page).
std::vector<std::string> command_line_utf8(int argc, char** argv);

// Asks the system to start the program again after an installer or an update
// of the system closed it (Windows: Restart Manager, RegisterApplicationRestart;
// not after a crash or a hang). Elsewhere nothing to do.
Error register_for_restart();

// A program this one started, until it is released.
class StartedProgram {
public:
    virtual ~StartedProgram() = default;
    // Whether it has ended, waiting at most `timeout_ms` for that.
    virtual bool ended(int timeout_ms) = 0;
};

// Starts `program` with `arguments` in `working_dir`, with this process's
// environment, default signal handling and nothing of ours that is not meant
// to be inherited. Answers it, or why it did not start.
Result<std::unique_ptr<StartedProgram>> start_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::filesystem::path& working_dir);

} // namespace orvane::platform
