// Helpers shared by the tests: scratch directories, files, the messages of the program's table,
// the names of the frames' files, running the program (in-process and as a process), and reading
// TIFF files back with libtiff. Beside it: his_file.h describes the HIS inputs, tiff_directories.h
// walks a TIFF file's directories by hand, metadata_record.h reads the record back and rebuilds
// the input from it, allocation_failure.h makes allocations fail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "options.h"

// Whether the tests run under AddressSanitizer, which reserves more address space than any
// memory limit a test could set.
#if defined(__SANITIZE_ADDRESS__)
#define TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_UNDER_ASAN 1
#endif
#endif
#ifndef TEST_UNDER_ASAN
#define TEST_UNDER_ASAN 0
#endif

// Whether the tests run under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
#define TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_UNDER_TSAN 1
#endif
#endif
#ifndef TEST_UNDER_TSAN
#define TEST_UNDER_TSAN 0
#endif

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// A message of the program's table (failure.h), as the program prints it: the fault's text for
// `subject`, `values`, `detail` and the system's error `error` (an errno value, 0 for none), and
// the usage line after a usage error.
std::string message(frameburst::Fault fault, const std::string& subject = {},
                    std::initializer_list<long long> values = {}, const std::string& detail = {},
                    int error = 0);

// The line a conversion that fails on its input ends its standard output with (no newline), for
// the return value `value` (failure_return_value()).
std::string return_value_line(int value);

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDir& operator=(TempDir&&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> entries() const;

  private:
    std::string path_;
};

// Changes the working directory for the lifetime of the object.
class InDirectory {
  public:
    explicit InDirectory(const std::string& dir);
    ~InDirectory();
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

  private:
    std::string previous_;
};

// The output name of frame `number` (counted from 1) under `prefix`, the number with at least
// `digits` digits: a0001.tif for frame 1.
std::string frame_name(int number, const std::string& prefix = "a", int digits = 4);

// The names of the frames `numbers` (counted from 1), and the progress lines of a run that stored
// them under these names.
std::vector<std::string> frame_names(const std::vector<int>& numbers,
                                     const std::string& prefix = "a", int digits = 4);
std::string progress_lines(const std::vector<int>& numbers, const std::string& prefix = "a",
                           int digits = 4);

// The frames `first` to `last`, counted from 1.
std::vector<int> frame_numbers(int first, int last);

// The default output name of frame k (counting from 0), a0001.tif for k = 0.
inline std::string tiff_name(int k) {
    return frame_name(k + 1);
}

// The progress lines of a run that stored the first `frames` frames under the default names.
inline std::string progress(int frames) {
    return progress_lines(frame_numbers(1, frames));
}

Bytes read_file(const std::string& path);
// The regular files among the entries of `dir`, by name, with their contents.
std::map<std::string, Bytes> regular_files(const TempDir& dir);
void write_file(const std::string& path, const Bytes& bytes);
bool file_exists(const std::string& path);

// Little-endian field readers for checking file bytes.
std::uint16_t le16(const Bytes& b, std::size_t offset);
std::uint32_t le32(const Bytes& b, std::size_t offset);

struct ProcessResult {
    int status = -1;  // exit status 0..255, or -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
    long max_rss_kib = 0;  // peak resident memory of the child
};

// Limits for a program run by run_program.
struct RunOptions {
    // Largest file the program may write, in bytes (RLIMIT_FSIZE), with SIGXFSZ at its default
    // action, which ends a process that writes beyond the limit unless it ignores the signal;
    // negative for no limit. Standard output and standard error are files too: keep them below it.
    long long file_size_limit = -1;
    // The file the standard input reads; empty for an empty standard input.
    std::string stdin_path;
    // Variables added to the environment, as NAME=VALUE.
    std::vector<std::string> environment;
    // The program run_frameburst runs; empty for the frameburst binary.
    std::string program;
};

// The frameburst binary, and a build of it that writes every file under a temporary name, as on
// file systems without unnamed files.
inline constexpr const char* FRAMEBURST = FRAMEBURST_BINARY;
inline constexpr const char* FRAMEBURST_NAMED_TEMPORARIES = FRAMEBURST_NAMED_BINARY;

// Runs `program` with `args` in directory `cwd` and collects its output.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const RunOptions& options = {});

// Starts `program` with `args` in `cwd`, its standard input, output and error on /dev/null and
// without a core file (SIGQUIT would write one), and returns its process id.
pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd);

// Starts the frameburst binary with `args` in `cwd` as start_program() does, waits until
// `entries` names stand in `cwd`, sends it `signal_number` and waits for its end. True when the
// signal ended it; false when it finished first.
bool interrupt_frameburst(const std::vector<std::string>& args, const TempDir& cwd,
                          std::size_t entries, int signal_number, const char* program = FRAMEBURST);

// Runs the frameburst binary in `cwd`.
ProcessResult run_frameburst(const std::vector<std::string>& args, const std::string& cwd,
                             const RunOptions& options = {});

// Captures what an in-process call prints on a stream.
class CapturedStream {
  public:
    CapturedStream();
    ~CapturedStream();
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;
    std::FILE* get() const { return file_; }
    std::string text() const;

  private:
    std::FILE* file_;
};

// What a run in-process printed, and its exit status.
struct InProcessResult {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the command line `args` (the program's name left out) in-process, in directory `dir`, as the
// program's entry function does: a command line that makes no run prints its usage error or the
// usage line. A run has `workers` workers (0: as the run chooses), the options the command line
// does not have set by `adjust`, and reads its input from `stream` when one is given, in order, as
// it reads the standard input or a pipe (the command line still names it). A command line that
// makes no run fails the test when `adjust` or `stream` is given.
InProcessResult run_in_process(const TempDir& dir, const std::vector<std::string>& args,
                               unsigned workers = 0,
                               const std::function<void(frameburst::Options&)>& adjust = {},
                               std::FILE* stream = nullptr);

// A TIFF file as libtiff reads it.
struct TiffImage {
    bool opened = false;
    std::vector<std::string> messages;  // every warning and error libtiff reported
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t samples_per_pixel = 0;
    std::uint16_t compression = 0;
    std::uint16_t predictor = 1;
    std::uint16_t photometric = 0;
    std::uint16_t planar = 0;
    std::uint32_t rows_per_strip = 0;
    std::uint32_t strip_count = 0;
    bool has_description = false;
    std::string description;
    int directories = 0;                 // pages in the file
    Bytes strip_bytes;                   // all strips' raw bytes, strip after strip
    std::vector<std::uint16_t> samples;  // for 16 bits per sample: the decoded samples
};

// The first page of a file, or page `page` (from 0) of a file of several. libtiff's warnings about
// ImageJ's own tags, which it does not know, are not collected.
TiffImage read_tiff(const std::string& path, int page = 0);

// The array of a store --zarr wrote, as a reader of Zarr version 2 assembles it from .zarray and
// the chunk files (inflated when the compressor is zlib). `samples` holds t x y x x samples; a
// chunk that is missing, of the wrong size or not inflatable is named in `problems`.
struct ZarrArray {
    bool opened = false;  // .zarray stands and gives the shape, the chunks and the compressor
    std::uint64_t shape[3] = {};
    std::uint64_t chunks[3] = {};
    bool zlib = false;
    std::vector<std::uint16_t> samples;
    std::vector<std::string> problems;
};
ZarrArray read_zarr(const std::string& store);

// Every regular file under `dir`, by its name relative to `dir`, with its contents.
std::map<std::string, Bytes> files_under(const std::string& dir);

}  // namespace test_support
