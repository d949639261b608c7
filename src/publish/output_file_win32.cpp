#include <io.h>
#include <windows.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cwchar>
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

// A handle that `Close` ends when it goes out of scope: a file's from CreateFileW (CloseHandle),
// a directory search's from FindFirstFileExW (FindClose).
template <BOOL(WINAPI* Close)(HANDLE)>
class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE h) : h_(h) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() {
        if (valid()) {
            Close(h_);
        }
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

  private:
    HANDLE h_;
};

using FileHandle = ScopedHandle<::CloseHandle>;
using FindHandle = ScopedHandle<::FindClose>;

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

// Opens `name` (links followed unless `flags` holds FILE_FLAG_OPEN_REPARSE_POINT) only to query
// it: no data access, every kind of sharing, so that it disturbs no other handle. Directories
// open too.
HANDLE open_for_query(const std::wstring& name, DWORD flags) {
    return ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

FileIdentity identity_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        return FileIdentity{};
    }
    return FileIdentity{
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
}

FileIdentity identity_of_name(const char* name, DWORD flags) {
    try {
        const FileHandle h(open_for_query(win32_file_name(name), flags));
        return h.valid() ? identity_of(h.get()) : FileIdentity{};
    } catch (const std::bad_alloc&) {
        return FileIdentity{};
    }
}

// Whether `name` lies in the namespace of named pipes (\\.\pipe\..., \\?\pipe\..., either
// slash).
bool is_pipe_name(const std::wstring& name) {
    const auto slash = [&](std::size_t i) { return name[i] == L'\\' || name[i] == L'/'; };
    // "\\.\pipe\" and at least one character of the pipe's own name.
    if (name.size() < 10 || !slash(0) || !slash(1) || (name[2] != L'.' && name[2] != L'?') ||
        !slash(3) || !slash(8)) {
        return false;
    }
    return ::_wcsnicmp(name.c_str() + 4, L"pipe", 4) == 0;
}

// The kind of what an open handle reaches.
OutputKind kind_of(HANDLE h) {
    const DWORD type = ::GetFileType(h);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        return OutputKind::stream;
    }
    if (type != FILE_TYPE_DISK) {
        return OutputKind::other;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        return OutputKind::other;  // a volume or a disk opened as a device
    }
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? OutputKind::directory
                                                                   : OutputKind::regular;
}

// The form of a final name (GetFinalPathNameByHandleW gives \\?\C:\... and \\?\UNC\...) that the
// user would write, when it is short enough to be passed so.
std::wstring without_extended_prefix(const std::wstring& name) {
    constexpr std::size_t CLASSIC_LIMIT = MAX_PATH - 12;  // as win32_file_name
    if (name.compare(0, 8, L"\\\\?\\UNC\\") == 0 && name.size() - 6 < CLASSIC_LIMIT) {
        return L"\\\\" + name.substr(8);
    }
    if (name.compare(0, 4, L"\\\\?\\") == 0 && name.size() - 4 < CLASSIC_LIMIT &&
        name.size() >= 6 && name[5] == L':') {
        return name.substr(4);
    }
    return name;
}

}  // namespace

NativeOutputFile::~NativeOutputFile() {
    close();
}

bool NativeOutputFile::create_unnamed(const char* /*name*/, bool& unsupported) {
    // Every file on Windows has a name from its creation on.
    unsupported = true;
    return false;
}

