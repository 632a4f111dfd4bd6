// The updater's parts without Qt: minisign keys and signatures, the
// manifest, versions, which addresses may be used, which way this copy takes
// an update, the program file's swap and the watch over the new program's
// start, and the Windows waiter's order of steps (with a recording system).
#include "config.h"
#include "platform/program_file.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/relaunch.h"
#include "update/version_order.h"
#include "update/waiter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orvane::update;

namespace {

// Set by the build. The folder holds the development public key and, under fixtures, the package
// and its signatures.
const fs::path kDir = ORVANE_UPDATE_TEST_DIR;

// Binary mode keeps every byte, which the signature checks depend on. A missing file reads as "":
// a missing signature fixture then fails to parse, and the relaunch test can poll a report that
// does not exist yet.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and cannot
// be used in a function that returns one.
PublicKey dev_key() {
    auto k = parse_public_key(read(kDir / "dev-update-key.pub"));
    EXPECT_TRUE(bool(k));
    return *k;
}

std::string fixture(const char* name) { return read(kDir / "fixtures" / name); }

// Replaces line `n` (0-based) of a four-line .minisig.
std::string with_line(const std::string& sig, int n, const std::string& line) {
    // The line breaks are dropped by getline and put back after each line, so the result ends in
    // one whether or not the input did. An index past the last line makes at() throw, which fails
    // the test.
    std::vector<std::string> ls;
    std::istringstream in(sig);
    for (std::string l; std::getline(in, l);) ls.push_back(l);
    ls.at(static_cast<std::size_t>(n)) = line;
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

// Counts from 0 as with_line does: n = 1 reads two lines and returns the second, which is the
// base64 line of both a .pub and a .minisig file.
std::string line_of(const std::string& sig, int n) {
    std::istringstream in(sig);
    std::string l;
    for (int i = 0; i <= n; ++i) std::getline(in, l);
    return l;
}

} // namespace

TEST(UpdateKey, ATestBuildTrustsTheDevelopmentKeyAndEveryKeyFormParses) {
    const auto file = read(kDir / "dev-update-key.pub");
    const auto expected = dev_key();
    EXPECT_EQ(key_id_text(expected.key_id), "A5C11753A72380F4");
    // The build setting (base64 of the file), the file, the key line alone.
    for (std::string text : {std::string(orvane::config::updater_pubkey()), file, line_of(file, 1)}) {
        // The three forms must give the same key and the same id, so the build setting, the file
        // and its bare key line are interchangeable.
        auto k = parse_public_key(text);
        ASSERT_TRUE(bool(k)) << text << ": " << k.error;
        EXPECT_EQ(k->key, expected.key);
        EXPECT_EQ(k->key_id, expected.key_id);
    }
    // Refused are empty text, a key cut short with or without its comment line, text that is not
    // base64, base64 that holds no key, and the comment line alone.
    for (const std::string& bad :
         std::vector<std::string>{"", "RWT0", "not base64 at all!", "dW50cnVzdGVk", line_of(file, 0),
                                  "untrusted comment: x\nRWT0gCOnUxfBpUU4\n"}) {
        EXPECT_TRUE(!(parse_public_key(bad))) << bad;
    }
}

TEST(UpdateSignature, VerifiesOnlyTheSignedFileWithTheRightKeyAndComment) {
    const auto key = dev_key();
    const auto package = bytes(fixture("package.bin"));
    auto tampered = package;
    // Flips a single bit and keeps the length, so only the content can give the change away. The
    // "truncated package" case covers the length.
    tampered[3] ^= 0x01;
    const auto prehashed = fixture("package.bin.prehashed.minisig");
    const auto legacy = fixture("package.bin.legacy.minisig");
    struct Case {
        const char* name;
        std::string sig;
        std::vector<std::uint8_t> data;
        const char* error; // nullptr: verifies
    };
    // A .minisig carries two signatures: one over the package, and a global one over that
    // signature and the trusted comment. Swapping the comment or the global signature therefore
    // fails with "trusted comment" although the package itself is untouched. In the prehashed form
    // the package signature covers a hash of the file, in the legacy form the file itself.
    const Case cases[] = {
        {"prehashed (ED)", prehashed, package, nullptr},
        {"legacy (Ed)", legacy, package, nullptr},
        {"CRLF line ends",
         [&] {
             std::string s;
             for (char c : prehashed) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return s;
         }(),
         package, nullptr},
        {"tampered package, prehashed", prehashed, tampered, "does not verify"},
        {"tampered package, legacy", legacy, tampered, "does not verify"},
        {"truncated package", prehashed, {package.begin(), package.end() - 1}, "does not verify"},
        {"another key", fixture("package.bin.other-key.minisig"), package, "another key"},
        {"trusted comment swapped", with_line(prehashed, 2, "trusted comment: timestamp:1\tfile:package.bin"), package,
         "trusted comment"},
        {"global signature of another file", with_line(prehashed, 3, line_of(legacy, 3)), package, "trusted comment"},
        {"legacy signature relabelled prehashed",
         [&] {
             // "RWT…" is "Ed"; "RUT…" is "ED": same key id, other algorithm.
             auto l = line_of(legacy, 1);
             // In base64 W is 22 (010110) and U is 20 (010100), so this changes one bit of the
             // second byte: 'd' (0x64) becomes 'D' (0x44). The key id and the signature bytes
             // stay, and the verification must fail because the signature was made over the file
             // and not over its hash.
             l[1] = 'U';
             return with_line(legacy, 1, l);
         }(),
         package, "does not verify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_signature(c.sig);
        // Every case has to parse, so each refusal below comes from verify and not from the
        // reading of the file.
        ASSERT_TRUE(bool(parsed)) << parsed.error;
        auto err = verify(key, *parsed, c.data);
        if (!c.error) {
            EXPECT_EQ(err, std::nullopt) << *err;
        } else {
            ASSERT_TRUE(err.has_value());
            EXPECT_NE(err->find(c.error), std::string::npos) << *err;
        }
    }
}

TEST(UpdateSignature, TheTrustedCommentAloneIsCheckedBeforeAnyDownload) {
    const auto key = dev_key();
    const auto sig = fixture("package.bin.prehashed.minisig");
    // No package bytes are passed: the global signature can be checked from the .minisig alone.
    // The text must be well formed, as the parse result is used directly; with_line keeps the four
    // lines that this needs.
    const auto check = [&](const std::string& text) { return verify_trusted_comment(key, *parse_signature(text)); };
    EXPECT_EQ(check(sig), std::nullopt);
    const auto swapped =
        check(with_line(sig, 2, "trusted comment: version:9.9.9\tfile:package.bin\tplatform:linux-x86_64"));
    // The comment put in is well formed and names a higher version, but the global signature was
    // made over another comment, so it counts for nothing.
    ASSERT_TRUE(swapped.has_value());
    EXPECT_NE(swapped->find("trusted comment"), std::string::npos) << *swapped;
    const auto other = check(fixture("package.bin.other-key.minisig"));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->find("another key"), std::string::npos) << *other;
}

TEST(UpdateSignature, TheSignedCommentNamesVersionFileAndPlatform) {
    struct Case {
        const char* comment;
        const char* version; // nullptr: refused
        const char* file;
        const char* platform;
    };
    // Version, file and platform must each appear exactly once and not be empty. Fields are
    // separated by tabs or blanks, in any order, and others such as timestamp and hashed are
    // passed over. A name must match whole, so "xversion" is no version. The value is kept as
    // written: "v1.2.3" keeps its v.
    const Case cases[] = {
        {"timestamp:1765792800\tversion:0.3.0\tfile:orvane-radio_0.3.0_x86_64\tplatform:linux-x86_64\thashed", "0.3.0",
         "orvane-radio_0.3.0_x86_64", "linux-x86_64"},
        {"version:0.3.0 file:setup.msi platform:windows-x86_64", "0.3.0", "setup.msi", "windows-x86_64"},
        {"  platform:windows-x86_64   file:a.msi version:v1.2.3  ", "v1.2.3", "a.msi", "windows-x86_64"},
        // minisign's default comment vouches for no version.
        {"timestamp:1765792800\tfile:orvane-radio_0.3.0_x86_64\thashed", nullptr, nullptr, nullptr},
        {"version:0.3.0 file:a platform:", nullptr, nullptr, nullptr},
        {"version:0.3.0 file:a", nullptr, nullptr, nullptr},
        {"version:0.3.0 version:0.4.0 file:a platform:linux-x86_64", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
        {"xversion:0.3.0 file:a platform:linux-x86_64", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        const auto r = parse_signed_release(c.comment);
        // A null version marks a comment that must be refused; its file and platform are null as
        // well and must not be compared.
        if (!c.version) {
            ASSERT_TRUE(!(r));
            continue;
        }
        ASSERT_TRUE(bool(r)) << r.error;
        EXPECT_EQ(r->version, c.version);
        EXPECT_EQ(r->file, c.file);
        EXPECT_EQ(r->platform, c.platform);
    }
}

TEST(UpdateSignature, OnlyANewerSignedVersionOfThisFileAndPlatformMayInstall) {
    // Only the version and the address are filled in. The file name to match is the last part of
    // the address without its query, so the "?x=1" must not count.
    Manifest m;
    m.version = "0.3.0";
    m.url = "https://updates.example/downloads/linux/x86_64/0.3.0/orvane-radio_0.3.0_x86_64?x=1";
    // The release as it should be signed; the cases change one field of it at a time.
    const SignedRelease good{"0.3.0", "orvane-radio_0.3.0_x86_64", "linux-x86_64"};
    struct Case {
        const char* name;
        SignedRelease signed_release;
        const char* manifest_version;
        const char* error; // nullptr: may install
    };
    // The signed version is held against the running one before it is held against the manifest.
    // Signed 0.1.9 with an offer of 0.3.0 breaks both rules and is reported as not newer than
    // 0.2.0, while signed 0.2.5 is newer and so gets as far as the mismatch with 0.3.0. Versions
    // are compared by value, so "v0.3" and "0.3.0" agree.
    const Case cases[] = {
        {"as signed", good, "0.3.0", nullptr},
        {"same version written otherwise", {"v0.3", good.file, good.platform}, "0.3.0", nullptr},
        {"an old release replayed as new",
         {"0.1.9", good.file, good.platform},
         "0.3.0",
         "signed version 0.1.9 is not newer than 0.2.0"},
        {"the running version replayed",
         {"0.2.0", good.file, good.platform},
         "0.3.0",
         "signed version 0.2.0 is not newer than 0.2.0"},
        {"the manifest names another version",
         {"0.2.5", good.file, good.platform},
         "0.3.0",
         "offers version 0.3.0 but the signature is for 0.2.5"},
        {"signed version not a version", {"0.3.x", good.file, good.platform}, "0.3.0", "not a version"},
        {"another file",
         {"0.3.0", "orvane-radio_0.3.0_x86_64.old", good.platform},
         "0.3.0",
         "signed for the file orvane-radio_0.3.0_x86_64.old, not orvane-radio_0.3.0_x86_64"},
        {"another platform",
         {"0.3.0", good.file, "windows-x86_64"},
         "0.3.0",
         "signed for windows-x86_64, not linux-x86_64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.version = c.manifest_version;
        // The running version is 0.2.0 on linux-x86_64 in every case; the signed release and the
        // manifest's version vary.
        const auto err = check_signed_release(c.signed_release, m, "0.2.0", "linux-x86_64");
        if (!c.error) {
            EXPECT_EQ(err, std::nullopt) << *err;
        } else {
            ASSERT_TRUE(err.has_value());
            EXPECT_NE(err->find(c.error), std::string::npos) << *err;
        }
    }
    // The fragment is cut off like the query. An address without a path, or with one that ends in
    // a slash, names no file and gives an empty string.
    EXPECT_EQ(url_file_name("https://h/a/b/setup.msi#frag"), "setup.msi");
    EXPECT_EQ(url_file_name("https://h"), "");
    EXPECT_EQ(url_file_name("https://h/dir/"), "");
}

TEST(UpdateSignature, MalformedFilesAreRefusedWithAReason) {
    const auto good = fixture("package.bin.prehashed.minisig");
    // Each text breaks one rule of the four-line form. For "three lines" the search starts at size
    // - 2 to skip the final line break: in "a\nb\nc\nd\n" (8 characters) it finds the one at 5,
    // and substr(0, 6) keeps "a\nb\nc\n". The public key gets two more lines so that it has four
    // and must be refused for what it contains, not for its length.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
        {"five lines", good + "extra\n"},
        {"no untrusted comment", with_line(good, 0, "comment: x")},
        {"signature not base64", with_line(good, 1, "RUT0gCOnUxfBp$$$")},
        {"signature too short", with_line(good, 1, line_of(good, 1).substr(0, 40))},
        {"unknown algorithm", with_line(good, 1, "RXT" + line_of(good, 1).substr(3))},
        {"no trusted comment", with_line(good, 2, "timestamp:1")},
        {"global signature too short", with_line(good, 3, "AAAA")},
        {"public key in place of a signature", read(kDir / "dev-update-key.pub") + "a\nb\n"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_TRUE(!(parse_signature(text))) << name;
    }
}

TEST(UpdateVersion, ComparesMajorMinorPatchAsNumbers) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // Parts are compared as numbers, so 1.10 is above 1.9 and 007 is 7. Missing parts count as 0,
    // which makes "1.2" equal to "1.2.0". A small leading v, blanks around the version and a build
    // suffix are accepted; a pre-release is not newer than its own release. Whatever cannot be
    // read, on either side, gives false, including a number too large to hold, so an unreadable
    // version never leads to an update.
    const Case cases[] = {
        {"v1.10.0", "1.9.9", true},
        {"1.2", "1.2.0", false},
        {"2", "1.9.9", true},
        {"1.2.3-beta.1", "1.2.3", false},
        {"1.2.4+build.7", "1.2.3", true},
        {" 0.3.0\n", "0.2.0", true},
        {"0.2.0", "0.2.0", false},
        {"0.1.9", "0.2.0", false},
        {"007.0.0", "6.99.99", true},
        {"V1.2.3", "0.0.1", false},
        {"1.2.x", "0.0.1", false},
        {"1.2.3.4", "0.0.1", false},
        {"1..3", "0.0.1", false},
        {"", "0.0.1", false},
        {"1.0.0", "", false},
        {"99999999999999999999", "1.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(UpdateManifest, ReadsTheServicesAnswerAndRefusesMalformedOnes) {
    const auto sig = fixture("package.bin.prehashed.minisig");
    // The signature field holds the whole text of the .minisig file, line breaks included, not an
    // address to fetch it from.
    nlohmann::json good = {{"version", "0.3.0"},
                           {"notes", "Clearer receive audio."},
                           {"pub_date", "2026-12-15T10:00:00Z"},
                           {"url", "https://updates.example/downloads/linux/x86_64/0.3.0/orvane-radio"},
                           {"signature", sig}};
    auto parsed = parse_manifest(good.dump());
    ASSERT_TRUE(bool(parsed)) << parsed.error;
    const auto& m = *parsed;
    EXPECT_EQ(m.version, "0.3.0");
    EXPECT_EQ(m.notes, "Clearer receive audio.");
    EXPECT_EQ(m.url, good["url"]);
    // The signature is already parsed as part of the manifest, so a malformed one refuses the
    // whole manifest, as the "signature not minisign" case shows.
    EXPECT_TRUE(m.signature.prehashed);

    // This helper and the next change a copy of the good manifest, so each bad body differs from
    // it in a single field.
    auto without = [&](const char* key) {
        auto j = good;
        j.erase(key);
        return j.dump();
    };
    auto with = [&](const char* key, nlohmann::json v) {
        auto j = good;
        j[key] = std::move(v);
        return j.dump();
    };
    // In the "too large" case the notes alone are as long as the limit, so the body around them
    // must exceed it.
    const std::pair<const char*, std::string> bad[] = {
        {"not JSON", "{\"version\":"},
        {"an array", "[1,2]"},
        {"no version", without("version")},
        {"version not a version", with("version", "1.2.x")},
        {"version a number", with("version", 3)},
        {"no url", without("url")},
        {"empty url", with("url", "")},
        {"no signature", without("signature")},
        {"signature not minisign", with("signature", "untrusted comment: x\nRWQ=\n")},
        {"too large", with("notes", std::string(max_manifest_bytes, 'n'))},
    };
    for (const auto& [name, body] : bad) EXPECT_TRUE(!(parse_manifest(body))) << name;
    // Optional fields of another type are ignored rather than fatal.
    EXPECT_TRUE(bool(parse_manifest(with("notes", nullptr))));
}

TEST(UpdateManifest, OnlyHttpsOrLoopbackHttpAddressesAreUsed) {
    // https may go to any host, http only to this machine: localhost, the IPv6 loopback or an
    // address in 127/8. The host must be taken from the parsed address and not from how the text
    // begins: a longer name can start with a loopback address, and in front of an @ it is only a
    // user name. User data is refused with https too, and the scheme's case does not matter.
    const std::pair<const char*, bool> cases[] = {
        {"https://updates.orvane.net/updates/linux/x86_64/0.2.0", true},
        {"HTTPS://updates.orvane.net", true},
        {"http://127.0.0.1:47180/updates/linux/x86_64/0.2.0", true},
        {"http://127.5.6.7/x", true},
        {"http://localhost:8080/x", true},
        {"http://[::1]:8080/x", true},
        {"http://updates.orvane.net/x", false},
        {"http://127.0.0.1.evil.example/x", false},
        {"http://127.0.0.1@evil.example/x", false},
        {"https://user:pw@updates.orvane.net/x", false},
        {"http://1270.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///tmp/x", false},
        {"127.0.0.1/x", false},
        {"", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(url_allowed(url), ok) << url;
}

TEST(UpdateInstall, ReplacesTheFileAtomicallyAndKeepsThePreviousOneUntilToldOtherwise) {
    using namespace orvane::platform;
    // The process id keeps runs at the same time apart. The folder is removed first in case an
    // earlier run with the same id left one behind.
    const fs::path dir = fs::temp_directory_path() / ("orvane-install-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path exe = dir / "orvane-radio";
    std::ofstream(exe) << "old program";
    // Mode 0744: the group and others may read the program but not run it. The replacement must
    // come out as 0755, because each read bit brings its execute bit along: 4 becomes 5 for both.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    // The old program is kept beside the new one under previous_program_path. Until it is
    // discarded it is the only way back.
    ASSERT_EQ(replace_program_file(exe, bytes("new program")), std::nullopt);
    EXPECT_EQ(read(exe), "new program");
    EXPECT_EQ(read(previous_program_path(exe)), "old program");
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "runnable by whoever could read the old program";
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

    // Restoring moves the previous file back into place rather than copying it, so afterwards
    // there is nothing left to restore.
    ASSERT_EQ(restore_previous_program(exe), std::nullopt);
    EXPECT_EQ(read(exe), "old program");
    EXPECT_FALSE(fs::exists(previous_program_path(exe)));

    ASSERT_EQ(replace_program_file(exe, bytes("newer")), std::nullopt);
    EXPECT_EQ(discard_previous_program(exe), std::nullopt);
    EXPECT_EQ(read(exe), "newer");
    EXPECT_FALSE(fs::exists(previous_program_path(exe)));
    // Discarding twice is allowed, so a program may do it at each start. Restoring without a
    // previous file is an error, as the caller would otherwise believe that the old program is
    // back.
    EXPECT_EQ(discard_previous_program(exe), std::nullopt) << "nothing to discard is no failure";
    EXPECT_NE(restore_previous_program(exe), std::nullopt) << "nothing to put back is";

    // A missing program is an error and nothing is written.
    EXPECT_NE(replace_program_file(dir / "missing", bytes("x")), std::nullopt);
    // Only the program itself is left: the refused replacement must have created neither the
    // target, nor a temporary file, nor a kept copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

// Which way a copy takes an update, from how it was installed; and what a
// copy that does not replace itself tells its user.
TEST(UpdatePath, OnlyAPerUserInstallReplacesItselfAndAPackagedOneSaysHowToUpdate) {
    using orvane::platform::ProgramInstall;
    struct Case {
        const char* name;
        ProgramInstall install;
        UpdatePath path;
    };
    // The facts are, in order: by an installer, listed by the package manager, in a system folder,
    // owned by the user. The earlier ones win: a listed file goes to the package manager even if
    // its user owns it, and one in a system folder is not replaced even if the running user, such
    // as root, owns it. Only {false, false, false, true} leads to ReplaceFile.
    const Case cases[] = {
        {"the Windows MSI", {true, false, false, false}, UpdatePath::Installer},
        {"the .deb in /usr/bin (as a user)", {false, true, true, false}, UpdatePath::PackageManager},
        {"the .deb in /usr/bin, run as root (who may write it)", {false, true, true, true}, UpdatePath::PackageManager},
        {"listed by dpkg elsewhere", {false, true, false, true}, UpdatePath::PackageManager},
        {"copied into /usr/local/bin or /opt by hand (an administrator's)",
         {false, false, true, true},
         UpdatePath::NotReplaceable},
        {"in ~/.local/bin of its user", {false, false, false, true}, UpdatePath::ReplaceFile},
        {"in another user's folder", {false, false, false, false}, UpdatePath::NotReplaceable},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_update_path(c.install), c.path) << c.name;

    EXPECT_EQ(update_notice(UpdatePath::PackageManager, "0.3.0", "orvane-radio"),
              "version 0.3.0 is available: update it with the package manager (sudo apt install --only-upgrade "
              "orvane-radio)");
    EXPECT_NE(update_notice(UpdatePath::NotReplaceable, "0.3.0", "orvane-radio").find("version 0.3.0 is available"),
              std::string::npos);
    // The two paths on which the program carries out the update itself have nothing to ask of the
    // user, so their notice is empty.
    EXPECT_EQ(update_notice(UpdatePath::ReplaceFile, "0.3.0", "orvane-radio"), "");
    EXPECT_EQ(update_notice(UpdatePath::Installer, "0.3.0", "orvane-radio"), "");
}

TEST(UpdatePath, TheInstallIsReadFromThePackageDatabaseAndTheFilesOwner) {
    using namespace orvane::platform;
    const fs::path dir = fs::temp_directory_path() / ("orvane-install-facts-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "dpkg");
    const fs::path exe = dir / "bin" / "orvane-radio";
    std::ofstream(exe) << "program";
    // A link to it (a launcher's) is the same file.
    fs::create_symlink(exe, dir / "link");

    // The package database is a parameter, so the test can use an empty folder of its own and does
    // not depend on what is installed on the machine.
    auto facts = inspect_program_install(exe, dir / "dpkg", "orvane-radio");
    EXPECT_FALSE(facts.by_installer);
    EXPECT_FALSE(facts.listed_by_package_manager);
    EXPECT_FALSE(facts.in_system_folder);
    EXPECT_TRUE(facts.owned_by_user) << "made by this user here";
    EXPECT_EQ(choose_update_path(facts), UpdatePath::ReplaceFile);

    // As in dpkg's own database, the package's list is a file named after it with one path per
    // line. The canonical path is written because the temporary folder may itself lie behind a
    // link.
    std::ofstream(dir / "dpkg" / "orvane-radio.list") << "/.\n/usr\n" << fs::canonical(exe).string() << "\n";
    // Only the real path is listed, so the link must be resolved before the lookup. Otherwise a
    // copy started through a link would take itself for a per-user install and replace a packaged
    // file.
    for (const auto& p : {exe, dir / "link"}) {
        facts = inspect_program_install(p, dir / "dpkg", "orvane-radio");
        EXPECT_TRUE(facts.listed_by_package_manager) << p;
        EXPECT_EQ(choose_update_path(facts), UpdatePath::PackageManager);
    }
    // This package has no list in the folder, so the answer is no, although another package's list
    // names the file.
    EXPECT_FALSE(inspect_program_install(exe, dir / "dpkg", "another-package").listed_by_package_manager);
    // The folder is judged from the path alone here: the file belongs to neither the test nor the
    // package.
    EXPECT_TRUE(inspect_program_install("/usr/bin/env", dir / "dpkg", "orvane-radio").in_system_folder);
    fs::remove_all(dir);
}

TEST(UpdateMemory, ARefusedVersionIsRememberedWhole) {
    const fs::path dir = fs::temp_directory_path() / ("orvane-refused-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // Neither folder on this path exists, so remembering must create both, and asking before that
    // must give no version rather than an error.
    const fs::path memory = dir / "net.orvane.radio" / "update-refused";
    EXPECT_EQ(refused_version(memory), std::nullopt);
    ASSERT_EQ(remember_refused_version(memory, "0.3.0"), std::nullopt);
    EXPECT_EQ(refused_version(memory), "0.3.0");
    // The new version takes the place of the old one: a single version is remembered, not a list.
    ASSERT_EQ(remember_refused_version(memory, "0.3.1"), std::nullopt);
    EXPECT_EQ(refused_version(memory), "0.3.1");
    fs::remove_all(dir);
}

namespace {

// A program for the watch: a shell script that writes what it was started
// with to `report`, then does `then` ("say so": removes its previous file, as
// the radio does once it has started; "die": ends at once).
void write_script(const fs::path& file, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and started.
    std::ofstream(file) << "#!/bin/sh\n" << body;
    fs::permissions(file, fs::perms::owner_all);
}

} // namespace

// A per-user install's new program is watched from the old process: when it
// says it runs (its previous file is gone) the watch ends; when it ends
// first, the previous program is back in place, started again, and the
// version is remembered as refused.
TEST(UpdateRelaunch, TheNewProgramsStartIsWatchedAndAFailedOneIsRolledBack) {
    using namespace orvane::platform;
    const fs::path dir = fs::temp_directory_path() / ("orvane-relaunch-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path exe = dir / "orvane-radio";
    const fs::path report = dir / "report";
    const fs::path memory = dir / "data" / "update-refused";
    // Appends its name and arguments to the report, so that the report shows which programs ran,
    // in which order and with what.
    const std::string old_program = "echo old \"$@\" >> '" + report.string() + "'\n";
    struct Case {
        const char* name;
        std::string new_program;
        RelaunchEnd end;
        const char* reported; // by the programs started, in order
        bool rolled_back;
    };
    // In a script "$0.old" is the previous file beside it, and removing that file is the sign the
    // watch waits for. What happens after the sign no longer matters: the first program runs on
    // for 0.3 s and the second ends at once, and both count as started. The third ends without
    // giving the sign and is rolled back, whatever its exit code.
    const Case cases[] = {
        {"says it runs", "echo new \"$@\" >> '" + report.string() + "'\nrm -f \"$0.old\"\nsleep 0.3\n",
         RelaunchEnd::Started, "new a b\n", false},
        {"says it runs, then quits", "echo new >> '" + report.string() + "'\nrm -f \"$0.old\"\n", RelaunchEnd::Started,
         "new\n", false},
        {"dies at start", "echo new >> '" + report.string() + "'\nexit 3\n", RelaunchEnd::RolledBack, "new\nold a b\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The report and the memory are shared by the cases and must be cleared, or the appended
        // lines and a remembered version would carry over.
        fs::remove(report);
        fs::remove(memory);
        write_script(exe, old_program);
        std::string script = "#!/bin/sh\n";
        script += c.new_program;
        // Makes the previous file that the new script removes or the rollback puts back. The old
        // script was written with owner permissions only, which the new one needs in order to be
        // started.
        ASSERT_EQ(replace_program_file(exe, bytes(script)), std::nullopt);
        auto started = start_program(exe, {"a", "b"}, dir);
        ASSERT_TRUE(bool(started)) << started.error;
        // The watch takes over the started process and also carries the program's path, arguments
        // and folder, because a rollback has to start the old program in the same way. That is why
        // the report then ends in "old a b".
        RelaunchWatch watch{std::move(*started), exe, {"a", "b"}, dir, "0.3.0", memory};
        std::ostringstream err;
        // The 10 s are only an upper limit: the watch ends as soon as the previous file is gone or
        // the process has ended.
        EXPECT_EQ(watch_relaunched(watch, 10000, err), c.end) << err.str();
        // Holds for both endings: either the new program removed the file, or the rollback moved
        // it back into place.
        EXPECT_FALSE(fs::exists(previous_program_path(exe)));
        if (c.rolled_back) {
            EXPECT_EQ(read(exe).substr(0, 10), "#!/bin/sh\n");
            EXPECT_NE(read(exe).find("echo old"), std::string::npos) << "the previous program is back";
            // The remembered version keeps the failed update from being taken again by itself.
            // After a good start nothing may be remembered.
            EXPECT_EQ(refused_version(memory), "0.3.0");
            EXPECT_EQ(err.str(), "[update] version 0.3.0 ended before it had started; the previous version is back\n");
        } else {
            EXPECT_NE(read(exe).find("echo new"), std::string::npos);
            EXPECT_EQ(refused_version(memory), std::nullopt);
            EXPECT_EQ(err.str(), "");
        }
        // What the programs reported (the restarted old one runs on by itself).
        for (int i = 0; i < 200 && read(report) != c.reported; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The loop above polls for up to 4 s (200 times 20 ms), because the watch does not wait
        // for the restarted old program, which may write its line after the watch has returned.
        EXPECT_EQ(read(report), c.reported);
    }
    fs::remove_all(dir);
}

namespace {

// The system's side of the waiter, recorded: each step a line, in order.
class RecordedSteps final : public orvane::platform::WaiterSteps {
public:
    // These flags and the exit codes set how the system behaves; the defaults describe a run in
    // which everything succeeds. Set them before the waiter runs.
    bool radio_quits = true;
    bool files_free = true;
    std::vector<int> exit_codes; // one installer run each; past the end, 0
    bool installer_starts = true;
    std::vector<std::string> steps;

    // The time limit is written into the step, so the expected list pins it as well. The wait for
    // the files below ignores its limit.
    bool wait_for_radio_exit(int timeout_ms) override {
        steps.push_back("wait for the radio (" + std::to_string(timeout_ms) + " ms)");
        return radio_quits;
    }
    bool wait_until_program_unused(int) override {
        steps.push_back("wait for its files");
        return files_free;
    }
    InstallerRun run_installer(const std::vector<std::string>& args) override {
        std::string line = "installer";
        for (const auto& a : args) line += " " + a;
        steps.push_back(line);
        InstallerRun r;
        // A run that never started leaves started and exited false and carries only an error. It
        // does not use up an exit code.
        if (!installer_starts) {
            r.error = "not found";
            return r;
        }
        r.started = r.exited = true;
        // Each run takes the next code, so {1618, 1618, 0} is two refusals and then a success.
        // Past the end of the list the run succeeds.
        r.exit_code = runs_ < exit_codes.size() ? exit_codes[runs_] : 0;
        ++runs_;
        return r;
    }
    void release_package() override { steps.emplace_back("release the package"); }
    orvane::Error start_program() override {
        steps.emplace_back("start the radio");
        return std::nullopt;
    }
    // A step of its own, so a test can tell a start now from one put off until after the restart.
    orvane::Error start_program_at_next_sign_in() override {
        steps.emplace_back("start the radio at the next sign-in");
        return std::nullopt;
    }
    // Records the pause without sleeping, so the cases with retries do not really take a minute.
    void pause(int ms) override { steps.push_back("pause " + std::to_string(ms) + " ms"); }
    void log(std::string_view line) override { steps.push_back("log: " + std::string(line)); }

private:
    // Index of the next exit code, which is also the number of installer runs started so far.
    std::size_t runs_ = 0;
};

} // namespace

TEST(UpdateWaiter, TheRadioQuitsFirstThenTheInstallerRunsThenTheRadioStartsOnce) {
    const fs::path memory = fs::temp_directory_path() / ("orvane-waiter-memory-" + std::to_string(::getpid()));
    using Steps = std::vector<std::string>;
    const std::string wait = "log: waiting for the radio to quit before installing version 0.3.0";
    // The radio gets two minutes to quit.
    const std::string radio = "wait for the radio (120000 ms)";
    const std::string files = "wait for its files";
    const std::string install = "installer /i C:\\t\\x.msi /passive /norestart";
    struct Case {
        const char* name;
        bool radio_quits;
        std::vector<int> codes;
        Steps steps;
        InstallerOutcome outcome;
        bool refused;
    };
    // The package is released after the last installer run and before the radio is started,
    // whatever the outcome. Windows Installer's 1618 means that another installation is running
    // and is the only code tried again. 3010 and 1641 mean installed with a restart due, so the
    // radio waits for the next sign-in instead of running on half-replaced files. Only a cancelled
    // or failed installer makes the version refused; a radio that does not quit leaves it open,
    // and nothing is started because the old one still runs.
    const Case cases[] = {
        {"installed",
         true,
         {0},
         {wait, radio, files, install, "log: installed version 0.3.0", "release the package", "start the radio"},
         InstallerOutcome::Installed,
         false},
        {"another install runs, then it is installed",
         true,
         {1618, 1618, 0},
         {wait, radio, files, install, "log: another installation is in progress; version 0.3.0 is installed later",
          "pause 30000 ms", install, "log: another installation is in progress; version 0.3.0 is installed later",
          "pause 30000 ms", install, "log: installed version 0.3.0", "release the package", "start the radio"},
         InstallerOutcome::Installed,
         false},
        {"another install runs at every try: the old radio again, offered again next time",
         true,
         {1618, 1618, 1618},
         {wait, radio, files, install, "log: another installation is in progress; version 0.3.0 is installed later",
          "pause 30000 ms", install, "log: another installation is in progress; version 0.3.0 is installed later",
          "pause 30000 ms", install, "log: another installation is in progress; version 0.3.0 is installed later",
          "release the package", "start the radio"},
         InstallerOutcome::TryLater,
         false},
        {"installed, Windows must restart: no mix of old and new files now",
         true,
         {3010},
         {wait, radio, files, install, "log: installed version 0.3.0; restart Windows to complete it",
          "release the package", "start the radio at the next sign-in", "log: the radio starts when you next sign in"},
         InstallerOutcome::RestartPending,
         false},
        {"Windows restarts",
         true,
         {1641},
         {wait, radio, files, install, "log: installed version 0.3.0; Windows is restarting to complete it",
          "release the package", "start the radio at the next sign-in", "log: the radio starts when you next sign in"},
         InstallerOutcome::Restarting,
         false},
        {"cancelled: the old radio again, and not this version by itself",
         true,
         {1602},
         {wait, radio, files, install, "log: the installation of version 0.3.0 was cancelled", "release the package",
          "start the radio"},
         InstallerOutcome::Cancelled,
         true},
        {"failed",
         true,
         {1603},
         {wait, radio, files, install, "log: the installer of version 0.3.0 failed (exit code 1603)",
          "release the package", "start the radio"},
         InstallerOutcome::Failed,
         true},
        {"the radio never quits: nothing is installed and nothing started",
         false,
         {},
         {wait, radio, "log: the radio did not quit; version 0.3.0 is not installed", "release the package"},
         InstallerOutcome::Failed,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed for each case, so that a refusal found afterwards was written by this one.
        fs::remove(memory);
        RecordedSteps steps;
        steps.radio_quits = c.radio_quits;
        steps.exit_codes = c.codes;
        WaiterPlan plan;
        plan.version = "0.3.0";
        plan.installer_arguments = installer_arguments("passive", "C:\\t\\x.msi");
        plan.memory = memory;
        // Three installer runs with a pause of 30 s between them. After the last refusal there is
        // no further pause, so that case shows two pauses and three runs.
        plan.attempts = 3;
        const auto result = run_update_waiter(plan, steps);
        EXPECT_EQ(steps.steps, c.steps);
        EXPECT_EQ(result.radio_quit, c.radio_quits);
        EXPECT_EQ(result.verdict.outcome, c.outcome);
        // The memory file is the lasting trace of a refusal: it exists after a cancelled or failed
        // installation and after no other outcome.
        EXPECT_EQ(refused_version(memory).has_value(), c.refused);
    }
    // An installer that cannot start is a failure like any other.
    RecordedSteps steps;
    // Combines two troubles. Files still in use are only logged and the installation goes on,
    // whereas an installer that cannot start ends the attempts at once and the old radio is
    // started again. The plan has no installer arguments, so the recorded step is the bare word
    // "installer".
    steps.installer_starts = false;
    steps.files_free = false;
    WaiterPlan plan;
    plan.version = "0.3.0";
    plan.memory = memory;
    const auto result = run_update_waiter(plan, steps);
    EXPECT_EQ(result.verdict.message, "the installer could not be started: not found");
    EXPECT_EQ(
        steps.steps,
        (Steps{wait, radio, files, "log: the radio's files are still in use; installing all the same", "installer",
               "log: the installer could not be started: not found", "release the package", "start the radio"}));
    fs::remove(memory);
}

TEST(UpdateWaiter, ItsCommandLineIsReadBackAsWrittenAndAnIncompleteOneIsRefused) {
    WaiterArgs a;
    a.radio_process = 0x1a4;
    a.package_handle = 0x2b8;
    // Blanks and letters outside ASCII in the paths must come back unchanged, as user names often
    // contain them.
    a.package = "C:\\Users\\Zoë\\AppData\\Local\\Temp\\orvane-radio-update-1\\orvane-radio-update.msi";
    a.version = "0.3.0";
    a.install_mode = "passive";
    a.program = "C:\\Users\\Zoë\\AppData\\Local\\Programs\\Orvane Radio\\orvane-radio.exe";
    a.working_dir = "C:\\Users\\Zoë";
    a.memory = "m";
    a.log = "l";
    // Arguments meant for the radio that look like options, among them a bare "--". They must come
    // back as they are and must not be read as the waiter's own options.
    a.program_arguments = {"--x", "two words", "--"};
    const auto line = waiter_command_line(a);
    const auto back = parse_waiter_command_line(line);
    ASSERT_TRUE(bool(back)) << back.error;
    // Every field is compared, so one that is written but not read back, or the other way round,
    // is noticed.
    EXPECT_EQ(back->radio_process, a.radio_process);
    EXPECT_EQ(back->package_handle, a.package_handle);
    EXPECT_EQ(back->package, a.package);
    EXPECT_EQ(back->version, a.version);
    EXPECT_EQ(back->install_mode, a.install_mode);
    EXPECT_EQ(back->program, a.program);
    EXPECT_EQ(back->working_dir, a.working_dir);
    EXPECT_EQ(back->memory, a.memory);
    EXPECT_EQ(back->log, a.log);
    EXPECT_EQ(back->program_arguments, a.program_arguments);

    using Args = std::vector<std::string>;
    // Refused are an empty line, one without the program, a process that is not a number or is 0,
    // an unknown option and an option without its value. Refusing the whole line keeps the waiter
    // from acting on a plan with a part missing.
    const Args refused[] = {
        {},
        {"--radio-process", "12", "--package-handle", "34", "--package", "p", "--version", "0.3.0"},
        {"--radio-process", "x", "--package-handle", "34", "--package", "p", "--version", "0.3.0", "--program", "r"},
        {"--radio-process", "0", "--package-handle", "34", "--package", "p", "--version", "0.3.0", "--program", "r"},
        {"--radio-process", "12", "--package-handle", "34", "--package", "p", "--version", "0.3.0", "--program", "r",
         "--bogus", "1"},
        {"--radio-process", "12", "--package-handle"},
    };
    for (const auto& r : refused) EXPECT_FALSE(bool(parse_waiter_command_line(r))) << ::testing::PrintToString(r);
}

TEST(UpdateInstaller, EachExitCodeHasItsOwnOutcomeAndMessage) {
    struct Case {
        bool exited;
        int code;
        InstallerOutcome outcome;
        const char* message;
    };
    // The codes with a meaning of their own are Windows Installer's; any other non-zero code is a
    // failure that is reported with its number, negative ones included. Whether the process exited
    // properly is asked first: {false, 0} is a failure although 0 alone would mean installed.
    const Case cases[] = {
        {true, 0, InstallerOutcome::Installed, "installed version 0.3.0"},
        {true, 3010, InstallerOutcome::RestartPending, "installed version 0.3.0; restart Windows to complete it"},
        {true, 1641, InstallerOutcome::Restarting, "installed version 0.3.0; Windows is restarting to complete it"},
        {true, 1602, InstallerOutcome::Cancelled, "the installation of version 0.3.0 was cancelled"},
        {true, 1618, InstallerOutcome::TryLater,
         "another installation is in progress; version 0.3.0 is installed later"},
        {true, 1603, InstallerOutcome::Failed, "the installer of version 0.3.0 failed (exit code 1603)"},
        {true, 1, InstallerOutcome::Failed, "the installer of version 0.3.0 failed (exit code 1)"},
        {true, -1, InstallerOutcome::Failed, "the installer of version 0.3.0 failed (exit code -1)"},
        // A crash's code means nothing, whatever it happens to be.
        {false, 0, InstallerOutcome::Failed, "the installer of version 0.3.0 stopped without finishing"},
    };
    for (const auto& c : cases) {
        const auto v = read_installer_exit(c.exited, c.code, "0.3.0");
        EXPECT_EQ(v.outcome, c.outcome) << c.code;
        EXPECT_EQ(v.message, c.message);
        // A pending or running restart still counts as installed, since the new version is in
        // place once Windows has restarted.
        EXPECT_EQ(v.installed(), c.outcome == InstallerOutcome::Installed ||
                                     c.outcome == InstallerOutcome::RestartPending ||
                                     c.outcome == InstallerOutcome::Restarting);
    }
    using Args = std::vector<std::string>;
    // The mode only chooses how much the installer shows: /passive, /qb or /quiet. An empty mode
    // falls back to /passive. /norestart stays in each of them, so the installer is asked not to
    // restart Windows by itself.
    EXPECT_EQ(installer_arguments("passive", "C:\\t\\x.msi"), (Args{"/i", "C:\\t\\x.msi", "/passive", "/norestart"}));
    EXPECT_EQ(installer_arguments("basicUi", "f"), (Args{"/i", "f", "/qb", "/norestart"}));
    EXPECT_EQ(installer_arguments("quiet", "f"), (Args{"/i", "f", "/quiet", "/norestart"}));
    EXPECT_EQ(installer_arguments("", "f"), (Args{"/i", "f", "/passive", "/norestart"}));
}
