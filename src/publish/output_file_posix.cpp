#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "output_file.h"

namespace frameburst {
namespace {

#ifdef IOV_MAX
constexpr std::size_t MAX_BUFFERS_PER_CALL = IOV_MAX < 1024 ? IOV_MAX : 1024;
#else
constexpr std::size_t MAX_BUFFERS_PER_CALL = 16;  // the least POSIX allows
#endif

}  // namespace

NativeOutputFile::~NativeOutputFile() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

bool NativeOutputFile::create_new(const char* name) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = ::open(name, flags, 0666);
    if (fd < 0 && errno == EEXIST && ::unlink(name) == 0) {
        fd = ::open(name, flags, 0666);
    }
    handle_ = fd;
    return fd >= 0;
}

bool NativeOutputFile::write_all(OutputBuffer* buffers, std::size_t count) {
    const int fd = static_cast<int>(handle_);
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

bool NativeOutputFile::sync() {
    int r = 0;
    do {
        r = ::fdatasync(static_cast<int>(handle_));
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool NativeOutputFile::close() {
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    return ::close(fd) == 0;
}

bool output_file_replace(const char* from, const char* to, bool /*durable*/) {
    return std::rename(from, to) == 0;
}

OutputRename output_file_rename_new(const char* from, const char* to, bool /*durable*/) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return OutputRename::done;
    }
    if (errno == EEXIST) {
        return OutputRename::name_taken;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return OutputRename::failed;
    }
#endif
    // A file system without an exclusive rename: a hard link fails on a taken name.
    if (::link(from, to) == 0) {
        ::unlink(from);
        return OutputRename::done;
    }
    if (errno == EEXIST) {
        return OutputRename::name_taken;
    }
    // No hard links either: test, then rename.
    if (output_file_name_taken(to)) {
        return OutputRename::name_taken;
    }
    return std::rename(from, to) == 0 ? OutputRename::done : OutputRename::failed;
}

bool output_file_sync_directory(const char* name) {
    const char* slash = std::strrchr(name, '/');
    const std::string dir = slash == nullptr ? std::string(".")
                            : slash == name  ? std::string("/")
                                             : std::string(name, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

bool output_file_name_taken(const char* name) {
    struct stat st {};
    return ::lstat(name, &st) == 0;
}

bool output_file_same(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void output_file_remove(const char* name) noexcept {
    ::unlink(name);
}

void output_file_stop_all() noexcept {}

void output_file_discard(const char* name) noexcept {
    ::unlink(name);
}

}  // namespace frameburst
