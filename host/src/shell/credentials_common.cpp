/*
 * Turns a token map into JSON text and back, and keeps it in one file behind the TokenStore
 * interface. Saving writes the whole map to a ".tmp" file beside the real one and renames it over,
 * so the old contents stay until the new ones are complete.
 */
#include "shell/credentials.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvane::shell {

std::string encode_token_map(const TokenMap& values) { return nlohmann::json(values).dump(); }

TokenMap decode_token_map(std::string_view text) {
    TokenMap out;
    // With exceptions off, malformed text parses to a discarded value, which is no object, so it
    // gives an empty map.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return out;
    for (auto& [k, v] : j.items()) {
        // Other value types are skipped: {"a":"x","b":3} yields only a.
        if (v.is_string()) out[k] = v.get<std::string>();
    }
    return out;
}

namespace {

class FileTokenStore : public TokenStore {
public:
    explicit FileTokenStore(std::string path) : path_(std::move(path)) {}

    TokenMap load() override {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return {};
        std::stringstream text;
        text << in.rdbuf();
        return decode_token_map(text.str());
    }

    bool save(const TokenMap& values) override {
        std::error_code ec;
        const std::filesystem::path p(path_);
        std::filesystem::create_directories(p.parent_path(), ec);
        const std::string tmp = path_ + ".tmp";
        const std::string body = encode_token_map(values);
#ifdef _WIN32
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!(out << body) || !out.flush()) return false;
        out.close();
        // This call sets ec afresh, so an earlier directory error does not decide the result.
        std::filesystem::rename(tmp, p, ec);
        return !ec;
#else
        // Created 0600 from the start, so the token is never readable by others,
        // and renamed into place so a crash never leaves half a file.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return false;
        // The mode given to open applies only to a file it creates; a leftover temporary file
        // would keep its old one.
        bool ok = ::fchmod(fd, 0600) == 0;
        const char* data = body.data();
        std::size_t left = body.size();
        while (ok && left > 0) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR) continue;
            // A short write continues where it stopped: 60 of 100 bytes written leaves 40.
            if (n <= 0) ok = false;
            else data += n, left -= static_cast<std::size_t>(n);
        }
        ok = ok && ::fsync(fd) == 0;
        // close comes first in the expression so that the descriptor is released even after a
        // failed write.
        ok = (::close(fd) == 0) && ok;
        if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
            ::unlink(tmp.c_str());
            return false;
        }
        return true;
#endif
    }

private:
    std::string path_;
};

} // namespace

std::unique_ptr<TokenStore> open_file_token_store(const std::string& path) {
    return std::make_unique<FileTokenStore>(path);
}

} // namespace orvane::shell
