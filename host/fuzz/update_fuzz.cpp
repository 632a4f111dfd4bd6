// Fuzzes what the updater reads from the network: the update manifest (and
// the minisign signature inside it, and the release its trusted comment
// names), public keys, versions and addresses.
// A parsed signature is also verified, so its fields reach libsodium.
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/version_order.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::update;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const PublicKey key = [] {
        auto k = parse_public_key("RWT0gCOnUxfBpUU4J8WrhQcccSxH7iMkePGuP0JZja9apzetRl49VAvO");
        return *k;
    }();
    if (auto m = parse_manifest(text); auto* manifest = m ? &*m : nullptr) {
        (void)verify(key, manifest->signature, {data, size});
        (void)url_allowed(manifest->url);
        if (auto r = parse_signed_release(manifest->signature.trusted_comment); auto* release = r ? &*r : nullptr)
            (void)check_signed_release(*release, *manifest, "0.2.0", "linux-x86_64");
    }
    if (auto s = parse_signature(text); auto* sig = s ? &*s : nullptr) (void)verify(key, *sig, {data, size});
    (void)parse_public_key(text);
    (void)parse_version(text);
    (void)url_allowed(text);
    (void)url_file_name(text);
    (void)parse_signed_release(text);
    return 0;
}
