// One radio per user on Windows (platform/instance.h): a named mutex in the
// session's namespace, owned by the running radio (the system releases it,
// abandoned, when the process ends however it ends); an auto-reset event a
// second start sets to have the first show itself; a manual-reset event the
// first sets when it is on its way out, so a start waits for the mutex instead.
#include "platform/instance.h"
#include "platform/windows/text.h"
#include "platform/threads.h"

#include <thread>

namespace orvane::platform {
namespace {

std::wstring object_name(std::string_view app_id, const wchar_t* what) {
    return L"Local\\" + win::wide(app_id) + L"." + what;
}

class MutexInstance final : public SingleInstance {
public:
    MutexInstance(HANDLE mutex, HANDLE show, HANDLE leaving) : mutex_(mutex), show_(show), leaving_(leaving) {
        ResetEvent(leaving_);
    }
    // On the thread that claimed it: a mutex is released by its owner.
    ~MutexInstance() override {
        stop_listening();
        ResetEvent(leaving_);
        ReleaseMutex(mutex_);
        for (HANDLE h : {mutex_, show_, leaving_}) CloseHandle(h);
    }

    void listen(std::function<void()> on_show) override {
        if (thread_.joinable()) return;
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!stop_) return;
        thread_ = start_named_thread("instance", [this, on_show = std::move(on_show)] {
            const HANDLE wait[2] = {stop_, show_};
            while (WaitForMultipleObjects(2, wait, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
                if (on_show) on_show();
        });
    }

    void stop_listening() override {
        if (thread_.joinable()) {
            SetEvent(stop_);
            thread_.join();
        }
        if (stop_) CloseHandle(stop_);
        stop_ = nullptr;
    }

    void set_leaving(bool leaving) override {
        if (leaving) SetEvent(leaving_);
        else ResetEvent(leaving_);
    }

private:
    HANDLE mutex_, show_, leaving_;
    HANDLE stop_ = nullptr;
    std::thread thread_;
};

} // namespace

InstanceClaim claim_single_instance(const std::filesystem::path&, std::string_view app_id, int wait_ms) {
    InstanceClaim claim;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, object_name(app_id, L"instance").c_str());
    HANDLE show = CreateEventW(nullptr, FALSE, FALSE, object_name(app_id, L"show").c_str());
    HANDLE leaving = CreateEventW(nullptr, TRUE, FALSE, object_name(app_id, L"leaving").c_str());
    if (!mutex || !show || !leaving) {
        claim.error = "the instance's objects cannot be made: " + win::system_error_text(GetLastError());
        for (HANDLE h : {mutex, show, leaving})
            if (h) CloseHandle(h);
        return claim;
    }
    DWORD got = WaitForSingleObject(mutex, 0);
    if (got == WAIT_TIMEOUT && WaitForSingleObject(leaving, 0) == WAIT_OBJECT_0) {
        claim.waited = true;
        got = WaitForSingleObject(mutex, static_cast<DWORD>(wait_ms));
        if (got == WAIT_TIMEOUT) claim.outcome = InstanceClaim::Outcome::OtherStayed;
    } else if (got == WAIT_TIMEOUT) {
        SetEvent(show);
        claim.outcome = InstanceClaim::Outcome::OtherShown;
    }
    // WAIT_ABANDONED: the last holder ended without letting go; the mutex is ours all the same.
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) {
        claim.outcome = InstanceClaim::Outcome::Ours;
        claim.instance = std::make_unique<MutexInstance>(mutex, show, leaving);
        return claim;
    }
    if (got == WAIT_FAILED) claim.error = "the instance cannot be claimed: " + win::system_error_text(GetLastError());
    for (HANDLE h : {mutex, show, leaving}) CloseHandle(h);
    return claim;
}

} // namespace orvane::platform
