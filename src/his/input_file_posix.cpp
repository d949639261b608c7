/*
 * POSIX services for HIS input. Files open through fopen in binary mode, and the standard input is
 * used as it is. HisInputAt reads a regular file at offsets with pread on the stream's own
 * descriptor, which leaves the stream's position untouched.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "input_file.h"

namespace frameburst {

std::FILE* his_open_input(const char* name) {
    return std::fopen(name, "rb");
}

std::FILE* his_standard_input() {
    return stdin;
}

HisInputAt::HisInputAt(std::FILE* in) {
    // pread leaves the descriptor's offset alone, so the stream's own descriptor serves.
    const int fd = ::fileno(in);
    struct stat st {};
    // Pipes, devices and descriptors that fstat rejects leave handle_ at -1, so usable() is false.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        handle_ = fd;
    }
}

HisInputAt::~HisInputAt() = default;  // the stream owns the descriptor

std::uint64_t HisInputAt::read(std::uint64_t offset, void* dest, std::uint64_t bytes,
                               int& error) const {
    error = 0;
    auto* p = static_cast<unsigned char*>(dest);
    std::uint64_t got = 0;
    while (got < bytes) {
        // Each pread asks for at most 2^30 bytes, so one request fits size_t and the returned
        // ssize_t. EINTR retries the same chunk, and 0 means end of file.
        const std::uint64_t want =
            bytes - got < (std::uint64_t{1} << 30) ? bytes - got : std::uint64_t{1} << 30;
        const ssize_t n = ::pread(static_cast<int>(handle_), p + got,
                                  static_cast<std::size_t>(want), static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::uint64_t>(n);
    }
    return got;
}

std::uint64_t HisInputAt::size() const {
    struct stat st {};
    // Reports 0 when fstat fails.
    return ::fstat(static_cast<int>(handle_), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                        : 0;
}

bool his_input_is_device(std::FILE* in) {
    const int fd = ::fileno(in);
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

bool his_input_skip(std::FILE* in, std::uint64_t bytes) {
    // Counts above LLONG_MAX are refused before the signed cast.
    return bytes <= static_cast<std::uint64_t>(LLONG_MAX) &&
           ::fseeko(in, static_cast<off_t>(bytes), SEEK_CUR) == 0;
}

}  // namespace frameburst
