#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "output_file.h"

namespace frameburst {
namespace {

#ifdef IOV_MAX
constexpr std::size_t MAX_BUFFERS_PER_CALL = IOV_MAX < 1024 ? IOV_MAX : 1024;
#else
constexpr std::size_t MAX_BUFFERS_PER_CALL = 16;  // the least POSIX allows
#endif

// Links followed before a chain of them is taken for a loop, as the system does.
constexpr int MAX_LINKS = 40;

int as_fd(std::intptr_t h) {
    return static_cast<int>(h);
}

void close_quietly(std::intptr_t& h) {
    if (h >= 0) {
        ::close(as_fd(h));
        h = -1;
    }
}

// The directory part of `name`, for opening it.
std::string directory_of(const char* name) {
    const char* slash = std::strrchr(name, '/');
    return slash == nullptr ? std::string(".")
           : slash == name  ? std::string("/")
                            : std::string(name, slash);
}

// A lock other runs test before they remove a temporary file: flock locks belong to the open
// file, so the system drops them when the last descriptor closes, at the latest when the process
// ends, however it ends.
bool lock_exclusive(int fd, bool wait) {
    int r = 0;
    do {
        r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool same_entry(int fd, const char* name) {
    struct stat by_fd {};
    struct stat by_name {};
    return ::fstat(fd, &by_fd) == 0 && ::lstat(name, &by_name) == 0 &&
           by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

// Whether `directory` is a directory of a process's descriptors: /proc/PID/fd or
// /proc/PID/task/TID/fd, however it is reached (/dev/fd, /proc/self/fd, /proc/thread-self/fd,
// /proc/self/fd/../fd). `own` tells whether the process is this one.
bool is_descriptor_directory(const char* directory, bool& own) {
    char* const resolved = ::realpath(directory, nullptr);
    if (resolved == nullptr) {
        return false;
    }
    const auto number = [](const char*& p) {
        long long n = -1;
        for (; *p >= '0' && *p <= '9'; ++p) {
            n = (n < 0 ? 0 : n * 10) + (*p - '0');
            if (n > 1000000000) {
                return -1LL;
            }
        }
        return n;
    };
    const char* p = resolved;
    bool found = false;
    long long pid = -1;
    if (std::strncmp(p, "/proc/", 6) == 0) {
        p += 6;
        pid = number(p);
        if (pid >= 0 && std::strncmp(p, "/task/", 6) == 0) {
            p += 6;
            found = number(p) >= 0 && std::strcmp(p, "/fd") == 0;
        } else {
            found = pid >= 0 && std::strcmp(p, "/fd") == 0;
        }
    }
    std::free(resolved);
    own = found && pid == static_cast<long long>(::getpid());
    return found;
}

// Whether `name` names a descriptor of a process (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N and every other way to /proc/PID/fd/N): such a name leads to whatever the
// descriptor holds, a pipe, a terminal or a file it appends to, and is never a file to replace.
// `fd` gets the descriptor when it is one of this process's, else -1.
bool names_descriptor(const char* name, int& fd) {
    fd = -1;
    if (std::strcmp(name, "/dev/stdout") == 0 || std::strcmp(name, "/dev/stderr") == 0) {
        fd = std::strcmp(name, "/dev/stdout") == 0 ? 1 : 2;
        return true;
    }
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr || slash[1] == '\0') {
        return false;
    }
    int n = 0;
    for (const char* p = slash + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || n > 100000) {
            return false;
        }
        n = n * 10 + (*p - '0');
    }
    bool own = false;
    const std::string directory(name, static_cast<std::size_t>(slash - name) + 1);
    if (!is_descriptor_directory(directory.c_str(), own)) {
        return false;
    }
    fd = own && ::fcntl(n, F_GETFD) >= 0 ? n : -1;
    return true;
}

// The descriptor of this process that `name` reaches (see names_descriptor), or -1. Such a name
// is written through the descriptor, which shares its position with the descriptor itself.
int descriptor_alias(const char* name) {
    int fd = -1;
    return names_descriptor(name, fd) ? fd : -1;
}

// Writes all of `size` bytes, going on after short writes and interruptions: at `*offset` when it
// is given (the file's position stays), else where the descriptor stands.
bool write_whole(int fd, const void* data, std::size_t size, std::uint64_t* offset) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = offset != nullptr ? ::pwrite(fd, p, size, static_cast<off_t>(*offset))
                                            : ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        if (offset != nullptr) {
            *offset += static_cast<std::uint64_t>(n);
        }
    }
    return true;
}

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino), true};
}

}  // namespace

NativeOutputFile::~NativeOutputFile() {
    close_quietly(handle_);
    close_quietly(hold_);
}

