#pragma once
// Key-value storage for the device token, kept in the system's credential
// store (Windows Credential Manager; the Secret Service on Linux). Without a
// credential store it falls back to a file only the user can read, and says
// so once on standard error. Values are never written to standard error.
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::platform {

using TokenMap = std::map<std::string, std::string>;

class TokenStore {
public:
    virtual ~TokenStore() = default;
    // Everything stored; empty when nothing is or it cannot be read.
    virtual TokenMap load() = 0;
    // Replaces everything stored; false when it could not be written.
    virtual bool save(const TokenMap& values) = 0;
};

// The store for this application identifier. data_dir is where the fallback
// file lives.
std::unique_ptr<TokenStore> open_token_store(std::string_view app_id, const std::string& data_dir);

// The fallback file store on its own (also used when no credential store answers).
std::unique_ptr<TokenStore> open_file_token_store(const std::string& path);

std::string encode_token_map(const TokenMap& values);
TokenMap decode_token_map(std::string_view text);

} // namespace orvane::platform
