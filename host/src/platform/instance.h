#pragma once
// One radio per user: a second start shows the first and ends; a start while
// the running one is quitting (a relaunch, a quick Quit and start) waits for it
// to let go of the accelerator, the input hooks and the web profile first.
// Implemented per platform.
#include "result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace orvane::platform {

class SingleInstance {
public:
    virtual ~SingleInstance() = default; // lets go: the next start is the one
    // From now on a second start makes `on_show` run, on a thread of the
    // instance's own ("instance"), until stop_listening or the end.
    virtual void listen(std::function<void()> on_show) = 0;
    // Joins that thread; `on_show` is not called after it returns.
    virtual void stop_listening() = 0;
    // This radio is (true) or, after all, is not (false) on its way out: a
    // start while it is waits for it to go.
    virtual void set_leaving(bool leaving) = 0;
};

struct InstanceClaim {
    enum class Outcome {
        Ours,        // this is the radio; `instance` holds it
        OtherShown,  // another radio runs and was asked to show itself
        OtherStayed, // the radio that was quitting did not go within the wait
        Failed,      // the claim could not be made (`error`); run without one
    };
    Outcome outcome = Outcome::Failed;
    std::unique_ptr<SingleInstance> instance;
    std::string error;
    bool waited = false; // another radio was quitting, and this one waited for it
};

// `folder`: the user's folder of this program (the lock lives there on
// POSIX); `app_id` names the system's objects on Windows. `wait_ms`: how long
// to wait for a radio that is quitting.
InstanceClaim claim_single_instance(const std::filesystem::path& folder, std::string_view app_id, int wait_ms);

} // namespace orvane::platform