bool NativeOutputFile::create_unnamed(const char* name, bool& unsupported) {
    unsupported = false;
#ifdef O_TMPFILE
    // Unnamed files are named through /proc (see link).
    static const bool named_through_proc = ::access("/proc/self/fd", X_OK) == 0;
    if (!named_through_proc) {
        unsupported = true;
        return false;
    }
    const int fd = ::open(directory_of(name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        handle_ = fd;
        return true;
    }
    // A file system without unnamed files answers one of these (older systems EISDIR).
    unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS;
    return false;
#else
    (void)name;
    unsupported = true;
    return false;
#endif
}

OutputLink NativeOutputFile::create_named(const char* temp) {
    const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno == EEXIST ? OutputLink::name_taken : OutputLink::failed;
    }
    // A file system without locks (ENOLCK) lets no run take the lock of any file, so no other run
    // removes this one either: the file goes on unlocked. Another run that found the file before
    // the lock was taken may have removed it since: the descriptor then holds a file that has no
    // name any more, and the name may go to a new file of someone else's.
    lock_exclusive(fd, true);
    if (!same_entry(fd, temp)) {
        ::close(fd);
        return OutputLink::name_taken;
    }
    handle_ = fd;
    hold_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (hold_ < 0) {
        close_quietly(handle_);
        ::unlink(temp);
        return OutputLink::failed;
    }
    return OutputLink::done;
}

bool NativeOutputFile::write_all(OutputBuffer* buffers, std::size_t count) {
    const int fd = as_fd(handle_);
    iovec iov[MAX_BUFFERS_PER_CALL];
    while (count > 0) {
        const std::size_t batch = count < MAX_BUFFERS_PER_CALL ? count : MAX_BUFFERS_PER_CALL;
        for (std::size_t i = 0; i < batch; ++i) {
            iov[i].iov_base = const_cast<void*>(buffers[i].data);
            iov[i].iov_len = buffers[i].size;
        }
        const ssize_t n = ::writev(fd, iov, static_cast<int>(batch));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= buffers->size) {
            left -= buffers->size;
            ++buffers;
            --count;
        }
        if (count > 0) {
            buffers->data = static_cast<const char*>(buffers->data) + left;
            buffers->size -= left;
        }
    }
    return true;
}

bool NativeOutputFile::write_at(std::uint64_t offset, const void* data, std::size_t size) {
    return write_whole(as_fd(handle_), data, size, &offset);
}

