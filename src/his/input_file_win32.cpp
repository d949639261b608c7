/*
 * Windows services for HIS input. Names are opened with _wfopen under the wide name that
 * win32_file_name gives, and an allocation failure there yields null. The standard input is
 * switched to binary mode so its bytes arrive untranslated. HisInputAt reads disk files at offsets
 * through a handle that ReOpenFile creates, so the stream's own file pointer stays where it is.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <new>
#include <string>

#include "input_file.h"
#include "wide_path.h"

namespace frameburst {

std::FILE* his_open_input(const char* name) {
    try {
        return ::_wfopen(win32_file_name(name).c_str(), L"rb");
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::FILE* his_standard_input() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    return stdin;
}

HisInputAt::HisInputAt(std::FILE* in) {
    // A read at an offset moves a handle's file pointer, which the stream relies on: the reader
    // opens the file anew, with a pointer of its own.
    const int fd = ::_fileno(in);
    if (fd < 0) {
        return;
    }
    const auto stream = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    // Pipes, consoles and other non-disk handles leave the reader unusable.
    if (stream == INVALID_HANDLE_VALUE || ::GetFileType(stream) != FILE_TYPE_DISK) {
        return;
    }
    const HANDLE own = ::ReOpenFile(stream, GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (own != INVALID_HANDLE_VALUE) {
        handle_ = reinterpret_cast<std::intptr_t>(own);
    }
}

// Unlike on POSIX, the handle belongs to the reader and is closed here.
HisInputAt::~HisInputAt() {
    if (handle_ != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

std::uint64_t HisInputAt::read(std::uint64_t offset, void* dest, std::uint64_t bytes,
                               int& error) const {
    error = 0;
    const auto h = reinterpret_cast<HANDLE>(handle_);
    auto* p = static_cast<unsigned char*>(dest);
    std::uint64_t got = 0;
    while (got < bytes) {
        const std::uint64_t left = bytes - got;
        // Chunks of at most 2^30 bytes fit a DWORD count.
        const DWORD want = left < (DWORD{1} << 30) ? static_cast<DWORD>(left) : DWORD{1} << 30;
        OVERLAPPED at{};
        // The 64-bit offset is split into the low and high halves of OVERLAPPED, which ReadFile
        // reads at.
        at.Offset = static_cast<DWORD>(offset + got);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD n = 0;
        if (!::ReadFile(h, p + got, want, &n, &at)) {
            // End of file stops the loop without an error. Any other failure has no errno value,
            // so EIO stands in for it.
            if (::GetLastError() != ERROR_HANDLE_EOF) {
                error = EIO;
            }
            break;
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return got;
}

std::uint64_t HisInputAt::size() const {
    LARGE_INTEGER size{};
    // Reports 0 when the size cannot be read.
    return ::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size) != 0
               ? static_cast<std::uint64_t>(size.QuadPart)
               : 0;
}

bool his_input_is_device(std::FILE* in) {
    const intptr_t handle = ::_get_osfhandle(::_fileno(in));
    // FILE_TYPE_CHAR covers consoles and character devices such as NUL.
    return handle != -1 && ::GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_CHAR;
}

bool his_input_skip(std::FILE* in, std::uint64_t bytes) {
    // Counts above INT64_MAX are refused before the signed cast.
    return bytes <= static_cast<std::uint64_t>(INT64_MAX) &&
           ::_fseeki64(in, static_cast<__int64>(bytes), SEEK_CUR) == 0;
}

}  // namespace frameburst
