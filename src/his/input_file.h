// The system's services behind HIS reading: opening the input by its name as the command line
// gave it (UTF-8 on every system), and reading it at given offsets. input_file_posix.cpp and
// input_file_win32.cpp hold the two implementations.
#pragma once

#include <cstdint>
#include <cstdio>

namespace frameburst {

// Opens the file `name` for binary reading; null when it cannot be opened.
std::FILE* his_open_input(const char* name);

// The standard input, made ready for binary reading.
std::FILE* his_standard_input();

// Reads the file behind an open input stream at given offsets without moving the stream, so that
// several threads can each read a part of the file while the stream goes on in order. Each
// thread keeps its own reader.
class HisInputAt {
  public:
    explicit HisInputAt(std::FILE* in);
    ~HisInputAt();
    HisInputAt(const HisInputAt&) = delete;
    HisInputAt& operator=(const HisInputAt&) = delete;
    HisInputAt(HisInputAt&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    HisInputAt& operator=(HisInputAt&&) = delete;

    // Whether the input can be read at offsets: a regular file.
    bool usable() const { return handle_ != -1; }

    // Reads `bytes` bytes at `offset` into `dest`; returns how many arrived. Fewer arrive only at
    // the end of the file or after a read error, whose errno value goes to `error` (0 otherwise).
    std::uint64_t read(std::uint64_t offset, void* dest, std::uint64_t bytes, int& error) const;

    // The size of the file now.
    std::uint64_t size() const;

  private:
    std::intptr_t handle_ = -1;  // a file descriptor (the stream's), or a HANDLE of its own
};

// Opens the file `name` to read it at offsets, and gives `visit` a function that does
// (`read(offset, dest, bytes)`, returning how many arrived) and the file's size; returns what
// `visit` returns, or `otherwise` when the file cannot be opened or read at offsets.
template <typename Result, typename Visit>
Result his_visit_file_at(const char* name, Result otherwise, Visit visit) {
    std::FILE* const file = his_open_input(name);
    if (file == nullptr) {
        return otherwise;
    }
    Result result = otherwise;
    {
        const HisInputAt at(file);
        if (at.usable()) {
            const auto read = [&at](std::uint64_t offset, void* dest, std::uint64_t bytes) {
                int error = 0;
                return at.read(offset, dest, bytes, error);
            };
            result = visit(read, at.size());
        }
    }
    std::fclose(file);
    return result;
}

// Whether the input is a device (a terminal, /dev/zero, a console): a source that may never end,
// unlike a file, or a pipe whose writer closes it.
bool his_input_is_device(std::FILE* in);

// Moves the stream `in` forward by `bytes` bytes, past data read at offsets; false when the
// system refuses.
bool his_input_skip(std::FILE* in, std::uint64_t bytes);

}  // namespace frameburst
