/*
 * Reads minisign keys and signatures from text and verifies them with libsodium. The parsers cut
 * the text into lines, decode the base64 ones and copy fixed byte ranges into PublicKey and
 * Signature. verify checks the signature over the data and then hands over to
 * verify_trusted_comment, which can also run alone when there is no data yet. parse_signed_release
 * only reads the comment's fields and checks no signature, so its result vouches for something
 * only once verify_trusted_comment has accepted that comment.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace orvane::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The closing blank belongs to the prefix: the text after it must be exactly the bytes the global
// signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";
// Longer comment lines are refused (minisign itself caps them near 1 KiB).
constexpr std::size_t kMaxCommentLine = 1024;

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads calling; it returns 1 when the
    // library was already initialized, so only a negative result is a failure.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
    // Room for every full group of four characters plus one partial group: 56 characters give 45
    // bytes, of which a key line fills 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // With an end pointer given, the decoder may stop at a foreign character and still report
    // success, so the end must also be the end of the text.
    if (text.empty() ||
        sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// Splits at "\n", dropping one "\r" before it; a final newline ends the last line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // "a\nb" and "a\nb\n" both give two lines, but "a\nb\n\n" gives three: a blank line at the
        // end counts, and parse_signature would refuse it as a fifth.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

Result<PublicKey> key_from_line(std::string_view line) {
    auto raw = base64(trim(line));
    // 42 bytes: two for the algorithm, eight for the key id, 32 for the key. The exact size keeps
    // the copies below in bounds.
    if (!raw || raw->size() != 2 + 8 + 32) return failed("the public key is not a minisign key");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return failed("the public key uses an unsupported algorithm");
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

} // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    text = trim(text);
    if (text.size() > 4096) return failed("the public key is not a minisign key");
    // A one-line base64 text that decodes to a key file.
    if (text.find('\n') == std::string_view::npos && !text.starts_with("RW")) {
        // A bare key line begins with the bytes "Ed", which base64 writes as "RW"; a single line
        // with another start can therefore only be an encoded key file.
        auto raw = base64(text);
        if (!raw) return failed("the public key is not a minisign key");
        const std::string file(raw->begin(), raw->end());
        // This prefix also ends the recursion: if the decoded text is again a single line, the
        // next call tries it as base64 and fails on the blank in the prefix.
        if (!std::string_view(file).starts_with(kUntrusted)) return failed("the public key is not a minisign key");
        return parse_public_key(file);
    }
    auto ls = lines(text);
    if (ls.size() == 1) return key_from_line(ls[0]);
    if (ls.size() == 2 && ls[0].starts_with(kUntrusted)) return key_from_line(ls[1]);
    return failed("the public key is not a minisign key");
}

Result<Signature> parse_signature(std::string_view text) {
    if (text.size() > 8192) return failed("the signature is too long");
    auto ls = lines(text);
    if (ls.size() != 4) return failed("the signature does not have four lines");
    if (!ls[0].starts_with(kUntrusted) || ls[0].size() > kMaxCommentLine)
        return failed("the signature lacks its untrusted comment");
    auto sig = base64(ls[1]);
    // 74 bytes: two for the algorithm, eight for the key id, 64 for the signature.
    if (!sig || sig->size() != 2 + 8 + 64) return failed("the signature line is malformed");
    Signature s;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') s.prehashed = false;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') s.prehashed = true;
    else return failed("the signature uses an unsupported algorithm");
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    if (!ls[2].starts_with(kTrusted) || ls[2].size() > kMaxCommentLine)
        return failed("the signature lacks its trusted comment");
    // Kept as written, without trimming, because a changed blank would make the global signature
    // fail.
    s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
    auto global = base64(ls[3]);
    if (!global || global->size() != 64) return failed("the global signature is malformed");
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

Error verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
    if (!sodium_ready()) return std::string("the signature library could not start");
    // The ids are compared first so that a package signed with another key gets a message naming
    // both; a matching id proves nothing by itself, and the signature checks still decide.
    if (sig.key_id != key.key_id)
        return "the package is signed by another key (" + key_id_text(sig.key_id) + ", expected " +
               key_id_text(key.key_id) + ")";
    int rc = 0;
    if (sig.prehashed) {
        // The full 64 bytes of BLAKE2b are needed: a shorter output is a different hash, not a
        // prefix of this one, and would not verify.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (rc != 0) return std::string("the package's signature does not verify");
    return verify_trusted_comment(key, sig);
}

Error verify_trusted_comment(const PublicKey& key, const Signature& sig) {
    if (!sodium_ready()) return std::string("the signature library could not start");
    if (sig.key_id != key.key_id)
        return "the package is signed by another key (" + key_id_text(sig.key_id) + ", expected " +
               key_id_text(key.key_id) + ")";
    // The signed message is the 64 signature bytes followed by the comment, so a comment of 80
    // bytes makes 144. This ties the comment to one signature.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return std::string("the trusted comment's signature does not verify");
    return std::nullopt;
}

Result<SignedRelease> parse_signed_release(std::string_view comment) {
    SignedRelease r;
    bool seen[3] = {false, false, false};
    const std::pair<std::string_view, std::string*> fields[] = {
        {"version", &r.version}, {"file", &r.file}, {"platform", &r.platform}};
    while (!comment.empty()) {
        const auto start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        comment.remove_prefix(start);
        const auto end = comment.find_first_of(" \t");
        const std::string_view token = comment.substr(0, end);
        comment.remove_prefix(end == std::string_view::npos ? comment.size() : end);
        const auto colon = token.find(':');
        if (colon == std::string_view::npos) continue; // minisign's bare "hashed"
        // The name ends at the first colon, so a value may contain more of them. Names outside the
        // table, such as timestamp, are skipped.
        const std::string_view name = token.substr(0, colon);
        for (std::size_t i = 0; i < 3; ++i) {
            if (name != fields[i].first) continue;
            if (seen[i]) return failed("the signature names its " + std::string(name) + " twice");
            seen[i] = true;
            *fields[i].second = std::string(token.substr(colon + 1));
        }
    }
    for (std::size_t i = 0; i < 3; ++i) {
        // A field given without a value, as in "version:", is refused like a missing one.
        if (!seen[i] || fields[i].second->empty())
            return failed("the signature does not name the release's " + std::string(fields[i].first) +
                          " (its trusted comment must carry version:, file: and platform:)");
    }
    return r;
}

std::string key_id_text(const KeyId& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The id is stored with its least significant byte first, so it is read backwards: a last byte
    // of 0xA8 puts "A8" at the front.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += hex[*it >> 4];
        out += hex[*it & 15];
    }
    return out;
}

} // namespace orvane::update
