// The Secret Service through libsecret. Kept free of Qt headers: glib and Qt
// both claim the word "signals".
#include "platform/credentials.h"
#include "platform/process.h"

#include <libsecret/secret.h>

#include <filesystem>
#include <iostream>
#include <optional>

namespace orvane::platform {
namespace {

// Lookup, store and clear must all use this schema with the same "application" attribute, or they
// would not meet the same item. The static keeps the returned pointer valid.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "net.orvane.radio.DeviceToken",
        SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// Keeps the whole token map as one secret, encoded into a single string and found by the
// application id.
class SecretServiceStore : public TokenStore {
public:
    explicit SecretServiceStore(std::string app_id) : app_id_(std::move(app_id)) {}

    // Looks the item up once; nullopt with the reason when the service does not answer.
    std::optional<TokenMap> probe(std::string& reason) {
        GError* error = nullptr;
        // The attribute list is variadic and has to end with nullptr. A null secret without an
        // error means that the service answered but holds no item.
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "application", app_id_.c_str(), nullptr);
        if (error) {
            reason = error->message;
            g_error_free(error);
            return std::nullopt;
        }
        // No stored item is a success with an empty map, not nullopt, so open_token_store still
        // chooses this store on a first run.
        TokenMap out;
        if (secret) {
            out = decode_token_map(secret);
            secret_password_free(secret);
        }
        return out;
    }

    TokenMap load() override {
        std::string ignored;
        // Callers cannot tell a failed lookup from an empty store here: both give an empty map.
        return probe(ignored).value_or(TokenMap{});
    }

    bool save(const TokenMap& values) override {
        GError* error = nullptr;
        gboolean ok;
        if (values.empty()) {
            secret_password_clear_sync(schema(), nullptr, &error, "application", app_id_.c_str(), nullptr);
            // The clear call returns false when nothing matched as well, so success is judged by
            // the error alone.
            ok = error == nullptr;
        } else {
            const std::string body = encode_token_map(values);
            ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Orvane Radio device token",
                                            body.c_str(), nullptr, &error, "application", app_id_.c_str(), nullptr);
        }
        if (error) g_error_free(error);
        return ok;
    }

private:
    std::string app_id_;
};

} // namespace

std::unique_ptr<TokenStore> open_token_store(std::string_view app_id, const std::string& data_dir) {
    const std::string file = (std::filesystem::path(data_dir) / "device-token.json").string();
    std::string reason = "no D-Bus session bus";
    // Without a session bus, libsecret would try to start one of its own.
    if (session_bus_present()) {
        auto store = std::make_unique<SecretServiceStore>(std::string(app_id));
        // The probe is a real lookup: a service that fails it puts its message in reason, and the
        // file store is used instead.
        if (store->probe(reason)) return store;
    }
    std::cerr << "[setup] no credential store available (" << reason << "); keeping the device token in " << file
              << ", readable only by this user\n";
    return open_file_token_store(file);
}

} // namespace orvane::platform
