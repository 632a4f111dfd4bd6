// Fuzzes what the updater reads from the network: the update manifest (and
// the minisign signature inside it), public keys, versions and addresses.
// A parsed signature is also verified, so its fields reach libsodium.
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/version.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::update;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const PublicKey key = [] {
        auto k = parse_public_key("RWT0gCOnUxfBpUU4J8WrhQcccSxH7iMkePGuP0JZja9apzetRl49VAvO");
        return std::get<PublicKey>(k);
    }();
    if (auto m = parse_manifest(text); auto* manifest = std::get_if<Manifest>(&m)) {
        (void)verify(key, manifest->signature, {data, size});
        (void)url_allowed(manifest->url);
    }
    if (auto s = parse_signature(text); auto* sig = std::get_if<Signature>(&s)) (void)verify(key, *sig, {data, size});
    (void)parse_public_key(text);
    (void)parse_version(text);
    (void)url_allowed(text);
    return 0;
}
