/*
 * Finds the user's roaming application data folder and replaces files so that a reader of the
 * target path doesn't meet half-written contents. A write goes to a temporary file first, is
 * flushed, and is then moved over the target; a failure before the move leaves the old file as it
 * was. Errors come back as text, and an empty Error means success.
 */
#include "platform/paths.h"
#include "platform/windows/text.h"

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

namespace {
std::string error_text(DWORD code) { return win::system_error_text(code); }
} // namespace

Error write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::path tmp = path;
    // The temporary file stays in the target's folder, since this move cannot cross volumes.
    // Process 4711 writes settings.json through settings.json.tmp-4711, so two processes don't
    // share one.
    tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId());
    HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return error_text(GetLastError());
    DWORD written = 0;
    // Flushed before the move, so the target's name never points at data still in the cache.
    const bool ok = WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                    written == contents.size() && FlushFileBuffers(file);
    // Taken before CloseHandle, which may overwrite the thread's last error.
    const DWORD err = ok ? 0 : GetLastError();
    CloseHandle(file);
    // MOVEFILE_WRITE_THROUGH: the call returns once the move is on the disk.
    if (!ok || !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD why = ok ? GetLastError() : err;
        std::string text = error_text(why);
        // A temporary file that stays behind is said too, never left silently.
        if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
            text += "; the temporary file " + win::utf8(tmp.wstring()) + " is left: " + error_text(GetLastError());
        return text;
    }
    return std::nullopt;
}

Error write_private_file_atomically(const std::filesystem::path& path, std::string_view contents) {
    // The user's own profile folders are private already.
    return write_file_atomically(path, contents);
}

} // namespace orvane::platform
