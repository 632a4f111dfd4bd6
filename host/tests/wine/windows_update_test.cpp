// Windows updates under Wine: the verified package held so nothing can change
// it, and the hand-over from the radio to the waiter to the installer to the
// program, in that order, with the host's own code between fake ends
// (update_fakes.cpp): the radio quits before the installer runs, the package
// is held and whole when the installer reads it, 1618 is tried again, and the
// program starts once (now, or at the next sign-in after 3010).
#include "platform/installer.h"
#include "platform/process.h"
#include "platform/windows/text.h"
#include "update/install.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orvane;
using namespace std::chrono_literals;

namespace {

// A file that is missing or cannot be opened reads as an empty string, not an error. The hand-over
// test relies on this when it polls logs that may not exist yet.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // The logs are read in binary, so a Windows line ending leaves its carriage return on the
        // line. Without this step no whole-line comparison would match.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

fs::path beside_this_program(const wchar_t* name) {
    wchar_t buf[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(buf).parent_path() / name;
}

// The name is fixed, so each case that asks for "handover" gets the same path, cleared of the
// previous case's logs. Errors while clearing are ignored, but a failure to create the directory
// throws.
fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("orvane-update-" + name);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

std::wstring run_once_value(const std::wstring& name) {
    wchar_t buf[2048] = {};
    // The size is in bytes, not characters, as RegGetValueW expects. A value that is missing, of
    // another type or too long for the buffer comes back as an empty string, which the caller
    // takes as no entry.
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", name.c_str(),
                     RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return {};
    return buf;
}

} // namespace

TEST(WindowsUpdate, TheStagedPackageCannotBeChangedAndGoesWhenNotHandedOver) {
    const fs::path dir = fresh_dir("staged");
    const std::string bytes = "verified MSI";
    auto staged = platform::stage_update_package({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                                 dir, update::installer_file_name);
    ASSERT_TRUE(bool(staged)) << staged.error;
    const fs::path file = (*staged)->file();
    EXPECT_EQ(file.filename(), "orvane-radio-update.msi");
    // The package lies one folder down, in a directory of its own whose name starts with the
    // prefix checked next, so it takes two steps up to reach the directory passed in.
    EXPECT_EQ(file.parent_path().parent_path(), dir);
    EXPECT_TRUE(file.parent_path().filename().wstring().starts_with(L"orvane-radio-update-"));
    EXPECT_EQ(read(file), bytes) << "readable, as the installer reads it";
    // This open shares reading, writing and deleting, so a sharing violation can only come from
    // how the package is already held, and not from what is asked for here.
    HANDLE w = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "opened for writing while held";
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    EXPECT_FALSE(DeleteFileW(file.c_str())) << "deleted while held";
    // Dropping the package without handing it over must remove both file and folder. The path was
    // copied out earlier, so it can still be checked afterwards.
    staged->reset();
    EXPECT_FALSE(fs::exists(file.parent_path())) << "a package nobody took is removed with its folder";
    fs::remove_all(dir);
}

TEST(WindowsUpdate, TheRadioQuitsTheInstallerRunsAndTheProgramStartsOnceInThatOrder) {
    const fs::path fakes = beside_this_program(L"update_fakes.exe");
    ASSERT_TRUE(fs::exists(fakes)) << fakes;
    struct Case {
        const char* name;
        // Comma-separated exit codes for the fake installer, one for each run: "1618,0" means a
        // first run ending in 1618 and a second in 0, hence two installer runs.
        const char* codes;
        int installer_runs;
        bool started_now;
        bool at_sign_in;
        bool refused;
    };
    const Case cases[] = {
        {"installed", "0", 1, true, false, false},
        {"another install first (1618), then installed", "1618,0", 2, true, false, false},
        {"installed with a restart pending (3010): not started now", "3010", 1, false, true, false},
        {"cancelled (1602): the old program again, the version remembered", "1602", 1, true, false, true},
    };
    const std::wstring run_once_name = L"Orvane Radio (Wine test)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir("handover");
        const fs::path log = dir / "fakes.log";
        // A child process receives its environment when it is created, so these must be set before
        // the radio starts.
        SetEnvironmentVariableW(L"FAKE_LOG", log.c_str());
        SetEnvironmentVariableW(L"FAKE_DIR", dir.c_str());
        SetEnvironmentVariableW(L"FAKE_INSTALLER", fakes.c_str());
        SetEnvironmentVariableW(L"FAKE_CODES", platform::win::wide(c.codes).c_str());
        // RunOnce belongs to the user and outlives the test, so an entry left by an earlier run
        // would look like one made by this case.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                           run_once_name.c_str());

        auto radio = platform::start_program(fakes, {"radio"}, dir);
        ASSERT_TRUE(bool(radio)) << radio.error;
        EXPECT_TRUE((*radio)->ended(20000));
        // The waiter ends after the program's start (or the note for the next sign-in).
        std::vector<std::string> got;
        // Only the radio can be waited for through its handle; what follows it is seen through the
        // logs. The loop sleeps at most 300 times 50 ms, about 15 s, and a timeout then shows up
        // in the checks below.
        for (int i = 0; i < 300; ++i) {
            got = lines(read(log));
            const std::string waiter_log = read(dir / "update.log");
            // With 3010 no program line is expected in the fakes' log, so the end has to be read
            // from the waiter's own log.
            const bool done = c.started_now
                                  ? (!got.empty() && got.back().starts_with("program started"))
                                  : waiter_log.find("the radio starts when you next sign in") != std::string::npos;
            if (done) break;
            std::this_thread::sleep_for(50ms);
        }
        std::vector<std::string> expected = {"radio: staged", "radio: waiter started", "radio: quits"};
        for (int i = 0; i < c.installer_runs; ++i) {
            ASSERT_GT(got.size(), expected.size()) << read(log);
            const std::string& line = got[expected.size()];
            EXPECT_TRUE(line.starts_with("installer: /i ")) << line;
            EXPECT_NE(line.find("orvane-radio-update.msi /passive /norestart; the radio is gone; held; reads \"MSI "
                                "stand-in\""),
                      std::string::npos)
                << line;
            // The line's full text is not known beforehand, so it is checked in parts and then
            // copied. The comparison below still catches extra, absent or misplaced lines.
            expected.push_back(line);
        }
        if (c.started_now) expected.push_back("program started: [two words]");
        EXPECT_EQ(got, expected) << "the waiter's account:\n" << read(dir / "update.log");
        const std::wstring at_sign_in = run_once_value(run_once_name);
        EXPECT_EQ(!at_sign_in.empty(), c.at_sign_in) << platform::win::utf8(at_sign_in);
        if (c.at_sign_in) {
            EXPECT_NE(at_sign_in.find(L"update_fakes.exe program \"two words\""), std::wstring::npos);
        }
        EXPECT_EQ(update::refused_version(dir / "update-refused").has_value(), c.refused);
        // The package is gone; the waiter's copy stays until the next update clears it.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            if (entry.is_directory()) {
                EXPECT_FALSE(fs::exists(entry.path() / "orvane-radio-update.msi"));
            }
        }
        // Otherwise the entry from the 3010 case would really run at the user's next sign-in.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                           run_once_name.c_str());
    }
}

