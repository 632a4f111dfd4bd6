// Windows Credential Manager: one generic credential per application.
#include "platform/credentials.h"
#include "platform/windows/text.h"

#include <windows.h>
#include <wincred.h>

#include <cstdio>
#include <string>

namespace orvane::platform {
namespace {

// CRED_MAX_CREDENTIAL_BLOB_SIZE of the Windows SDK (5 × 512 bytes); mingw-w64's
// wincred.h still has the older 512.
constexpr std::size_t MAX_CREDENTIAL_BLOB = 5 * 512;

class CredentialManagerStore : public TokenStore {
public:
    explicit CredentialManagerStore(std::string_view app_id) : target_(win::wide(app_id) + L"/device-token") {}

    TokenMap load() override {
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return {};
        std::string body(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
        CredFree(cred);
        return decode_token_map(body);
    }

    bool save(const TokenMap& values) override {
        if (values.empty()) {
            return CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND;
        }
        std::string body = encode_token_map(values);
        // Refused whole: a cut token would be stored and fail later as a
        // revoked device. Its length is said, never its value.
        if (body.size() > MAX_CREDENTIAL_BLOB) {
            std::fprintf(stderr,
                         "[setup] the device token is too long for the Windows Credential Manager (%zu bytes to store, "
                         "at most %zu)\n",
                         body.size(), MAX_CREDENTIAL_BLOB);
            std::fflush(stderr);
            return false;
        }
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = const_cast<LPWSTR>(target_.c_str());
        cred.CredentialBlobSize = static_cast<DWORD>(body.size());
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(body.data());
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (CredWriteW(&cred, 0)) return true;
        std::fprintf(stderr, "[setup] the Windows Credential Manager refused the device token: %s\n",
                     win::system_error_text(GetLastError()).c_str());
        std::fflush(stderr);
        return false;
    }

private:
    std::wstring target_;
};

} // namespace

std::unique_ptr<TokenStore> open_token_store(std::string_view app_id, const std::string&) {
    return std::make_unique<CredentialManagerStore>(app_id);
}

} // namespace orvane::platform
