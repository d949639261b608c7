#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "output_file.h"
#include "wide_path.h"

namespace frameburst {
namespace {

// Creations and renames hold this shared; output_file_stop_all takes it exclusively and never
// gives it back, so that once a console control event has begun to clean up, no writing thread
// makes another file appear while the process ends.
SRWLOCK g_names = SRWLOCK_INIT;
std::atomic_flag g_stopping = ATOMIC_FLAG_INIT;

class SharedNames {
  public:
    SharedNames() { ::AcquireSRWLockShared(&g_names); }
    SharedNames(const SharedNames&) = delete;
    SharedNames& operator=(const SharedNames&) = delete;
    ~SharedNames() { ::ReleaseSRWLockShared(&g_names); }
};

HANDLE as_handle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

// Pieces up to this size are gathered into one WriteFile call, as writev would pass them.
constexpr std::size_t GATHER_BYTES = std::size_t{64} << 10;
// WriteFile takes 32-bit counts: larger pieces go out in parts of this size.
constexpr std::size_t MAX_WRITE_BYTES = std::size_t{64} << 20;

bool write_fully(HANDLE h, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD want = static_cast<DWORD>(size < MAX_WRITE_BYTES ? size : MAX_WRITE_BYTES);
        DWORD wrote = 0;
        if (!::WriteFile(h, data, want, &wrote, nullptr) || wrote == 0) {
            return false;
        }
        data += wrote;
        size -= wrote;
    }
    return true;
}

}  // namespace

NativeOutputFile::~NativeOutputFile() {
    if (handle_ != -1) {
        ::CloseHandle(as_handle(handle_));
    }
}

bool NativeOutputFile::create_new(const char* name) {
    try {
        const std::wstring wide = win32_file_name(name);
        const SharedNames names;
        // Shared for deletion, so that a console control event can remove the file while it is
        // being written (it then disappears when its handle closes, at the latest when the
        // process ends).
        const auto open = [&] {
            return ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        HANDLE h = open();
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS &&
            ::DeleteFileW(wide.c_str())) {
            h = open();
        }
        if (h == INVALID_HANDLE_VALUE) {
            return false;
        }
        handle_ = reinterpret_cast<std::intptr_t>(h);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool NativeOutputFile::write_all(OutputBuffer* buffers, std::size_t count) {
    const HANDLE h = as_handle(handle_);
    // Small pieces (a header, rows, the directory) are copied together so that a small file
    // takes one call, as one writev does on other systems; large pieces go out from where they are.
    char gathered[GATHER_BYTES];
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* data = static_cast<const char*>(buffers[i].data);
        const std::size_t size = buffers[i].size;
        if (used + size > GATHER_BYTES) {
            if (used > 0 && !write_fully(h, gathered, used)) {
                return false;
            }
            used = 0;
        }
        if (size >= GATHER_BYTES) {
            if (!write_fully(h, data, size)) {
                return false;
            }
        } else {
            std::memcpy(gathered + used, data, size);
            used += size;
        }
    }
    return used == 0 || write_fully(h, gathered, used);
}

bool NativeOutputFile::sync() {
    return ::FlushFileBuffers(as_handle(handle_)) != 0;
}

bool NativeOutputFile::close() {
    const HANDLE h = as_handle(handle_);
    handle_ = -1;
    return ::CloseHandle(h) != 0;
}

bool output_file_replace(const char* from, const char* to, bool durable) {
    try {
        const std::wstring wide_from = win32_file_name(from);
        const std::wstring wide_to = win32_file_name(to);
        const SharedNames names;
        const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
        return ::MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags) != 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

OutputRename output_file_rename_new(const char* from, const char* to, bool durable) {
    try {
        const std::wstring wide_from = win32_file_name(from);
        const std::wstring wide_to = win32_file_name(to);
        const SharedNames names;
        // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name, in one step.
        const DWORD flags = durable ? MOVEFILE_WRITE_THROUGH : 0;
        if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags) != 0) {
            return OutputRename::done;
        }
        const DWORD error = ::GetLastError();
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
                   ? OutputRename::name_taken
                   : OutputRename::failed;
    } catch (const std::bad_alloc&) {
        return OutputRename::failed;
    }
}

bool output_file_sync_directory(const char*) {
    // Renames with MOVEFILE_WRITE_THROUGH are on stable storage when they return; the system has
    // no way to flush a directory as such.
    return true;
}

bool output_file_name_taken(const char* name) {
    try {
        return ::GetFileAttributesW(win32_file_name(name).c_str()) != INVALID_FILE_ATTRIBUTES;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

// The volume and file index of `name`, which identify a file or directory on one system.
bool file_identity(const char* name, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE h = ::CreateFileW(win32_file_name(name).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    return ok;
}

}  // namespace

bool output_file_same(const char* a, const char* b) {
    try {
        BY_HANDLE_FILE_INFORMATION ia{};
        BY_HANDLE_FILE_INFORMATION ib{};
        return file_identity(a, ia) && file_identity(b, ib) &&
               ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
               ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void output_file_remove(const char* name) noexcept {
    try {
        ::DeleteFileW(win32_file_name(name).c_str());
    } catch (const std::bad_alloc&) {
    }
}

void output_file_stop_all() noexcept {
    if (!g_stopping.test_and_set()) {
        ::AcquireSRWLockExclusive(&g_names);
    }
}

void output_file_discard(const char* name) noexcept {
    output_file_remove(name);
}

}  // namespace frameburst
