// Quit signals on POSIX, each case in a child process of its own with nothing
// but the handlers installed (as at the very start of main, before any event
// loop): the first signal asks to quit (the notice becomes readable) and the
// process lives on; a second, or one after quitting began elsewhere (the
// tray's Quit), ends the process at once, by that signal.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace orvane::platform;

enum class Step { Sigterm, Sigint, Sighup, NoteQuitting };

// How the child ended: by a signal, or alive at the end with the notice
// waiting (exit 0) or not (exit 1).
struct Ending {
    int signal = 0;
    int status = -1;
};

Ending run_child(const std::vector<Step>& steps) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = catch_quit_signals();
        if (fd < 0) ::_exit(90);
        for (Step s : steps) {
            if (s == Step::NoteQuitting) note_quitting();
            else ::raise(s == Step::Sigterm ? SIGTERM : s == Step::Sigint ? SIGINT : SIGHUP);
        }
        pollfd p{fd, POLLIN, 0};
        ::_exit(::poll(&p, 1, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Ending e;
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
    return e;
}

TEST(QuitSignals, TheFirstAsksToQuitAndAnyLaterOneEndsTheProcessAtOnce) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int signal; // 0: alive at the end
        int status; // when alive: 0 the notice waits, 1 it does not
    };
    const Case cases[] = {
        {"nothing", {}, 0, 1},
        {"one SIGTERM: a quit is asked", {Step::Sigterm}, 0, 0},
        {"one SIGINT", {Step::Sigint}, 0, 0},
        {"two SIGTERM before any event loop", {Step::Sigterm, Step::Sigterm}, SIGTERM, -1},
        {"SIGTERM then SIGINT: ended by the second", {Step::Sigterm, Step::Sigint}, SIGINT, -1},
        {"SIGHUP then SIGTERM", {Step::Sighup, Step::Sigterm}, SIGTERM, -1},
        {"quitting began (tray), then one SIGTERM", {Step::NoteQuitting, Step::Sigterm}, SIGTERM, -1},
        {"quitting noted twice is still one", {Step::NoteQuitting, Step::NoteQuitting}, 0, 1},
        {"a signal, then the quit it asked for, then another",
         {Step::Sigterm, Step::NoteQuitting, Step::Sigint},
         SIGINT,
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ending e = run_child(c.steps);
        EXPECT_EQ(e.signal, c.signal);
        if (c.signal == 0) {
            EXPECT_EQ(e.status, c.status);
        }
    }
}

} // namespace
