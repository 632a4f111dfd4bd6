#pragma once
// The process as the system sees it: who runs it, and the signals by which a
// session ends its programs. Implemented per platform.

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
// session's end as a window message; see session_end.h).
int catch_quit_signals();

// Takes the waiting notice; from then on a second signal ends the program at
// once, should quitting hang.
void take_quit_signal();

} // namespace orvane::platform
