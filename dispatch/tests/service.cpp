/*
 * Makes throwaway folders, shuts the in-process service down and takes a device through pairing
 * for the tests. The server has to be stopped before the join, because its thread stays in run()
 * until then.
 */
#include "service.hpp"

#include <cstdlib>

namespace orvane::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-dispatch-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so the template must be writable and is copied
    // to path_ only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

LiveService::~LiveService() {
    server->stop();
    thread.join();
}

std::string LiveService::device_token(const std::string& username, const std::string& callsign) {
    auto& st = server->state();
    auto acc = st.store().find_account(username);
    if (!acc) acc = st.store().add_account(username, "secret-" + username, callsign, clock.now_ms());
    auto started = st.pairing().start();
    EXPECT_EQ(st.pairing().decide(started.code, *acc, true), dispatch::CodeDecision::done);
    auto answer = st.pairing().poll(started.code);
    EXPECT_EQ(answer.kind, dispatch::PollAnswer::claimed);
    return answer.token;
}

std::string dispatch_binary() {
    if (const char* env = std::getenv("ORVANE_DISPATCH_BIN"); env && *env) return env;
    return ORVANE_DISPATCH_BIN_DEFAULT;
}

} // namespace orvane::testing
