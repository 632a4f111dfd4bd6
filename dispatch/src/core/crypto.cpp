/*
 * Wraps libsodium to make random tokens and pairing codes, digest tokens and hash passwords.
 * crypto_init comes before the rest. The password functions share one semaphore, so signing in may
 * wait its turn, while the other calls do not queue.
 */
#include "crypto.hpp"

#include <algorithm>
#include <array>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include <sodium.h>

namespace orvane::dispatch {

void crypto_init() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string random_token() {
    std::array<unsigned char, 32> raw{};
    randombytes_buf(raw.data(), raw.size());
    // The encoded length counts a terminator: 32 bytes need 43 characters plus one, so the string
    // starts at 44 and is cut at the zero.
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

std::string token_digest(std::string_view token) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> h{};
    crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
    std::string hex(h.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), h.data(), h.size());
    hex.pop_back();
    return hex;
}

std::string random_pair_code() {
    std::string code(8, ' ');
    // randombytes_uniform keeps the letters equally likely; a random byte modulo 20 would favour
    // the first 16.
    for (auto& c : code) c = kPairAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kPairAlphabet.size()))];
    return code;
}

namespace {

// One Argon2 step holds a core (and 64 MiB) for a moment. However many workers ask at once, at
// most all cores but one hash together, so a flood of sign-ins cannot starve the threads that
// relay voice.
class HashSlot {
public:
    HashSlot() { slots().acquire(); }
    ~HashSlot() { slots().release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;

private:
    static std::counting_semaphore<64>& slots() {
        // The cast comes before the subtraction because hardware_concurrency may return 0: that
        // gives -1, clamped to 1, where unsigned arithmetic would wrap. 8 cores give 7 slots.
        static std::counting_semaphore<64> s(
            std::clamp(static_cast<std::ptrdiff_t>(std::thread::hardware_concurrency()) - 1, std::ptrdiff_t{1},
                       std::ptrdiff_t{64}));
        return s;
    }
};

} // namespace

std::string hash_password(std::string_view password) {
    HashSlot slot;
    std::array<char, crypto_pwhash_STRBYTES> out{};
    if (crypto_pwhash_str(out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    // The text carries its own salt and cost settings, so verify_password needs nothing else
    // stored.
    return std::string(out.data());
}

bool verify_password(std::string_view hash, std::string_view password) {
    std::string h(hash); // needs a terminated string
    HashSlot slot;
    return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

bool equal_secret(std::string_view a, std::string_view b) {
    // sodium_memcmp takes one length for both texts, so unequal lengths must be turned away first.
    if (a.size() != b.size()) return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace orvane::dispatch
