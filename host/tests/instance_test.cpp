// One radio per user: a second claim asks the first to show itself; a claim
// while the first is leaving waits for it to go (and gives up at the limit);
// once it has gone the next claim is the radio. The same cases run on Linux
// (a lock file and a FIFO) and under Wine (a named mutex and events).
#include "platform/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace orvane::platform;
using namespace std::chrono_literals;
using Outcome = InstanceClaim::Outcome;

// A folder and a name of their own for each test, so runs side by side never meet.
struct Place {
    std::filesystem::path folder;
    std::string app_id;
};
Place fresh_place() {
    static std::atomic<int> n{0};
    const auto stamp = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string id = "net.orvane.instance-test." + stamp + "." + std::to_string(n++);
    auto folder = std::filesystem::temp_directory_path() / id;
    std::filesystem::create_directories(folder);
    return {folder, id};
}

bool within(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(SingleInstance, ASecondStartShowsTheFirstAndTheLastToGoLetsTheNextIn) {
    const Place place = fresh_place();
    auto first = claim_single_instance(place.folder, place.app_id, 2000);
    ASSERT_EQ(first.outcome, Outcome::Ours) << first.error;
    ASSERT_NE(first.instance, nullptr);
    EXPECT_FALSE(first.waited);
    std::atomic<int> shown{0};
    first.instance->listen([&] { ++shown; });

    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        // From another thread, as another process would: a Windows mutex is
        // the holding thread's own, and would let that thread in again.
        auto second = std::async(std::launch::async, [&] {
                          return claim_single_instance(place.folder, place.app_id, 2000);
                      }).get();
        EXPECT_EQ(second.outcome, Outcome::OtherShown) << second.error;
        EXPECT_EQ(second.instance, nullptr);
        EXPECT_TRUE(within([&] { return shown.load() == i; }, 5000ms)) << "the first was asked " << shown << " times";
    }
    first.instance->stop_listening();

    first.instance.reset();
    auto next = claim_single_instance(place.folder, place.app_id, 2000);
    EXPECT_EQ(next.outcome, Outcome::Ours) << next.error;
    EXPECT_FALSE(next.waited);
}

TEST(SingleInstance, AStartWhileTheRadioIsLeavingWaitsForItToGo) {
    const Place place = fresh_place();
    auto first = claim_single_instance(place.folder, place.app_id, 2000);
    ASSERT_EQ(first.outcome, Outcome::Ours) << first.error;
    std::atomic<int> shown{0};
    first.instance->listen([&] { ++shown; });
    first.instance->set_leaving(true);

    const auto asked = std::chrono::steady_clock::now();
    // Claimed and let go on one thread: a Windows mutex belongs to the thread that holds it.
    auto second = std::async(std::launch::async, [&] {
        auto claim = claim_single_instance(place.folder, place.app_id, 10000);
        const auto took = std::chrono::steady_clock::now() - asked;
        const bool ours = claim.outcome == Outcome::Ours && claim.instance != nullptr;
        return std::make_tuple(ours, claim.waited, took, claim.error);
    });
    std::this_thread::sleep_for(400ms);
    first.instance.reset(); // the old radio has let go of everything
    const auto [ours, waited, took, error] = second.get();
    EXPECT_TRUE(ours) << error;
    EXPECT_TRUE(waited);
    EXPECT_GE(took, 350ms) << "it did not wait for the leaving radio";
    EXPECT_EQ(shown, 0) << "a leaving radio is not asked to show itself";
}

TEST(SingleInstance, ALeavingRadioThatStaysIsGivenUpOnAndOneThatStaysAfterAllIsShown) {
    const Place place = fresh_place();
    auto first = claim_single_instance(place.folder, place.app_id, 2000);
    ASSERT_EQ(first.outcome, Outcome::Ours) << first.error;
    std::atomic<int> shown{0};
    first.instance->listen([&] { ++shown; });
    first.instance->set_leaving(true);
    auto stayed =
        std::async(std::launch::async, [&] { return claim_single_instance(place.folder, place.app_id, 300); });
    const auto late = stayed.get();
    EXPECT_EQ(late.outcome, Outcome::OtherStayed);
    EXPECT_TRUE(late.waited);

    // A relaunch that could not start: the radio stays, and is the one to show.
    first.instance->set_leaving(false);
    auto again = std::async(std::launch::async, [&] { return claim_single_instance(place.folder, place.app_id, 300); });
    EXPECT_EQ(again.get().outcome, Outcome::OtherShown);
    EXPECT_TRUE(within([&] { return shown.load() == 1; }, 5000ms));
}

} // namespace
