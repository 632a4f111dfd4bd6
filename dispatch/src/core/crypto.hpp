// Secrets: device tokens, session ids, pairing codes and password hashes (libsodium).
#pragma once
#include <string>
#include <string_view>

namespace orvane::dispatch {

// Call once before any other function here; safe to call again.
void crypto_init();

// 32 random bytes as base64url without padding (43 characters).
[[nodiscard]] std::string random_token();
// SHA-256 of the text, as 64 lower-case hex digits: what the database keeps instead of a token.
[[nodiscard]] std::string token_digest(std::string_view token);
// A pairing code: 8 letters from the 20 consonants RFC 8628 suggests, no separator.
[[nodiscard]] std::string random_pair_code();
inline constexpr std::string_view kPairAlphabet = "BCDFGHJKLMNPQRSTVWXZ";

[[nodiscard]] std::string hash_password(std::string_view password);
[[nodiscard]] bool verify_password(std::string_view hash, std::string_view password);

// Compares without leaking where the texts differ.
[[nodiscard]] bool equal_secret(std::string_view a, std::string_view b);

} // namespace orvane::dispatch
