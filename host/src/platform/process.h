#pragma once
// The process as the system sees it: who runs it, and the signals by which a
// session ends its programs. Implemented per platform.

namespace orvane::platform {

// Whether the program runs as the superuser (POSIX: effective user 0; never on Windows).
bool running_as_root();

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