TEST(WindowsUpdate, ArgumentsAreQuotedAsTheSystemReadsThemBack) {
    // Each value strains one quoting rule: an empty argument must not vanish, a tab separates like
    // a space, and backslashes count as escapes only before a quote. The two before the inner
    // quote must become five, and the one ending the folder path must be doubled before a closing
    // quote.
    const std::vector<std::string> args = {"plain",           "two words",     "",
                                           "tab\there",       "quote\"inside", "C:\\Program Files\\x\\",
                                           "back\\\\\"slash", "Zo\xc3\xab"};
    const std::wstring line = platform::win::command_line(L"C:\\Program Files\\Orvane Radio\\orvane-radio.exe", args);
    int count = 0;
    LPWSTR* back = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(back, nullptr);
    // Eight arguments and the program path make nine. This must stop the test on a mismatch,
    // because the loop below indexes the returned array by the original list.
    ASSERT_EQ(count, static_cast<int>(args.size()) + 1) << platform::win::utf8(line);
    EXPECT_EQ(std::wstring(back[0]), L"C:\\Program Files\\Orvane Radio\\orvane-radio.exe");
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(platform::win::utf8(back[i + 1]), args[i]) << i;
    // CommandLineToArgvW returns the array and its strings in one block, so a single call frees
    // everything.
    LocalFree(back);
}

TEST(WindowsUpdate, TheProgramIsRegisteredForRestartByTheSystem) {
    EXPECT_EQ(platform::register_for_restart(), std::nullopt);
}
