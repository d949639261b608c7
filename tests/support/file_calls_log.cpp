// A library for LD_PRELOAD that logs the calls which make files durable and give them their
// names, one line each, to the file named by FRAMEBURST_CALL_LOG, then makes the call:
//
//   fdatasync INODE PATH | fsync INODE PATH
//   rename INODE FROM TO | renameat2 INODE FROM TO | link INODE FROM TO | linkat INODE FROM TO
//
// With FRAMEBURST_FLOCK_FAILS set, flock fails as on a file system without locks (ENOLCK).
//
// PATH is what the descriptor refers to; INODE the number of the file flushed, or of the file
// that gets the name TO (an unnamed file is linked from /proc/self/fd/N, or from its descriptor N,
// written fd:N). The tests read the log to
// see the order in which the program flushed and named its files, instead of assuming it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void log_line(const std::string& line) {
    const char* path = std::getenv("FRAMEBURST_CALL_LOG");
    if (path == nullptr) {
        return;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

std::string path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
}

std::string inode_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? std::to_string(st.st_ino) : std::string("?");
}

std::string inode_of(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? std::to_string(st.st_ino) : std::string("?");
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) {
    log_line("fdatasync " + inode_of(fd) + " " + path_of(fd));
    return real<int (*)(int)>("fdatasync")(fd);
}

extern "C" int fsync(int fd) {
    log_line("fsync " + inode_of(fd) + " " + path_of(fd));
    return real<int (*)(int)>("fsync")(fd);
}

extern "C" int rename(const char* from, const char* to) {
    log_line("rename " + inode_of(from) + " " + from + " " + to);
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
    log_line("renameat2 " + inode_of(from) + " " + from + " " + to);
    return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
        from_dir, from, to_dir, to, flags);
}

extern "C" int link(const char* from, const char* to) {
    log_line("link " + inode_of(from) + " " + from + " " + to);
    return real<int (*)(const char*, const char*)>("link")(from, to);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    // With AT_EMPTY_PATH the file is the descriptor itself.
    const bool by_descriptor = (flags & AT_EMPTY_PATH) != 0 && from[0] == '\0';
    log_line("linkat " + (by_descriptor ? inode_of(from_dir) : inode_of(from)) + " " +
             (by_descriptor ? "fd:" + std::to_string(from_dir) : std::string(from)) + " " + to);
    return real<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir,
                                                                            to, flags);
}

extern "C" int flock(int fd, int operation) {
    if (std::getenv("FRAMEBURST_FLOCK_FAILS") != nullptr) {
        errno = ENOLCK;
        return -1;
    }
    return real<int (*)(int, int)>("flock")(fd, operation);
}
