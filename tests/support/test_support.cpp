/*
 * Gives the tests scratch directories, file and little-endian byte helpers, and three ways to
 * observe frameburst: as a forked child with redirected streams and limits, in-process through its
 * own command-line parser with captured streams, and through readers of the TIFF and Zarr files it
 * writes. Child runs go through fork_program and exec_child; run_program then reaps the child with
 * wait4 and reads its output back from files in a TempDir that is removed when it returns.
 * read_tiff points libtiff's global error and warning handlers at the image being read through a
 * thread-local pointer, and only for the length of the call. read_zarr pulls the shape and chunks
 * out of .zarray with a small number scan and reassembles the chunk files into one buffer in
 * row-major order.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "conversion.h"

namespace test_support {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the trailing XXXXXX in place,
    // which is why the template is a mutable std::string.
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/frameburst-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

// A moved-from TempDir has an empty path and must not remove anything.
TempDir::~TempDir() {
    if (path_.empty()) {
        return;
    }
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the tree is already gone or
    // cannot be removed.
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
        names.push_back(e.path().filename().string());
    }
    // directory_iterator yields no particular order, so sorting makes the list comparable with an
    // expected vector.
    std::sort(names.begin(), names.end());
    return names;
}

// The old directory is saved before the change; if entering `dir` throws, the object is never
// built and the working directory stays as it was.
InDirectory::InDirectory(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

InDirectory::~InDirectory() {
    std::error_code ec;
    // Restoring ignores failure, so a destructor that runs during stack unwinding does not throw.
    std::filesystem::current_path(previous_, ec);
}

std::string frame_name(int number, const std::string& prefix, int digits) {
    char name[32];
    // The star takes the width from `digits` and the zero flag pads it, e.g. number 7, digits 4,
    // prefix "a" gives a0007.tif; a number wider than `digits` is printed in full, e.g. 12345
    // gives a12345.tif.
    std::snprintf(name, sizeof name, "%0*d.tif", digits, number);
    return prefix + name;
}

std::vector<std::string> frame_names(const std::vector<int>& numbers, const std::string& prefix,
                                     int digits) {
    std::vector<std::string> names;
    for (const int n : numbers) {
        names.push_back(frame_name(n, prefix, digits));
    }
    return names;
}

std::string progress_lines(const std::vector<int>& numbers, const std::string& prefix, int digits) {
    std::string s;
    for (const int n : numbers) {
        // Each name is followed by a space and a carriage return, so frames {1, 2} give "a0001.tif
        // \ra0002.tif \r".
        s += frame_name(n, prefix, digits) + " \r";
    }
    return s;
}

std::vector<int> frame_numbers(int first, int last) {
    std::vector<int> numbers;
    // With first greater than last the vector stays empty.
    for (int n = first; n <= last; ++n) {
        numbers.push_back(n);
    }
    return numbers;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty vector rather than as an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // The check covers both a failed open and a failed write, since either leaves the stream
    // failed.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::map<std::string, Bytes> regular_files(const TempDir& dir) {
    std::map<std::string, Bytes> files;
    for (const std::string& name : dir.entries()) {
        struct stat st {};
        // lstat does not follow symbolic links, so a link to a regular file is left out, as are
        // directories.
        if (::lstat(dir.file(name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files[name] = read_file(dir.file(name));
        }
    }
    return files;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // lstat also succeeds on a dangling symbolic link, which therefore counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::uint16_t le16(const Bytes& b, std::size_t o) {
    // at() throws std::out_of_range when the field runs past the end; bytes {0x34, 0x12} at o give
    // 0x1234.
    return static_cast<std::uint16_t>(b.at(o) | (b.at(o + 1) << 8));
}

std::uint32_t le32(const Bytes& b, std::size_t o) {
    // Two 16-bit halves, the lower half first, e.g. bytes 78 56 34 12 give 0x12345678.
    return static_cast<std::uint32_t>(le16(b, o)) |
           (static_cast<std::uint32_t>(le16(b, o + 2)) << 16);
}

namespace {

std::string slurp(const std::string& path) {
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// The argument vector of PROGRAM ARGS..., pointing into `storage`, for exec after a fork.
std::vector<char*> argument_vector(const std::string& program, const std::vector<std::string>& args,
                                   std::vector<std::string>& storage) {
    // argv[0] is the program path itself; the char pointers point into `storage`, so it must
    // outlive argv and must not change until exec.
    storage.assign(1, program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : storage) {
        argv.push_back(a.data());
    }
    // execv needs a null-terminated vector.
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

namespace {

// In the child after a fork: the standard streams from the files named, the working directory
// `cwd`, no core file, the limits and the environment of `options`, then `program`. Never returns.
[[noreturn]] void exec_child(const std::string& program, std::vector<char*>& argv,
                             const std::string& cwd, const char* in_path, const char* out_path,
                             const char* err_path, const RunOptions& options) {
    // Every stream is opened before any dup2, so a single failure check covers all of them; output
    // files are truncated for each run.
    const int in = ::open(in_path, O_RDONLY);
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const struct rlimit no_core = {0, 0};
    // Any failed setup step ends the child with status 127, the same status as a failed execv, so
    // the parent sees these cases as one; _exit keeps the child from running the parent's exit
    // handlers or flushing its inherited stdio buffers.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0 ||
        ::chdir(cwd.c_str()) != 0) {
        ::_exit(127);
    }
    if (options.file_size_limit >= 0) {
        const auto limit = static_cast<rlim_t>(options.file_size_limit);
        const struct rlimit fsize = {limit, limit};
        // An ignored SIGXFSZ stays ignored across exec, and then a write beyond the limit just
        // fails; restoring the default makes the limit end the process.
        if (::signal(SIGXFSZ, SIG_DFL) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &fsize) != 0) {
            ::_exit(127);
        }
    }
    // The variables are set in the child only, so the test process's environment is untouched.
    for (const std::string& variable : options.environment) {
        const std::size_t equals = variable.find('=');
        ::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

// Forks a child that runs `program` with `args` as exec_child() says; the child's process id.
pid_t fork_program(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, const char* in_path, const char* out_path,
                   const char* err_path, const RunOptions& options) {
    std::vector<std::string> storage;
    std::vector<char*> argv = argument_vector(program, args, storage);
    // Flushing every stdio stream before the fork keeps buffered output of the test process from
    // being written a second time by the child.
    std::fflush(nullptr);
    // The argument vector is built before the fork, so in the child the prepared pointers are only
    // handed on to exec_child.
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        exec_child(program, argv, cwd, in_path, out_path, err_path, options);
    }
    return pid;
}

}  // namespace

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const RunOptions& options) {
    // The capture directory holds the child's stdout and stderr files and is removed when this
    // function returns, after both have been read.
    TempDir capture;
    const std::string out_path = capture.file("stdout");
    const std::string err_path = capture.file("stderr");
    const pid_t pid = fork_program(
        program, args, cwd, options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(),
        out_path.c_str(), err_path.c_str(), options);
    int wstatus = 0;
    struct rusage usage {};
    // wait4 reaps the child and also returns its resource usage, which is where the peak memory
    // comes from.
    if (::wait4(pid, &wstatus, 0, &usage) != pid) {
        throw std::runtime_error("wait4 failed");
    }
    ProcessResult r;
    // An exit leaves `signal` at 0, a fatal signal leaves `status` at -1; a child that is neither
    // keeps both defaults.
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signal = WTERMSIG(wstatus);
    }
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    // On Linux ru_maxrss is counted in kilobytes, hence the field's unit.
    r.max_rss_kib = usage.ru_maxrss;
    return r;
}

ProcessResult run_frameburst(const std::vector<std::string>& args, const std::string& cwd,
                             const RunOptions& options) {
    // FRAMEBURST_BINARY is a macro the build supplies; RunOptions::program replaces it, e.g. with
    // the named-temporaries build.
    return run_program(options.program.empty() ? std::string(FRAMEBURST_BINARY) : options.program,
                       args, cwd, options);
}

pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd) {
    // Default RunOptions: no file-size limit and no added variables; the caller must reap the
    // returned child itself.
    return fork_program(program, args, cwd, "/dev/null", "/dev/null", "/dev/null", {});
}

bool interrupt_frameburst(const std::vector<std::string>& args, const TempDir& cwd,
                          std::size_t entries, int signal_number, const char* program) {
    const pid_t pid = start_program(program, args, cwd.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 200 microseconds until `cwd` holds at least `entries` names, giving up after 30
    // seconds; the signal is sent either way.
    while (cwd.entries().size() < entries && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, signal_number);
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) != pid) {
        throw std::runtime_error("waitpid failed");
    }
    // A child that finished before the signal arrived exits normally and so yields false.
    return WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number;
}

// The tmpfile has no name in `cwd`, is opened for update and is removed when it is closed.
CapturedStream::CapturedStream() : file_(std::tmpfile()) {
    if (file_ == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
}

CapturedStream::~CapturedStream() {
    std::fclose(file_);
}

std::string CapturedStream::text() const {
    // Flushing first makes ftell report the full length of what was written; the final seek back
    // to the end lets later writes append after the captured text instead of overwriting it, so
    // text() can be called more than once.
    std::fflush(file_);
    const long end = std::ftell(file_);
    std::string s(static_cast<std::size_t>(end), '\0');
    std::rewind(file_);
    const std::size_t n = std::fread(s.data(), 1, s.size(), file_);
    s.resize(n);
    std::fseek(file_, 0, SEEK_END);
    return s;
}

namespace {

// libtiff reports through global handlers; they collect into the image being read.
thread_local std::vector<std::string>* g_messages = nullptr;

void collect(const char* module, const char* fmt, va_list ap) {
    char text[1024];
    // vsnprintf truncates a longer message to 1023 characters plus the terminator.
    std::vsnprintf(text, sizeof text, fmt, ap);
    const std::string_view t(text);
    // The messages are matched by their text, with the trailing space so that no longer tag number
    // that starts with these digits matches.
    if (t.find("Unknown field with tag 50838 ") != std::string_view::npos ||
        t.find("Unknown field with tag 50839 ") != std::string_view::npos) {
        return;  // ImageJ's metadata: its slice labels
    }
    // Outside a read_tiff call the pointer is null and the message is dropped.
    if (g_messages != nullptr) {
        g_messages->push_back(std::string(module != nullptr ? module : "") + ": " + text);
    }
}

}  // namespace

TiffImage read_tiff(const std::string& path, int page) {
    TiffImage img;
    // The pointer and handlers must be set before TIFFOpen, because opening already reports
    // problems.
    g_messages = &img.messages;
    const TIFFErrorHandler old_error = TIFFSetErrorHandler(collect);
    const TIFFErrorHandler old_warning = TIFFSetWarningHandler(collect);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    // Page 0 is the directory TIFFOpen starts on, so only later pages need TIFFSetDirectory; a
    // missing page is recorded and the image stays unopened.
    if (tif != nullptr && page > 0 && TIFFSetDirectory(tif, static_cast<tdir_t>(page)) != 1) {
        img.messages.push_back("no page " + std::to_string(page));
        TIFFClose(tif);
        tif = nullptr;
    }
    if (tif != nullptr) {
        img.opened = true;
        // Return values are not checked: where libtiff gives no value the field keeps its initial
        // value from TiffImage.
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &img.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &img.height);
        TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &img.bits_per_sample);
        TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &img.samples_per_pixel);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &img.compression);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &img.predictor);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &img.photometric);
        TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &img.planar);
        TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &img.rows_per_strip);
        char* desc = nullptr;
        if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc) == 1 && desc != nullptr) {
            img.has_description = true;
            img.description = desc;
        }
        img.strip_count = TIFFNumberOfStrips(tif);
        // Raw strips are the bytes as stored, still compressed; a bad strip stops the loop and
        // keeps the strips read before it.
        for (tstrip_t s = 0; s < img.strip_count; ++s) {
            const tmsize_t size = TIFFRawStripSize(tif, s);
            if (size <= 0) {
                img.messages.push_back("bad raw strip size");
                break;
            }
            Bytes strip(static_cast<std::size_t>(size));
            if (TIFFReadRawStrip(tif, s, strip.data(), size) != size) {
                img.messages.push_back("short raw strip");
                break;
            }
            img.strip_bytes.insert(img.strip_bytes.end(), strip.begin(), strip.end());
        }
        // Only 16-bit single-sample images are decoded, one scanline per row, so `samples` holds
        // width times height values in row order when every read succeeds.
        if (img.bits_per_sample == 16 && img.samples_per_pixel == 1) {
            std::vector<std::uint16_t> line(img.width);
            for (std::uint32_t row = 0; row < img.height; ++row) {
                if (TIFFReadScanline(tif, line.data(), row, 0) != 1) {
                    img.messages.push_back("scanline read failed");
                    break;
                }
                img.samples.insert(img.samples.end(), line.begin(), line.end());
            }
        }
        // Counted after the reads; TIFFNumberOfDirectories walks the whole file, not just up to
        // the current page.
        img.directories = static_cast<int>(TIFFNumberOfDirectories(tif));
        TIFFClose(tif);
    }
    // Restoring the previous handlers and clearing the pointer keeps later libtiff calls from
    // writing into an image that has been returned.
    TIFFSetErrorHandler(old_error);
    TIFFSetWarningHandler(old_warning);
    g_messages = nullptr;
    return img;
}

std::string message(frameburst::Fault fault, const std::string& subject,
                    std::initializer_list<long long> values, const std::string& detail, int error) {
    frameburst::Failure f = frameburst::failure(fault, subject);
    f.detail = detail;
    f.error = error;
    // The values fill f.values from its first element, in the order given.
    std::copy(values.begin(), values.end(), f.values);
    std::string text = frameburst::failure_text(f);
    // Usage faults print the usage line right after the message.
    if (frameburst::failure_is_usage(fault)) {
        text += frameburst::USAGE_LINE;
    }
    return text;
}

std::string return_value_line(int value) {
    char line[128];
    // RETURN_VALUE_LINE is a printf format that takes the int; output longer than 127 characters
    // would be cut.
    std::snprintf(line, sizeof line, frameburst::RETURN_VALUE_LINE, value);
    return line;
}

InProcessResult run_in_process(const TempDir& dir, const std::vector<std::string>& args,
                               unsigned workers,
                               const std::function<void(frameburst::Options&)>& adjust,
                               std::FILE* stream) {
    // The fixed program name stands at argv[0], as the entry function expects; argc counts it but
    // not the null terminator.
    std::vector<const char*> argv = {"frameburst"};
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size()) + 1;
    frameburst::CommandLine cl = frameburst::parse_command_line(argc, argv.data());
    // The directory changes after parsing and is restored when the function returns, after the
    // run.
    InDirectory here(dir.path());
    CapturedStream out, err;
    InProcessResult r;
    // A command line that makes no run goes through the whole entry function so it prints its
    // usage error or usage line; EXPECT_TRUE records a failure but lets the run go on.
    if (cl.kind != frameburst::CommandLine::Kind::run) {
        EXPECT_TRUE(!adjust && stream == nullptr)
            << "no run to adjust or to read a stream: " << frameburst::failure_text(cl.error);
        r.status = frameburst::run_frameburst(argc, argv.data(), out.get(), err.get());
    } else {
        // Workers are set before `adjust`, so `adjust` may still change them.
        cl.options.workers = workers;
        if (adjust) {
            adjust(cl.options);
        }
        // With a stream the run reads its input from that stream rather than from what the command
        // line names.
        r.status = stream != nullptr
                       ? frameburst::run_frameburst(stream, cl.options, out.get(), err.get())
                       : frameburst::run_frameburst(cl.options, out.get(), err.get());
    }
    r.out = out.text();
    r.err = err.text();
    return r;
}

namespace {

// The numbers of the JSON array that follows "key": in `text`.
std::vector<std::uint64_t> json_numbers(const std::string& text, const std::string& key) {
    std::vector<std::uint64_t> numbers;
    // Only the first occurrence of the quoted key counts; a key missing from the text gives an
    // empty vector.
    const std::size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) {
        return numbers;
    }
    std::size_t i = text.find('[', at);
    // The closing bracket is searched from the key, so `"shape": [10, 64, 64]` gives {10, 64, 64};
    // characters other than digits, such as commas and spaces, are skipped.
    const std::size_t end = text.find(']', at);
    if (i == std::string::npos || end == std::string::npos) {
        return numbers;
    }
    while (++i < end) {
        if (text[i] >= '0' && text[i] <= '9') {
            std::size_t used = 0;
            numbers.push_back(std::stoull(text.substr(i), &used));
            // `used` is at least 1 here; stepping to the number's last digit lets the ++i of the
            // loop move just past it.
            i += used - 1;
        }
    }
    return numbers;
}

}  // namespace

ZarrArray read_zarr(const std::string& store) {
    ZarrArray a;
    // Only the array stored under the key 0 of the store is read.
    const std::string array = store + "/0/";
    if (!file_exists(array + ".zarray")) {
        return a;
    }
    const Bytes meta = read_file(array + ".zarray");
    const std::string text(meta.begin(), meta.end());
    const std::vector<std::uint64_t> shape = json_numbers(text, "shape");
    const std::vector<std::uint64_t> chunks = json_numbers(text, "chunks");
    // A shape or chunk list that does not have three entries, or a data type other than
    // little-endian uint16, leaves `opened` false and `samples` empty.
    if (shape.size() != 3 || chunks.size() != 3 || text.find("\"<u2\"") == std::string::npos) {
        return a;
    }
    a.opened = true;
    for (int i = 0; i < 3; ++i) {
        a.shape[i] = shape[static_cast<std::size_t>(i)];
        a.chunks[i] = chunks[static_cast<std::size_t>(i)];
    }
    // Any occurrence of the quoted word zlib counts as the compressor.
    a.zlib = text.find("\"zlib\"") != std::string::npos;
    const std::uint64_t(&n)[3] = a.shape;
    const std::uint64_t(&c)[3] = a.chunks;
    // Chunks that are missing or rejected leave their samples at zero.
    a.samples.assign(static_cast<std::size_t>(n[0] * n[1] * n[2]), 0);
    // Every chunk file holds a full chunk, edge chunks included, e.g. chunks {2, 64, 64} give 2 *
    // 64 * 64 * 2 = 16384 bytes.
    const std::uint64_t chunk_bytes = c[0] * c[1] * c[2] * 2;
    // Each axis takes the rounded-up number of chunks, e.g. shape 5 with chunk 2 gives keys 0, 1
    // and 2, the last holding only t = 4.
    for (std::uint64_t i = 0; i * c[0] < n[0]; ++i) {
        for (std::uint64_t j = 0; j * c[1] < n[1]; ++j) {
            for (std::uint64_t k = 0; k * c[2] < n[2]; ++k) {
                const std::string key =
                    std::to_string(i) + "/" + std::to_string(j) + "/" + std::to_string(k);
                if (!file_exists(array + key)) {
                    a.problems.push_back(key + " missing");
                    continue;
                }
                Bytes bytes = read_file(array + key);
                if (a.zlib) {
                    // The buffer holds exactly one chunk; data that inflates to more makes
                    // uncompress fail, and less is caught by the size check below.
                    Bytes plain(static_cast<std::size_t>(chunk_bytes));
                    uLongf size = static_cast<uLongf>(plain.size());
                    if (uncompress(plain.data(), &size, bytes.data(),
                                   static_cast<uLong>(bytes.size())) != Z_OK) {
                        a.problems.push_back(key + " not inflatable");
                        continue;
                    }
                    plain.resize(size);
                    bytes = std::move(plain);
                }
                if (bytes.size() != chunk_bytes) {
                    a.problems.push_back(key + " holds " + std::to_string(bytes.size()) + " bytes");
                    continue;
                }
                // The bounds on the global indices skip the padding of edge chunks.
                for (std::uint64_t t = 0; t < c[0] && i * c[0] + t < n[0]; ++t) {
                    for (std::uint64_t y = 0; y < c[1] && j * c[1] + y < n[1]; ++y) {
                        for (std::uint64_t x = 0; x < c[2] && k * c[2] + x < n[2]; ++x) {
                            // The source offset is the sample's position in row-major order within
                            // the chunk, two bytes per sample; the target index is the same
                            // position within the whole array.
                            const std::size_t from =
                                static_cast<std::size_t>(((t * c[1] + y) * c[2] + x) * 2);
                            a.samples[static_cast<std::size_t>(
                                ((i * c[0] + t) * n[1] + j * c[1] + y) * n[2] + k * c[2] + x)] =
                                le16(bytes, from);
                        }
                    }
                }
            }
        }
    }
    return a;
}

std::map<std::string, Bytes> files_under(const std::string& dir) {
    std::map<std::string, Bytes> files;
    // A missing path or one that is not a directory gives an empty map instead of the exception
    // the iterator would throw.
    if (!std::filesystem::is_directory(dir)) {
        return files;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) {
            // Keys use forward slashes whatever the platform, e.g. 0/1/0/0 for a chunk file.
            files[std::filesystem::relative(e.path(), dir).generic_string()] =
                read_file(e.path().string());
        }
    }
    return files;
}

}  // namespace test_support
