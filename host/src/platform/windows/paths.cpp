#include "platform/paths.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace orvane::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(hr) && path && *path) out = std::filesystem::path(path);
    CoTaskMemFree(path); // also required after a failure
    return out;
}

} // namespace orvane::platform
