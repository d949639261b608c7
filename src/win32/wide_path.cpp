/*
 * Converts names between UTF-8 and UTF-16 with the Win32 conversion calls, and makes long names
 * extended-length. win32_file_name converts the name first, then calls GetFullPathNameW twice:
 * once for the size, once to fill a buffer of that size.
 */
#include "wide_path.h"

#include <windows.h>

#include <climits>
#include <cstring>

namespace frameburst {
namespace {

// Below MAX_PATH by the 12 characters the system keeps for an 8.3 name in a directory's path.
constexpr std::size_t CLASSIC_LIMIT = MAX_PATH - 12;

}  // namespace

std::wstring win32_wide(const char* utf8) {
    const std::size_t length = std::strlen(utf8);
    // The conversion calls take int lengths, and the explicit length leaves the terminator
    // unconverted. Empty text gives an empty result.
    if (length == 0 || length > INT_MAX) {
        return {};
    }
    const int size = static_cast<int>(length);
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8, size, nullptr, 0);
    // A failed conversion (n of 0) yields an empty string.
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, utf8, size, wide.data(), n);
    }
    return wide;
}

std::string win32_utf8(const wchar_t* wide) {
    const std::size_t length = std::wcslen(wide);
    // Each UTF-16 unit takes at most three UTF-8 bytes, so this bound keeps the output size within
    // int.
    if (length == 0 || length > INT_MAX / 4) {
        return {};
    }
    const int size = static_cast<int>(length);
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide, size, utf8.data(), n, nullptr, nullptr);
    }
    return utf8;
}

std::wstring win32_file_name(const char* utf8) {
    std::wstring name = win32_wide(utf8);
    if (name.empty() || name.rfind(L"\\\\?\\", 0) == 0) {
        return name;
    }
    const DWORD needed = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    // needed counts the terminator. For example, needed 249 gives a 248-character path, which is
    // not below 248, so it becomes extended-length.
    if (needed == 0 || needed - 1 < CLASSIC_LIMIT) {
        return name;
    }
    std::wstring full(needed, L'\0');
    const DWORD got = ::GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
    // A result at or above needed leaves the buffer incomplete, so the name is kept as given.
    if (got == 0 || got >= needed) {
        return name;
    }
    full.resize(got);
    if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0) {
        return full;  // a device name, or already extended-length
    }
    // For example, \\server\share\a becomes \\?\UNC\server\share\a.
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

}  // namespace frameburst