bool NativeOutputFile::resize(std::uint64_t size) {
    int r = 0;
    do {
        r = ::ftruncate(as_fd(handle_), static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool NativeOutputFile::sync() {
    int r = 0;
    do {
        r = ::fdatasync(as_fd(handle_));
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool NativeOutputFile::end_writes() {
    if (hold_ < 0) {
        return true;  // unnamed: its descriptor is all that reaches it until it is linked
    }
    const int fd = as_fd(handle_);
    handle_ = hold_;
    hold_ = -1;
    return ::close(fd) == 0;
}

namespace {

// Whether linkat takes the descriptor of an unnamed file itself (AT_EMPTY_PATH): newer kernels
// allow it for a file the process created, older ones only with a privilege. Cleared at the first
// refusal; the descriptor's entry in /proc names the file then.
std::atomic<bool> g_link_by_descriptor{true};

}  // namespace

OutputLink NativeOutputFile::link(const char* name) {
    const int fd = as_fd(handle_);
    if (g_link_by_descriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) {
            return OutputLink::done;
        }
        if (errno == EEXIST) {
            return OutputLink::name_taken;
        }
        if (errno != ENOENT && errno != EPERM && errno != EINVAL) {
            return OutputLink::failed;
        }
        g_link_by_descriptor.store(false, std::memory_order_relaxed);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) {
        return OutputLink::done;
    }
    return errno == EEXIST ? OutputLink::name_taken : OutputLink::failed;
}

bool NativeOutputFile::hold() {
    return lock_exclusive(as_fd(handle_), true);
}

FileIdentity NativeOutputFile::identity() const {
    struct stat st {};
    return handle_ >= 0 && ::fstat(as_fd(handle_), &st) == 0 ? identity_of(st) : FileIdentity{};
}

bool NativeOutputFile::close() {
    bool ok = true;
    if (handle_ >= 0) {
        ok = ::close(as_fd(handle_)) == 0;
        handle_ = -1;
    }
    close_quietly(hold_);
    return ok;
}

bool output_file_replace(const char* from, const char* to, bool /*durable*/) {
    return std::rename(from, to) == 0;
}

OutputLink output_file_rename_new(const char* from, const char* to, bool /*durable*/) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return OutputLink::done;
    }
    if (errno == EEXIST) {
        return OutputLink::name_taken;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return OutputLink::failed;
    }
#endif
    // A file system without an exclusive rename: a hard link fails on a taken name.
    if (::link(from, to) == 0) {
        ::unlink(from);
        return OutputLink::done;
    }
    if (errno == EEXIST) {
        return OutputLink::name_taken;
    }
    // No hard links either: test, then rename.
    if (output_file_kind(to) != OutputKind::none) {
        return OutputLink::name_taken;
    }
    return std::rename(from, to) == 0 ? OutputLink::done : OutputLink::failed;
}

bool output_file_sync_directory(const char* name) {
    const int fd = ::open(directory_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int r = 0;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    ::close(fd);
    return r == 0;
}

OutputKind output_file_kind(const char* name) {
    int fd = -1;
    if (names_descriptor(name, fd)) {
        return OutputKind::stream;
    }
    struct stat st {};
    if (::stat(name, &st) != 0) {
        struct stat entry {};
        return ::lstat(name, &entry) == 0 ? OutputKind::other : OutputKind::none;
    }
    if (S_ISREG(st.st_mode)) {
        return OutputKind::regular;
    }
    if (S_ISDIR(st.st_mode)) {
        return OutputKind::directory;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode)) {
        return OutputKind::stream;
    }
    return OutputKind::other;
}

bool output_file_regular_size(const char* name, std::uint64_t& size) {
    struct stat st {};
    if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

FileIdentity output_file_identity(const char* name) {
    struct stat st {};
    return ::stat(name, &st) == 0 ? identity_of(st) : FileIdentity{};
}

FileIdentity output_file_entry_identity(const char* name) {
    struct stat st {};
    return ::lstat(name, &st) == 0 ? identity_of(st) : FileIdentity{};
}

FileIdentity output_file_identity(std::FILE* stream) {
    struct stat st {};
    return ::fstat(::fileno(stream), &st) == 0 ? identity_of(st) : FileIdentity{};
}

bool output_file_list(const char* directory,
                      const std::function<void(const char* entry, std::uint64_t index)>& visit) {
    DIR* d = ::opendir(directory);
    if (d == nullptr) {
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        visit(e->d_name, static_cast<std::uint64_t>(e->d_ino));
    }
    const bool ok = errno == 0;
    ::closedir(d);
    return ok;
}

bool output_file_remove_stale(const char* name) {
    // Open for writing where allowed: some network file systems grant an exclusive lock only then.
    int fd = ::open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    // A lock nobody holds belongs to no live run; the name must still be the file locked.
    const bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_exclusive(fd, false) &&
                       same_entry(fd, name) && ::unlink(name) == 0;
    ::close(fd);
    return stale;
}

bool output_file_resolve_links(const char* name, std::string& target) {
    target = name;
    for (int i = 0; i < MAX_LINKS; ++i) {
        struct stat st {};
        int fd = -1;
        if (names_descriptor(target.c_str(), fd) || ::lstat(target.c_str(), &st) != 0 ||
            !S_ISLNK(st.st_mode)) {
            return true;
        }
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(target.c_str(), buffer, sizeof buffer);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
            return false;
        }
        std::string next(buffer, static_cast<std::size_t>(n));
        if (next.front() != '/') {
            const std::size_t slash = target.rfind('/');
            if (slash != std::string::npos) {
                next = target.substr(0, slash + 1) + next;
            }
        }
        target = std::move(next);
    }
    return false;
}

bool output_file_resolve_directory(const char* directory, std::string& resolved) {
    char* const path = ::realpath(directory, nullptr);
    if (path == nullptr) {
        return false;
    }
    try {
        resolved = path;
    } catch (...) {
        std::free(path);
        throw;
    }
    std::free(path);
    return true;
}

std::intptr_t output_file_lock_directory(const char* name) {
    const int fd = ::open(directory_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (!lock_exclusive(fd, true)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void output_file_unlock_directory(std::intptr_t lock) noexcept {
    if (lock >= 0) {
        ::close(as_fd(lock));  // the lock goes with the last descriptor
    }
}

std::intptr_t output_file_open_stream(const char* name) {
    const int n = descriptor_alias(name);
    if (n >= 0) {
        return ::fcntl(n, F_DUPFD_CLOEXEC, 0);
    }
    return ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

bool output_file_stream_write(std::intptr_t handle, const void* data, std::size_t size) {
    return write_whole(as_fd(handle), data, size, nullptr);
}

bool output_file_stream_close(std::intptr_t handle) {
    return ::close(as_fd(handle)) == 0;
}

std::uint64_t output_file_process_salt() {
    std::uint64_t salt = static_cast<std::uint64_t>(::getpid()) << 32;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    salt ^=
        static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20);
    try {
        std::random_device random;
        salt ^= (static_cast<std::uint64_t>(random()) << 16) ^ random();
    } catch (...) {
        // The time and the process are enough to tell processes apart.
    }
    return salt;
}

void output_file_remove(const char* name) noexcept {
    ::unlink(name);
}

bool output_file_make_directory(const char* name) {
    if (::mkdir(name, 0777) == 0) {
        return true;
    }
    struct stat st;
    return errno == EEXIST && ::stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

bool output_file_remove_directory(const char* name) noexcept {
    return ::rmdir(name) == 0 || errno == ENOENT;
}

void output_file_stop_all() noexcept {}

void output_file_discard(const char* name) noexcept {
    ::unlink(name);
}

}  // namespace frameburst
