/*
 * Keeps the token map as one JSON object in a file that each save replaces whole.
 */
#include "platform/credentials.h"

#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane::platform {

std::string encode_token_map(const TokenMap& values) { return nlohmann::json(values).dump(); }

TokenMap decode_token_map(std::string_view text) {
    TokenMap out;
    // With exceptions off, malformed or empty text gives a discarded value, which is_object()
    // rejects, so the caller gets an empty map.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return out;
    for (auto& [k, v] : j.items()) {
        // Other value types are skipped: {"a":"x","b":1} yields only a.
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
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
        // The Error is empty on success, hence the negation; a folder that could not be created,
        // ignored above, surfaces here as a failed write.
        return !write_private_file_atomically(path_, encode_token_map(values));
    }

private:
    std::string path_;
};

} // namespace

std::unique_ptr<TokenStore> open_file_token_store(const std::string& path) {
    return std::make_unique<FileTokenStore>(path);
}

} // namespace orvane::platform
