/*
 * Keeps accounts, device tokens and pairing codes in one SQLite connection, which the public
 * methods share by holding mu_ while they touch it. The constructor narrows the file's mode, opens
 * it, switches it to WAL and brings the schema up to date before a query can run. A pairing code
 * is added, decided for an account, then claimed, which turns it into a device row that later
 * lookups find by token digest. Changes that span several tables run between BEGIN IMMEDIATE and
 * COMMIT and roll back on an exception. Password hashing is done before or after the lock, so a
 * slow hash does not stall other threads.
 */
#include "store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "crypto.hpp"

namespace orvane::dispatch {
namespace {

// A prepared statement that finalises itself. Values are always bound, never
// spliced into the SQL text.
class Stmt {
public:
    // When preparing fails the destructor does not run, but SQLite leaves st_ null on error, so
    // nothing leaks.
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters count from 1, while the columns read below count from 0. SQLITE_TRANSIENT makes
    // SQLite copy the bytes at once, so the view may end before step() runs.
    Stmt& bind(int i, std::string_view v) {
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    // True while a row is available.
    bool step() {
        // An INSERT, UPDATE or DELETE does all its work in one step and answers false. Constraint
        // violations and a lock still held after the busy timeout come out as exceptions.
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    }
    std::int64_t i64(int col) { return sqlite3_column_int64(st_, col); }
    bool null(int col) { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
    // Keeps NULL apart from zero, since i64 alone reads a NULL column as 0.
    std::optional<std::int64_t> opt(int col) { return null(col) ? std::nullopt : std::optional(i64(col)); }
    std::string text(int col) {
        // Text is fetched before its length: sqlite3_column_text may convert the value, and
        // sqlite3_column_bytes then counts the converted bytes. NULL becomes an empty string.
        auto p = sqlite3_column_text(st_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col)) : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// These words are what the status column stores, and the SQL in decide_code and claim_code spells
// them out again, so a change here must be made there too.
const char* status_text(CodeStatus s) {
    switch (s) {
    case CodeStatus::approved:
        return "approved";
    case CodeStatus::refused:
        return "refused";
    default:
        return "pending";
    }
}
CodeStatus status_of(const std::string& s) {
    if (s == "approved") return CodeStatus::approved;
    if (s == "refused") return CodeStatus::refused;
    return CodeStatus::pending;
}

// read_device reads these columns by position, so the order of the two must change together. The
// text ends in a space because callers append their own WHERE or ORDER BY.
constexpr const char* kDeviceColumns =
    "SELECT d.id, a.id, a.username, a.callsign, d.created_at, d.last_seen, d.revoked_at, a.disabled_at IS NOT NULL "
    "FROM devices d JOIN accounts a ON a.id = d.account_id ";

Device read_device(Stmt& s) {
    return Device{s.i64(0), Account{s.i64(1), s.text(2), s.text(3)}, s.i64(4), s.opt(5), s.opt(6), s.i64(7) != 0};
}

// The file and SQLite's companions (which take the file's mode) for its owner alone. A
// new file is made so before SQLite opens it; an existing one is narrowed, so a file an
// older release left readable to everyone is closed too.
void owner_only(const std::filesystem::path& file) {
    // The mode applies only when this call creates the file, and a umask can only take bits away
    // from it. With O_NOFOLLOW a symbolic link as the last path component makes the open fail, so
    // its target's mode is not touched here.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return; // SQLite says why when it tries
    struct stat st {};
    // Working on the descriptor keeps the check and the change on the same file. A mode of 0644
    // has bits under 077 and becomes 0644 & 0700 = 0600; a file already at 0600 is left alone.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
    // Companions that do not exist fail the stat and are skipped.
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
        const std::string path = file.string() + companion;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
            ::chmod(path.c_str(), st.st_mode & 0700);
    }
}

} // namespace

Store::Store(const std::filesystem::path& file) {
    owner_only(file);
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite normally hands back a handle even when opening fails. The message belongs to that
        // handle, so it is copied before the close; a null handle means there was no memory for
        // one.
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("cannot open database " + file.string() + ": " + why);
    }
    // The service and operator commands share the file: wait for each other's locks.
    sqlite3_busy_timeout(db_, kBusyMs);
    use_wal();
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it comes
    // before migrate. The ON DELETE CASCADE clauses depend on it.
    exec("PRAGMA foreign_keys=ON");
    migrate();
}

// Switching a file to WAL needs it to itself, and SQLite answers "locked" at once, without
// waiting, while another process that opens the file at the same moment holds a lock on it.
// So the switch is tried again for as long as the busy timeout would have waited.
void Store::use_wal() {
    // The steady clock keeps the limit at kBusyMs even if the wall time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyMs);
    for (;;) {
        const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return;
        // Only lock conflicts are worth another try; other errors are thrown at once. The deadline
        // is checked after an attempt, so there is always at least one.
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= until)
            throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// One transaction, taken for writing before anything is read: a service and operator
// commands starting at once on an older file migrate it once, and a crash leaves it
// as it was. Columns are checked one by one, so a file an older release left half
// migrated is completed.
void Store::migrate() {
    // Outside the try block: if the transaction cannot begin, there is nothing to roll back.
    exec("BEGIN IMMEDIATE");
    try {
        exec("CREATE TABLE IF NOT EXISTS accounts("
             " id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,"
             " callsign TEXT NOT NULL, created_at INTEGER NOT NULL)");
        // Columns added after the first release.
        std::vector<std::string> have;
        {
            // Column 1 of table_info is the column's name.
            Stmt cols(db_, "PRAGMA table_info(accounts)");
            while (cols.step()) have.push_back(cols.text(1));
        }
        // A new database takes this path as well: the table above is created without these columns
        // and gains all three here. SQLite adds a NOT NULL column only with a non-null default, so
        // existing accounts get demo = 0.
        for (const auto& [name, sql] :
             {std::pair{"demo", "ALTER TABLE accounts ADD COLUMN demo INTEGER NOT NULL DEFAULT 0"},
              std::pair{"disabled_at", "ALTER TABLE accounts ADD COLUMN disabled_at INTEGER"},
              std::pair{"signed_out_at", "ALTER TABLE accounts ADD COLUMN signed_out_at INTEGER"}})
            if (std::find(have.begin(), have.end(), name) == have.end()) exec(sql);
        exec("CREATE TABLE IF NOT EXISTS devices("
             " id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
             " token_sha256 TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL, last_seen INTEGER, revoked_at INTEGER)");
        // account_id may be NULL because a pending code belongs to nobody until decide_code names
        // an account.
        exec("CREATE TABLE IF NOT EXISTS pair_codes("
             " code TEXT PRIMARY KEY, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,"
             " status TEXT NOT NULL DEFAULT 'pending', account_id INTEGER REFERENCES accounts(id) ON DELETE CASCADE)");
        exec("COMMIT");
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
}

// Statements live only inside a method call, so none is left open to make the close fail.
Store::~Store() { sqlite3_close(db_); }

void Store::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // The message is SQLite's allocation: it is copied first, then released with sqlite3_free,
        // before the throw.
        std::string why = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("database: " + why);
    }
}

Account Store::add_account(std::string_view username, std::string_view password, std::string_view callsign, Millis now,
                           bool demo) {
    if (username.empty()) throw std::runtime_error("the username must not be empty");
    if (password.empty()) throw std::runtime_error("the password must not be empty");
    if (callsign.empty()) throw std::runtime_error("the call sign must not be empty");
    std::string hash = hash_password(password); // slow on purpose: outside the lock
    std::lock_guard lock(mu_);
    {
        // This lookup gives the readable message. Should another process insert the same name in
        // between, the UNIQUE constraint makes the INSERT throw instead.
        Stmt s(db_, "SELECT 1 FROM accounts WHERE username = ?");
        if (s.bind(1, username).step())
            throw std::runtime_error("account \"" + std::string(username) + "\" already exists");
    }
    Stmt s(db_, "INSERT INTO accounts(username, password_hash, callsign, created_at, demo) VALUES(?, ?, ?, ?, ?)");
    s.bind(1, username).bind(2, hash).bind(3, callsign).bind(4, now).bind(5, std::int64_t{demo ? 1 : 0}).step();
    // The row id is the connection's latest insert, which is this one because mu_ is still held.
    return Account{sqlite3_last_insert_rowid(db_), std::string(username), std::string(callsign)};
}

std::optional<Account> Store::find_account(std::string_view username) {
    std::lock_guard lock(mu_);
    Stmt s(db_, "SELECT id, username, callsign FROM accounts WHERE username = ?");
    if (!s.bind(1, username).step()) return std::nullopt;
    return Account{s.i64(0), s.text(1), s.text(2)};
}

// The row is copied out under the lock and the slow verification runs after it is released, so
// sign-ins do not hold up other database work.
std::optional<Account> Store::check_password(std::string_view username, std::string_view password) {
    std::optional<Account> acc;
    std::string hash;
    {
        std::lock_guard lock(mu_);
        Stmt s(db_,
               "SELECT id, username, callsign, password_hash FROM accounts WHERE username = ? AND disabled_at IS NULL");
        if (s.bind(1, username).step()) {
            acc = Account{s.i64(0), s.text(1), s.text(2)};
            hash = s.text(3);
        }
    }
    // Disabled accounts end up here too, since the query leaves them out; the caller cannot tell
    // them from unknown names.
    if (!acc) {
        // Spend the same effort for unknown names so timing does not reveal accounts.
        static const std::string dummy = hash_password("orvane-no-such-account");
        (void)verify_password(dummy, password);
        return std::nullopt;
    }
    if (!verify_password(hash, password)) return std::nullopt;
    return acc;
}

void Store::add_code(const PairCode& code, Millis now) {
    std::lock_guard lock(mu_);
    Stmt s(db_, "INSERT INTO pair_codes(code, created_at, expires_at, status, account_id) VALUES(?, ?, ?, ?, ?)");
    s.bind(1, code.code).bind(2, now).bind(3, code.expires_at).bind(4, status_text(code.status));
    // A parameter left unbound is NULL, which is how a code without an account is stored. A code
    // that already exists breaks the primary key and step() throws.
    if (code.account_id) s.bind(5, *code.account_id);
    s.step();
}

// Expired codes are returned as well until they are deleted, so the caller has to compare
// expires_at itself.
std::optional<PairCode> Store::find_code(std::string_view code) {
    std::lock_guard lock(mu_);
    Stmt s(db_, "SELECT code, expires_at, status, account_id FROM pair_codes WHERE code = ?");
    if (!s.bind(1, code).step()) return std::nullopt;
    return PairCode{s.text(0), s.i64(1), status_of(s.text(2)), s.opt(3)};
}

CodeDecision Store::decide_code(std::string_view code, std::int64_t account_id, bool approve, Millis now) {
    std::lock_guard lock(mu_);
    {
        // The read ends before the write: a write from inside a read snapshot that another
        // process (the service, or this command line) has moved past fails at once as "locked"
        // instead of waiting its turn. The update re-checks the status itself.
        Stmt s(db_, "SELECT expires_at, status FROM pair_codes WHERE code = ?");
        if (!s.bind(1, code).step()) return CodeDecision::unknown;
        // A code is dead from the very millisecond it expires: with expires_at 1000 it can be
        // decided at 999 but not at 1000. claim_code and delete_expired_codes draw the line at the
        // same point.
        if (now >= s.i64(0)) return CodeDecision::expired;
        if (s.text(1) != "pending") return CodeDecision::already_decided;
    }
    Stmt u(db_, "UPDATE pair_codes SET status = ?, account_id = ? WHERE code = ? AND status = 'pending'");
    u.bind(1, approve ? "approved" : "refused").bind(2, account_id).bind(3, code).step();
    // No changed row means another process decided or removed the code after the read above; both
    // are reported as already_decided.
    return sqlite3_changes(db_) == 1 ? CodeDecision::done : CodeDecision::already_decided;
}

// The write lock is taken before the code is read, so of two claims for one code the second waits
// and then finds the row gone. False covers an unknown, undecided, refused or expired code and a
// disabled account alike.
bool Store::claim_code(std::string_view code, std::string_view digest, Millis now) {
    std::lock_guard lock(mu_);
    exec("BEGIN IMMEDIATE");
    try {
        Stmt s(db_, "SELECT p.account_id FROM pair_codes p JOIN accounts a ON a.id = p.account_id"
                    " WHERE p.code = ? AND p.status = 'approved' AND p.expires_at > ? AND a.disabled_at IS NULL");
        if (!s.bind(1, code).bind(2, now).step() || s.null(0)) {
            exec("ROLLBACK");
            return false;
        }
        std::int64_t account = s.i64(0);
        Stmt ins(db_, "INSERT INTO devices(account_id, token_sha256, created_at) VALUES(?, ?, ?)");
        // The digest is UNIQUE, so a repeated one throws here; the rollback then leaves the code
        // in place and still claimable.
        ins.bind(1, account).bind(2, digest).bind(3, now).step();
        Stmt del(db_, "DELETE FROM pair_codes WHERE code = ?");
        del.bind(1, code).step();
        exec("COMMIT");
        return true;
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
}

void Store::delete_code(std::string_view code) {
    std::lock_guard lock(mu_);
    Stmt s(db_, "DELETE FROM pair_codes WHERE code = ?");
    s.bind(1, code).step();
}

void Store::delete_expired_codes(Millis now) {
    std::lock_guard lock(mu_);
    Stmt s(db_, "DELETE FROM pair_codes WHERE expires_at <= ?");
    s.bind(1, now).step();
}

std::optional<Device> Store::device_by_token_digest(std::string_view digest) {
    std::lock_guard lock(mu_);
    // The joined string is a temporary that lives until the end of this statement; SQLite keeps
    // its own copy of the SQL once it is prepared. Revoked devices are returned too, so callers
    // check refused().
    Stmt s(db_, (std::string(kDeviceColumns) + "WHERE d.token_sha256 = ?").c_str());
    if (!s.bind(1, digest).step()) return std::nullopt;
    return read_device(s);
}

void Store::touch_device(std::int64_t device_id, Millis now) {
    std::lock_guard lock(mu_);
    Stmt s(db_, "UPDATE devices SET last_seen = ? WHERE id = ?");
    s.bind(1, now).bind(2, device_id).step();
}

// Takes no lock and opens no transaction: its callers hold mu_, which is not recursive, and have
// already begun one. Pending codes have no account_id yet and are not matched.
void Store::void_codes_of(std::string_view username) {
    Stmt s(db_, "DELETE FROM pair_codes WHERE account_id = (SELECT id FROM accounts WHERE username = ?)");
    s.bind(1, username).step();
}

// Ends browser sessions through signed_out_at but leaves device tokens valid; revoke_account is
// the one that ends those.
bool Store::set_password(std::string_view username, std::string_view password, Millis now) {
    if (password.empty()) throw std::runtime_error("the password must not be empty");
    std::string hash = hash_password(password);
    std::lock_guard lock(mu_);
    exec("BEGIN IMMEDIATE");
    try {
        Stmt s(db_, "UPDATE accounts SET password_hash = ?, signed_out_at = ? WHERE username = ?");
        s.bind(1, hash).bind(2, now).bind(3, username).step();
        // Read before void_codes_of, whose DELETE would replace the count. An unknown name changes
        // no row, so the transaction commits nothing and the answer is false.
        const bool found = sqlite3_changes(db_) == 1;
        void_codes_of(username);
        exec("COMMIT");
        return found;
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
}

bool Store::disable_account(std::string_view username, Millis now) {
    std::lock_guard lock(mu_);
    exec("BEGIN IMMEDIATE");
    try {
        Stmt s(db_, "UPDATE accounts SET disabled_at = ?, signed_out_at = ? WHERE username = ?");
        s.bind(1, now).bind(2, now).bind(3, username).step();
        const bool found = sqlite3_changes(db_) == 1;
        // Tokens revoked earlier keep their original time, because only rows with a NULL
        // revoked_at are updated.
        Stmt d(db_, "UPDATE devices SET revoked_at = ? WHERE revoked_at IS NULL AND account_id = "
                    "(SELECT id FROM accounts WHERE username = ?)");
        d.bind(1, now).bind(2, username).step();
        void_codes_of(username);
        exec("COMMIT");
        return found;
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
}

bool Store::revoke_device(std::int64_t device_id, Millis now) {
    std::lock_guard lock(mu_);
    // COALESCE keeps the first revocation time. The row still counts as changed, so revoking twice
    // answers true both times and only an unknown id answers false.
    Stmt s(db_, "UPDATE devices SET revoked_at = COALESCE(revoked_at, ?) WHERE id = ?");
    s.bind(1, now).bind(2, device_id).step();
    return sqlite3_changes(db_) == 1;
}

int Store::remove_demo_accounts() {
    std::lock_guard lock(mu_);
    Stmt s(db_, "DELETE FROM accounts WHERE demo = 1");
    s.step();
    // Counts accounts only: the devices and codes removed with them by the cascade are not part of
    // sqlite3_changes.
    return sqlite3_changes(db_);
}

std::optional<Millis> Store::signed_out_at(std::int64_t account_id) {
    std::lock_guard lock(mu_);
    Stmt s(db_, "SELECT signed_out_at, disabled_at IS NOT NULL FROM accounts WHERE id = ?");
    // The largest possible time is later than any session's creation, so a comparison against it
    // voids them all. An empty result is the opposite: the account exists and its sessions were
    // never ended.
    constexpr Millis always = std::numeric_limits<Millis>::max();
    if (!s.bind(1, account_id).step()) return always; // deleted: every session is void
    if (s.i64(1)) return always;
    return s.opt(0);
}

int Store::revoke_account(std::string_view username, Millis now) {
    std::lock_guard lock(mu_);
    exec("BEGIN IMMEDIATE");
    try {
        {
            Stmt so(db_, "UPDATE accounts SET signed_out_at = ? WHERE username = ?");
            so.bind(1, now).bind(2, username).step();
        }
        Stmt s(db_, "UPDATE devices SET revoked_at = ? WHERE revoked_at IS NULL AND account_id = "
                    "(SELECT id FROM accounts WHERE username = ?)");
        s.bind(1, now).bind(2, username).step();
        // Taken before void_codes_of, whose DELETE would overwrite it. Zero may mean an unknown
        // name or an account without live tokens.
        const int revoked = sqlite3_changes(db_);
        void_codes_of(username);
        exec("COMMIT");
        return revoked;
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
}

std::vector<Device> Store::devices() {
    std::lock_guard lock(mu_);
    Stmt s(db_, (std::string(kDeviceColumns) + "ORDER BY d.id").c_str());
    std::vector<Device> out;
    while (s.step()) out.push_back(read_device(s));
    return out;
}

// Looks the ids up one at a time under a single lock, and the answer follows the order of the
// input. An empty list runs no query.
std::vector<std::int64_t> Store::revoked_among(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> out;
    for (auto id : ids) {
        Stmt q(db_, "SELECT d.revoked_at IS NOT NULL OR a.disabled_at IS NOT NULL"
                    " FROM devices d JOIN accounts a ON a.id = d.account_id WHERE d.id = ?");
        if (!q.bind(1, id).step() || q.i64(0)) out.push_back(id); // deleted counts as revoked
    }
    return out;
}

// SQLite does not move this number for commits made on the same connection, so changes made
// through this Store do not show up. Only a difference between two readings has meaning, not the
// value itself.
std::int64_t Store::data_version() {
    std::lock_guard lock(mu_);
    Stmt s(db_, "PRAGMA data_version");
    s.step();
    return s.i64(0);
}

} // namespace orvane::dispatch
