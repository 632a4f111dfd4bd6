/*
 * Runs a pairing code through its life against the shared store: start files a code, decide
 * records a person's answer, and poll trades an approved code for a token. Codes are stored as
 * eight bare capitals, and typed ones pass through normalize before any lookup.
 */
#include "pairing.hpp"

#include "crypto.hpp"

namespace orvane::dispatch {

Pairing::Pairing(Store& store, const Clock& clock, PairingOptions opts)
    : store_(store), clock_(clock), opts_(std::move(opts)) {}

std::optional<std::string> Pairing::normalize(std::string_view code) {
    std::string out;
    for (char c : code) {
        if (c == '-' || c == ' ') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (kPairAlphabet.find(c) == std::string_view::npos) return std::nullopt;
        out.push_back(c);
        // Stopping at the ninth letter keeps the result short however long the input is.
        if (out.size() > 8) return std::nullopt;
    }
    if (out.size() != 8) return std::nullopt;
    return out;
}

// Expects the output of normalize; substr throws when there are fewer than four characters.
std::string Pairing::display(std::string_view normalized) {
    return std::string(normalized.substr(0, 4)) + "-" + std::string(normalized.substr(4));
}

PairStart Pairing::start() {
    const Millis now = clock_.now_ms();
    PairCode pc;
    pc.expires_at = now + opts_.code_ttl_ms;
    if (opts_.auto_approve) {
        pc.status = CodeStatus::approved;
        pc.account_id = opts_.auto_approve->id;
    }
    // 20^8 codes: a clash is rare, but a live code must never be handed out twice.
    for (int attempt = 0;; ++attempt) {
        pc.code = random_pair_code();
        // An expired holder of the same code is deleted before the new entry is added; a live one
        // causes another draw.
        if (auto old = store_.find_code(pc.code)) {
            if (now < old->expires_at && attempt < 16) continue;
            store_.delete_code(pc.code);
        }
        store_.add_code(pc, now);
        break;
    }
    return PairStart{display(pc.code), static_cast<int>(opts_.code_ttl_ms / 1000)};
}

PollAnswer Pairing::poll(std::string_view raw) {
    auto code = normalize(raw);
    if (!code) return {};
    const Millis now = clock_.now_ms();
    auto pc = store_.find_code(*code);
    // A code is dead from the very millisecond expires_at names, matching the test in start.
    // Unknown, expired and refused codes all get the default not_found answer.
    if (!pc || now >= pc->expires_at || pc->status == CodeStatus::refused) {
        if (pc) store_.delete_code(*code);
        return {};
    }
    if (pc->status == CodeStatus::pending) return {PollAnswer::pending, {}};
    // Only the digest goes to the store, so this answer is the one place the token itself appears.
    std::string token = random_token();
    // Not claimed: taken by a racing poll, or its account was disabled meanwhile.
    if (!store_.claim_code(*code, token_digest(token), now)) return {};
    return {PollAnswer::claimed, std::move(token)};
}

CodeDecision Pairing::decide(std::string_view raw, const Account& who, bool approve) {
    auto code = normalize(raw);
    if (!code) return CodeDecision::unknown;
    return store_.decide_code(*code, who.id, approve, clock_.now_ms());
}

// poll deletes only codes that are asked about; this clears those whose device stopped polling.
void Pairing::sweep() { store_.delete_expired_codes(clock_.now_ms()); }

} // namespace orvane::dispatch