OutputLink NativeOutputFile::create_named(const char* temp) {
    try {
        const std::wstring wide = win32_file_name(temp);
        const SharedNames names;
        // The handle holds the file until close(): other runs test for it by opening the file with
        // no sharing at all (output_file_remove_stale), which fails while any handle is open.
        // Shared for deletion, so that it can be renamed into place while open and so that a
        // console control event can remove it while it is being written (it then disappears when
        // its handle closes, at the latest when the process ends).
        const HANDLE h =
            ::CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                       ? OutputLink::name_taken
                       : OutputLink::failed;
        }
        handle_ = reinterpret_cast<std::intptr_t>(h);
        return OutputLink::done;
    } catch (const std::bad_alloc&) {
        return OutputLink::failed;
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

bool NativeOutputFile::write_at(std::uint64_t offset, const void* data, std::size_t size) {
    // A synchronous handle writes at the offset an OVERLAPPED gives, and then goes on from the end
    // of that write; so the offset of the appends is put back afterwards.
    const HANDLE h = as_handle(handle_);
    LARGE_INTEGER zero{};
    LARGE_INTEGER end{};
    if (!::SetFilePointerEx(h, zero, &end, FILE_CURRENT)) {
        return false;
    }
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD want = static_cast<DWORD>(size < MAX_WRITE_BYTES ? size : MAX_WRITE_BYTES);
        DWORD wrote = 0;
        if (!::WriteFile(h, p, want, &wrote, &at) || wrote == 0) {
            return false;
        }
        p += wrote;
        size -= wrote;
        offset += wrote;
    }
    return ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) != 0;
}

bool NativeOutputFile::resize(std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(as_handle(handle_), FileEndOfFileInfo, &end, sizeof end) !=
           0;
}

bool NativeOutputFile::sync() {
    return ::FlushFileBuffers(as_handle(handle_)) != 0;
}

bool NativeOutputFile::end_writes() {
    // WriteFile has reported every failure already; the handle stays open, holding the file.
    return true;
}

OutputLink NativeOutputFile::link(const char* /*name*/) {
    return OutputLink::failed;  // no unnamed files (create_unnamed)
}

bool NativeOutputFile::hold() {
    return false;  // no unnamed files (create_unnamed)
}

FileIdentity NativeOutputFile::identity() const {
    return handle_ == -1 ? FileIdentity{} : identity_of(as_handle(handle_));
}

bool NativeOutputFile::close() {
    if (handle_ == -1) {
        return true;
    }
    const HANDLE h = as_handle(handle_);
    handle_ = -1;
    return ::CloseHandle(h) != 0;
}

// The file is still open here (publish closes it after the rename): its handle shares deletion,
// which is all a rename of an open file needs.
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

OutputLink output_file_rename_new(const char* from, const char* to, bool durable) {
    try {
        const std::wstring wide_from = win32_file_name(from);
        const std::wstring wide_to = win32_file_name(to);
        const SharedNames names;
        // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name, in one step.
        const DWORD flags = durable ? MOVEFILE_WRITE_THROUGH : 0;
        if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags) != 0) {
            return OutputLink::done;
        }
        const DWORD error = ::GetLastError();
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? OutputLink::name_taken
                                                                           : OutputLink::failed;
    } catch (const std::bad_alloc&) {
        return OutputLink::failed;
    }
}

bool output_file_sync_directory(const char*) {
    // Renames with MOVEFILE_WRITE_THROUGH are on stable storage when they return; the system has
    // no way to flush a directory as such.
    return true;
}

