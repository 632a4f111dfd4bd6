// The X11 input thread's failure path: without a usable X server it writes
// its install-failure line and ends, like a hook that cannot be installed;
// the engine keeps answering commands.
#include "platform/ptt_hook.h"
#include "ptt/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

namespace {

using namespace orvane;

TEST(X11InputThread, WithoutADisplayWritesTheInstallFailureLineAndEnds) {
    // A display nobody serves (the socket name is not a number).
    ::setenv("DISPLAY", ":orvane-none", 1);
    ptt::Engine engine;
    engine.open();
    const auto hook = platform::create_input_hook();
    ASSERT_NE(hook, nullptr);
    testing::internal::CaptureStderr();
    auto done = std::async(std::launch::async, [&] { hook->run(engine); });
    const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(err, "[ptt] XInput2 install failed: cannot open the X display\n");
    hook->stop(); // after the thread ended: harmless
    EXPECT_FALSE(engine.set_ptt_binding({ptt::InputKind::Mouse, 1}).has_value());
}

} // namespace
