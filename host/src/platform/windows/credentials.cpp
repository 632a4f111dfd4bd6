// Windows Credential Manager: one generic credential per application.
#include "platform/credentials.h"

#include <windows.h>
#include <wincred.h>

#include <string>

namespace orvane::platform {
namespace {

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

class CredentialManagerStore : public TokenStore {
public:
    explicit CredentialManagerStore(std::string_view app_id) : target_(widen(app_id) + L"/device-token") {}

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
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = const_cast<LPWSTR>(target_.c_str());
        cred.CredentialBlobSize = static_cast<DWORD>(body.size());
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(body.data());
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        return CredWriteW(&cred, 0) != FALSE;
    }

private:
    std::wstring target_;
};

} // namespace

std::unique_ptr<TokenStore> open_token_store(std::string_view app_id, const std::string&) {
    return std::make_unique<CredentialManagerStore>(app_id);
}

} // namespace orvane::platform
