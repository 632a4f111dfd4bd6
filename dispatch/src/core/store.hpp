// Accounts, device tokens and pending pairing codes in SQLite. The service and
// the operator commands (approve, revoke) open the same file, so everything that
// must work across processes lives here rather than in memory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"

struct sqlite3;

namespace orvane::dispatch {

struct Account {
    std::int64_t id = 0;
    std::string username;
    std::string callsign;
};

struct Device {
    std::int64_t id = 0;
    Account account;
    Millis created_at = 0;
    std::optional<Millis> last_seen;
    std::optional<Millis> revoked_at;
    bool account_disabled = false; // refused like a revoked token
    [[nodiscard]] bool refused() const { return revoked_at || account_disabled; }
};

enum class CodeStatus { pending, approved, refused };

struct PairCode {
    std::string code; // 8 letters, no separator
    Millis expires_at = 0;
    CodeStatus status = CodeStatus::pending;
    std::optional<std::int64_t> account_id;
};

enum class CodeDecision { done, unknown, expired, already_decided };

class Store {
public:
    // Opens or creates the database, readable by its owner alone whatever the umask
    // (it holds password hashes and pairing codes), and brings an older file's schema
    // up to date in one transaction; throws std::runtime_error naming the file.
    explicit Store(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Throws std::runtime_error("account \"U\" already exists") and the like. A demo
    // account is removed by remove_demo_accounts (a start without --demo).
    Account add_account(std::string_view username, std::string_view password, std::string_view callsign, Millis now,
                        bool demo = false);
    // Each answers false when there is no such account (or device). Changing the
    // password, disabling and revoking (revoke_account) also void the account's
    // pairing codes: a code approved earlier must not bring a radio afterwards.
    bool set_password(std::string_view username, std::string_view password, Millis now);
    // A disabled account cannot sign in, collect a code or link a radio; its device
    // tokens are revoked.
    bool disable_account(std::string_view username, Millis now);
    bool revoke_device(std::int64_t device_id, Millis now);
    int remove_demo_accounts();
    // When the account's browser sessions were last ended (password change,
    // revocation, disabling); sessions made before then are void.
    [[nodiscard]] std::optional<Millis> signed_out_at(std::int64_t account_id);
    [[nodiscard]] std::optional<Account> find_account(std::string_view username);
    [[nodiscard]] std::optional<Account> check_password(std::string_view username, std::string_view password);

    void add_code(const PairCode& code, Millis now);
    [[nodiscard]] std::optional<PairCode> find_code(std::string_view code);
    // Approves or refuses a pending, unexpired code on behalf of an account.
    CodeDecision decide_code(std::string_view code, std::int64_t account_id, bool approve, Millis now);
    // For an approved code of an account that is not disabled: stores the token's
    // digest as a new device of the approving account and deletes the code, in one
    // transaction.
    [[nodiscard]] bool claim_code(std::string_view code, std::string_view token_digest, Millis now);
    void delete_code(std::string_view code);
    void delete_expired_codes(Millis now);

    [[nodiscard]] std::optional<Device> device_by_token_digest(std::string_view digest);
    void touch_device(std::int64_t device_id, Millis now);
    // Revokes every live device token of the account; answers how many.
    int revoke_account(std::string_view username, Millis now);
    [[nodiscard]] std::vector<Device> devices();
    // Of the given devices, those revoked (or whose account is disabled) by now.
    [[nodiscard]] std::vector<std::int64_t> revoked_among(const std::vector<std::int64_t>& ids);
    // Changes when another connection (an operator command) commits.
    [[nodiscard]] std::int64_t data_version();

private:
    static constexpr int kBusyMs = 5000; // how long to wait for another connection's lock
    void exec(const char* sql);
    void use_wal();
    void migrate();
    void void_codes_of(std::string_view username);
    std::mutex mu_; // one connection, used from several threads
    sqlite3* db_ = nullptr;
};

} // namespace orvane::dispatch
