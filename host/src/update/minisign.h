#pragma once
// Minisign public keys and signatures, and their verification with libsodium.
// Both algorithms are accepted: "Ed" signs the file itself, "ED" signs its
// BLAKE2b-512 hash. A signature counts only when its key id is the key's, the
// file's signature verifies, and the global signature over the file's
// signature and the trusted comment verifies too (so the comment, which names
// the file and the time, cannot be swapped).
#include "result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false; // "ED"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the key line alone, the key file (an untrusted comment line and the
// key line) or that file base64-encoded on one line, as the build setting holds it.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

// A .minisig file: untrusted comment, signature, trusted comment, global signature.
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);

// Nothing when the data is signed by the key, else why not.
[[nodiscard]] Error verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

// Only the global signature: the trusted comment is the key's word. Needs no
// package, so a check can trust the comment's version before any download.
[[nodiscard]] Error verify_trusted_comment(const PublicKey& key, const Signature& sig);

// What a release signature vouches for, read from its trusted comment: blank-
// separated "key:value" fields, e.g. "timestamp:1765792800 version:0.3.0
// file:orvane-radio_0.3.0_x86_64 platform:linux-x86_64" (minisign's own
// comment separates its fields with tabs; both are read).
struct SignedRelease {
    std::string version;
    std::string file;
    std::string platform; // "<target>-<arch>", e.g. "linux-x86_64"
};
// Refuses a comment without all three fields, or with one twice.
[[nodiscard]] Result<SignedRelease> parse_signed_release(std::string_view trusted_comment);

// Key id as minisign prints it (upper-case hex, most significant byte first).
[[nodiscard]] std::string key_id_text(const KeyId& id);

} // namespace orvane::update
