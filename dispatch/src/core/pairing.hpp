// Device pairing, service side: hand out short codes, let a signed-in person
// approve one, and give the polling device its token exactly once.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "store.hpp"

namespace orvane::dispatch {

struct PairingOptions {
    Millis code_ttl_ms = 300'000;
    // Set by --demo: every new code is approved for this account at once.
    std::optional<Account> auto_approve;
};

struct PairStart {
    std::string code;   // shown as XXXX-XXXX
    int expires_in = 0; // seconds
};

struct PollAnswer {
    enum Kind { pending, claimed, not_found } kind = not_found;
    std::string token; // set when claimed
};

class Pairing {
public:
    Pairing(Store& store, const Clock& clock, PairingOptions opts = {});

    PairStart start();
    PollAnswer poll(std::string_view code);
    CodeDecision decide(std::string_view code, const Account& who, bool approve);

    // "bcdf-ghjk", "BCDFGHJK" and " BCDF-GHJK " all name the same code;
    // anything outside the alphabet gives nothing.
    [[nodiscard]] static std::optional<std::string> normalize(std::string_view code);
    [[nodiscard]] static std::string display(std::string_view normalized);

    // Forgets expired codes.
    void sweep();

private:
    Store& store_;
    const Clock& clock_;
    PairingOptions opts_;
};

} // namespace orvane::dispatch