bool output_file_regular_size(const char* name, std::uint64_t& size) {
    try {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!::GetFileAttributesExW(win32_file_name(name).c_str(), GetFileExInfoStandard, &data) ||
            (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
                0) {
            return false;
        }
        size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

OutputKind output_file_kind(const char* name) {
    try {
        const std::wstring wide = win32_file_name(name);
        if (is_pipe_name(wide)) {
            // Opening a pipe would take one of its server's instances; waiting for one with no
            // time to wait does not. A pipe whose instances are all busy exists as well.
            if (::WaitNamedPipeW(wide.c_str(), 1)) {
                return OutputKind::stream;
            }
            const DWORD error = ::GetLastError();
            return error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY ? OutputKind::stream
                                                                          : OutputKind::none;
        }
        DWORD error = 0;
        {
            const FileHandle h(open_for_query(wide, 0));
            if (h.valid()) {
                return kind_of(h.get());
            }
            error = ::GetLastError();
        }
        const DWORD attributes = ::GetFileAttributesW(wide.c_str());  // of the entry itself
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD entry_error = ::GetLastError();
            if (entry_error == ERROR_FILE_NOT_FOUND || entry_error == ERROR_PATH_NOT_FOUND) {
                return OutputKind::none;
            }
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return OutputKind::other;  // a link whose target is missing, or a loop
        } else if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
            // Held without sharing by another process, or closed to this user: the entry says
            // what it is.
            return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? OutputKind::directory
                                                                : OutputKind::regular;
        }
        // A device that takes no handle for queries alone (the console): asked as a writer would.
        const FileHandle writer(::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
        return writer.valid() && kind_of(writer.get()) == OutputKind::stream ? OutputKind::stream
                                                                             : OutputKind::other;
    } catch (const std::bad_alloc&) {
        return OutputKind::other;
    }
}

FileIdentity output_file_identity(const char* name) {
    return identity_of_name(name, 0);
}

FileIdentity output_file_entry_identity(const char* name) {
    return identity_of_name(name, FILE_FLAG_OPEN_REPARSE_POINT);
}

FileIdentity output_file_identity(std::FILE* stream) {
    const int fd = ::_fileno(stream);
    if (fd < 0) {
        return FileIdentity{};
    }
    const intptr_t h = ::_get_osfhandle(fd);
    if (h == -1 || h == -2) {  // -2: a stream with no system handle behind it
        return FileIdentity{};
    }
    return identity_of(reinterpret_cast<HANDLE>(h));
}

bool output_file_list(const char* directory,
                      const std::function<void(const char* entry, std::uint64_t index)>& visit) {
    try {
        std::string pattern = directory;
        if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/' &&
            pattern.back() != ':') {
            pattern += '\\';
        }
        pattern += '*';
        WIN32_FIND_DATAW found{};
        const FindHandle search(::FindFirstFileExW(win32_file_name(pattern.c_str()).c_str(),
                                                   FindExInfoBasic, &found, FindExSearchNameMatch,
                                                   nullptr, FIND_FIRST_EX_LARGE_FETCH));
        if (!search.valid()) {
            // The root of a drive has no "." and "..": empty, it has no entries at all.
            return ::GetLastError() == ERROR_FILE_NOT_FOUND;
        }
        do {
            if (std::wcscmp(found.cFileName, L".") == 0 ||
                std::wcscmp(found.cFileName, L"..") == 0) {
                continue;
            }
            const std::string entry = win32_utf8(found.cFileName);
            if (!entry.empty()) {
                visit(entry.c_str(), 0);
            }
        } while (::FindNextFileW(search.get(), &found));
        return ::GetLastError() == ERROR_NO_MORE_FILES;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool output_file_remove_stale(const char* name) {
    try {
        // No sharing at all: the open fails with a sharing violation while any process has the
        // file open, as a run holds its temporary files (create_named) until they are renamed.
        // The system closes a process's handles when it ends, however it ends. Links are not
        // followed: only the entry itself is ever removed.
        const FileHandle h(::CreateFileW(win32_file_name(name).c_str(),
                                         DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h.valid() || ::GetFileType(h.get()) != FILE_TYPE_DISK) {
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(h.get(), &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
                0) {
            return false;
        }
        // Marked for deletion through the handle that no other can share: the file goes when it
        // closes, and nothing can open it in between.
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        return ::SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition,
                                            sizeof disposition) != 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool output_file_resolve_links(const char* name, std::string& target) {
    try {
        target = name;
        const std::wstring wide = win32_file_name(name);
        const DWORD attributes = ::GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            return true;
        }
        const FileHandle h(open_for_query(wide, 0));
        if (!h.valid()) {
            // A chain that does not end; a link to nothing is written as its own name.
            return ::GetLastError() != ERROR_CANT_RESOLVE_FILENAME;
        }
        const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
        const DWORD needed = ::GetFinalPathNameByHandleW(h.get(), nullptr, 0, flags);
        if (needed == 0) {
            return false;
        }
        std::wstring final_name(needed, L'\0');
        const DWORD got = ::GetFinalPathNameByHandleW(h.get(), final_name.data(), needed, flags);
        if (got == 0 || got >= needed) {
            return false;
        }
        final_name.resize(got);
        target = win32_utf8(without_extended_prefix(final_name).c_str());
        return !target.empty();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

// The final name of what an open handle reaches, in the form a user would write it; empty when
// the system cannot tell it.
std::string final_name_of(HANDLE h) {
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD needed = ::GetFinalPathNameByHandleW(h, nullptr, 0, flags);
    if (needed == 0) {
        return {};
    }
    std::wstring final_name(needed, L'\0');
    const DWORD got = ::GetFinalPathNameByHandleW(h, final_name.data(), needed, flags);
    if (got == 0 || got >= needed) {
        return {};
    }
    final_name.resize(got);
    return win32_utf8(without_extended_prefix(final_name).c_str());
}

}  // namespace

bool output_file_resolve_directory(const char* directory, std::string& resolved) {
    try {
        const FileHandle h(open_for_query(win32_file_name(directory), 0));
        if (!h.valid() || kind_of(h.get()) != OutputKind::directory) {
            return false;
        }
        resolved = final_name_of(h.get());
        return !resolved.empty();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::intptr_t output_file_lock_directory(const char* name) {
    // A named mutex of the session, named after the directory's final name (letter case aside,
    // as the file systems ignore it): a process that ends while it holds it gives it up.
    try {
        std::string directory = name;
        const std::size_t slash = directory.find_last_of("/\\");
        directory = slash == std::string::npos ? std::string(".") : directory.substr(0, slash + 1);
        std::string resolved;
        if (!output_file_resolve_directory(directory.c_str(), resolved)) {
            return -1;
        }
        std::uint64_t hash = 14695981039346656037ull;
        for (const char c : resolved) {
            const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
            hash = (hash ^ static_cast<unsigned char>(lower)) * 1099511628211ull;
        }
        wchar_t mutex_name[64];
        std::swprintf(mutex_name, 64, L"Local\\frameburst-publish-%016llx",
                      static_cast<unsigned long long>(hash));
        const HANDLE m = ::CreateMutexW(nullptr, FALSE, mutex_name);
        if (m == nullptr) {
            return -1;
        }
        const DWORD waited = ::WaitForSingleObject(m, INFINITE);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
            ::CloseHandle(m);
            return -1;
        }
        return reinterpret_cast<std::intptr_t>(m);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

void output_file_unlock_directory(std::intptr_t lock) noexcept {
    if (lock != -1) {
        ::ReleaseMutex(as_handle(lock));
        ::CloseHandle(as_handle(lock));
    }
}

std::intptr_t output_file_open_stream(const char* name) {
    try {
        const HANDLE h =
            ::CreateFileW(win32_file_name(name).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

bool output_file_stream_write(std::intptr_t handle, const void* data, std::size_t size) {
    return write_fully(as_handle(handle), static_cast<const char*>(data), size);
}

bool output_file_stream_close(std::intptr_t handle) {
    return ::CloseHandle(as_handle(handle)) != 0;
}

std::uint64_t output_file_process_salt() {
    LARGE_INTEGER counter{};
    ::QueryPerformanceCounter(&counter);
    return (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^
           static_cast<std::uint64_t>(counter.QuadPart) ^ (::GetTickCount64() << 20);
}

void output_file_remove(const char* name) noexcept {
    try {
        ::DeleteFileW(win32_file_name(name).c_str());
    } catch (const std::bad_alloc&) {
    }
}

bool output_file_make_directory(const char* name) {
    try {
        const std::wstring wide = win32_file_name(name);
        if (::CreateDirectoryW(wide.c_str(), nullptr)) {
            return true;
        }
        const DWORD attributes = ::GetFileAttributesW(wide.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool output_file_remove_directory(const char* name) noexcept {
    try {
        const std::wstring wide = win32_file_name(name);
        return ::RemoveDirectoryW(wide.c_str()) ||
               ::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES;
    } catch (const std::bad_alloc&) {
        return false;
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
