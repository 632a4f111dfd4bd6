/*
 * Finds the newest signed package in the folder tree and describes it for the updater. newer_than
 * walks the version folders of one target and arch, lets read_release decide whether each holds
 * exactly one signed package, and hands back a Release that manifest turns into JSON. package_file
 * goes the other way, from the four segments of a download URL to a file, through the same
 * read_release, so the signature and ambiguity rules hold for both. A folder that cannot be opened
 * counts as empty.
 */
#include "updates.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace orvane::dispatch {
namespace fs = std::filesystem;

// Missing parts count as 0 and everything from the first "-" or "+" is dropped, so "v1.2-beta"
// gives {1, 2, 0} and compares equal to 1.2.0. An empty piece is refused, which covers "", "v" and
// "1.".
std::optional<Version> parse_version(std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    if (auto cut = t.find_first_of("-+"); cut != std::string_view::npos) t = t.substr(0, cut);
    Version v{0, 0, 0};
    std::size_t part = 0;
    while (true) {
        auto dot = t.find('.');
        auto piece = t.substr(0, dot);
        // Nine digits at most keep n at or below 999,999,999, which fits even a 32-bit unsigned
        // long. part is tested first, so a fourth piece stops here before v[3] is written.
        if (part >= 3 || piece.empty() || piece.size() > 9) return std::nullopt;
        unsigned long n = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned long>(c - '0');
        }
        v[part++] = n;
        if (dot == std::string_view::npos) break;
        t.remove_prefix(dot + 1);
    }
    return v;
}

// Refusing a leading dot rules out "." and "..", and no path separator is allowed, so a segment
// that passes names one entry directly inside its parent folder.
bool safe_segment(std::string_view s) {
    if (s.empty() || s.size() > 200 || s.front() == '.') return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string rfc3339(fs::file_time_type t) {
    // File times run on their own clock, so the distance of t from that clock's now is applied to
    // the system clock's now, then cut to whole seconds.
    auto sys = std::chrono::time_point_cast<std::chrono::seconds>(t - fs::file_time_type::clock::now() +
                                                                  std::chrono::system_clock::now());
    std::time_t tt = std::chrono::system_clock::to_time_t(sys);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}
} // namespace

UpdateCatalog::UpdateCatalog(fs::path dir) : dir_(std::move(dir)) {}

// A file without its .minisig beside it is skipped before the ambiguity test, so a second package
// still waiting for its signature does not withdraw the first.
std::optional<Release> UpdateCatalog::read_release(const fs::path& version_dir) const {
    std::error_code ec;
    std::optional<Release> found;
    for (const auto& e : fs::directory_iterator(version_dir, ec)) {
        const auto name = e.path().filename().string();
        if (!e.is_regular_file(ec) || !safe_segment(name) || name == "notes.txt") continue;
        if (e.path().extension() == ".minisig") continue;
        fs::path sig = e.path();
        sig += ".minisig";
        if (!fs::is_regular_file(sig, ec)) continue; // unsigned packages are never offered
        if (found) return std::nullopt;              // two packages for one version: ambiguous, offer neither
        Release r;
        r.version = version_dir.filename().string();
        r.package = e.path();
        r.signature = read_text(sig);
        r.pub_date = rfc3339(fs::last_write_time(sig, ec));
        if (fs::path notes = version_dir / "notes.txt"; fs::is_regular_file(notes, ec)) r.notes = read_text(notes);
        found = std::move(r);
    }
    return found;
}

std::optional<Release> UpdateCatalog::newer_than(std::string_view target, std::string_view arch,
                                                 const Version& current) const {
    if (!safe_segment(target) || !safe_segment(arch)) return std::nullopt;
    std::error_code ec;
    std::optional<Release> best;
    Version best_v = current;
    for (const auto& e : fs::directory_iterator(dir_ / target / arch, ec)) {
        auto name = e.path().filename().string();
        auto v = parse_version(name);
        // Both tests of the name are needed: "1.2.3+7" parses as a version, but "+" is not allowed
        // in a segment, so package_file would refuse its URL.
        if (!v || !safe_segment(name) || !e.is_directory(ec) || !(*v > best_v)) continue;
        // The bar rises only when a folder yields a release, so an unsigned or ambiguous 1.4.0
        // does not hide a signed 1.3.0.
        if (auto r = read_release(e.path())) {
            best = std::move(r);
            best_v = *v;
        }
    }
    return best;
}

nlohmann::json UpdateCatalog::latest() const {
    nlohmann::json out = nlohmann::json::object();
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(dir_, ec)) {
        const auto target = t.path().filename().string();
        if (!t.is_directory(ec) || !safe_segment(target)) continue;
        std::optional<Release> best;
        // Carried from one arch to the next as the floor for newer_than: 1.2.0 under one and 1.3.0
        // under another gives 1.3.0.
        Version best_v{0, 0, 0};
        for (const auto& a : fs::directory_iterator(t.path(), ec)) {
            if (!a.is_directory(ec)) continue;
            if (auto r = newer_than(target, a.path().filename().string(), best_v)) {
                // newer_than returns only names that parsed, so there is a value to dereference; r
                // must be read before it is moved below.
                best_v = *parse_version(r->version);
                best = std::move(r);
            }
        }
        if (best) out[target] = {{"version", best->version}};
    }
    return out;
}

nlohmann::json UpdateCatalog::manifest(const Release& r, std::string_view target, std::string_view arch,
                                       std::string_view origin) {
    // The segments after /downloads/ are the arguments of package_file, in the same order.
    std::string url = std::string(origin) + "/downloads/" + std::string(target) + "/" + std::string(arch) + "/" +
                      r.version + "/" + r.package.filename().string();
    return {
        {"version", r.version}, {"notes", r.notes}, {"pub_date", r.pub_date}, {"url", url}, {"signature", r.signature}};
}

std::optional<fs::path> UpdateCatalog::package_file(std::string_view target, std::string_view arch,
                                                    std::string_view version, std::string_view name) const {
    for (auto s : {target, arch, version, name})
        if (!safe_segment(s)) return std::nullopt;
    auto r = read_release(dir_ / target / arch / version);
    // A request for the .minisig or notes.txt ends here, since read_release names only the
    // package.
    if (!r || r->package.filename() != name) return std::nullopt;
    return r->package;
}

} // namespace orvane::dispatch
