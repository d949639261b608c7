/*
 * Checks the frame reader and a whole conversion run against a plain walk of the same HIS bytes
 * that shares no code with the reader. check_frame_reading feeds the bytes through an in-memory
 * stream to his_frames::read_all, then walks the input with walk_first_header, walk_first_refusal
 * and walk_frame, comparing each frame's offset, header bytes, fields, comment and samples, and
 * finally the message that ended the frames. check_conversion_run stores the bytes as
 * scratch/in.his and runs run_frameburst inside scratch/out. From the same walk it derives the
 * status, standard output, error message and TIFF files the run must produce, checks each TIFF
 * byte by byte, then checks --info, and finally empties the output directory. Both return an empty
 * string when everything agrees, otherwise a description of the first difference found.
 */
#include "fuzz_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conversion.h"
#include "his_frame_stream.h"
#include "his_frames.h"
#include "his_reader.h"
#include "tiff_writer.h"

namespace frameburst_fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// The walk: what a reader must make of the bytes, written out plainly and apart from the reader.

std::int16_t i16_at(const std::uint8_t* p) {
    // Two bytes, low byte first, read as a signed value: bytes FF FF give -1, bytes 10 00 give 16.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}
std::uint16_t u16_at(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Fields taken from fixed offsets of a 64-byte frame header: comment length at 2, width at 4,
// height at 6, pixel type at 12, frame count at 14.
struct WalkHeader {
    bool im = false;
    std::int16_t comment_length = 0;
    std::int16_t width = 0;
    std::int16_t height = 0;
    std::int16_t pixel_type = 0;
    std::uint32_t count = 0;
};

WalkHeader header_at(const std::uint8_t* p) {
    WalkHeader h;
    h.im = p[0] == 'I' && p[1] == 'M';
    h.comment_length = i16_at(p + 2);
    h.width = i16_at(p + 4);
    h.height = i16_at(p + 6);
    h.pixel_type = i16_at(p + 12);
    // The count is two 16-bit halves, low half first: bytes 01 00 02 00 at offset 14 give
    // 0x00020001, which is 131073.
    h.count = u16_at(p + 14) | (std::uint32_t{u16_at(p + 16)} << 16);
    return h;
}

struct Geometry {
    int width = 0;
    int height = 0;
    int pixel_type = 0;
};

// Type 6 packs two samples into three bytes, and integer division drops the odd half byte: a 3 x 3
// frame holds 9 samples, so 13 bytes as type 6 and 18 as type 2.
std::uint64_t pixel_bytes_of(const Geometry& g) {
    const std::uint64_t n = std::uint64_t(g.width) * std::uint64_t(g.height);
    return g.pixel_type == 6 ? 3 * n / 2 : 2 * n;
}

// frame: a frame was read in full; end: the input stops exactly where a frame would begin, or,
// from the first-frame helpers, nothing is refused; failure: the reading must stop with a message.
enum class Step { frame, end, failure };

struct WalkStep {
    Step step = Step::failure;
    std::string message;         // what the reader prints for a failure
    bool exact_message = false;  // false: any line of the program's own wording
    WalkHeader header;
    std::size_t comment_at = 0;
    std::size_t pixels_at = 0;
    std::size_t next = 0;  // where the next frame begins
};

// Builds a failure step whose message the reader must print verbatim, or, with exact false, any
// single line.
WalkStep failure(const std::string& message, bool exact = true) {
    WalkStep s;
    s.step = Step::failure;
    s.message = message;
    s.exact_message = exact;
    return s;
}

// The frame that begins at `pos`, for a run whose first frame has the geometry `first`.
WalkStep walk_frame(const std::uint8_t* data, std::size_t size, std::size_t pos,
                    const Geometry& first) {
    // Input that ends exactly on a frame boundary ends the frames without any message.
    if (pos == size) {
        WalkStep s;
        s.step = Step::end;
        return s;
    }
    const std::size_t left = size - pos;
    if (left < 64) {
        return failure("EOF in input file (header)\n");
    }
    const WalkHeader h = header_at(data + pos);
    if (!h.im) {
        return failure("This is not HIS image file.\n");
    }
    if (h.comment_length < 0) {
        return failure("Connot allocate memory (HIS_Header.comment)\n");
    }
    // left is at least 64 here, so left - 64 cannot wrap around.
    if (left - 64 < std::size_t(h.comment_length)) {
        return failure("EOF found (comment)\n");
    }
    if (h.pixel_type != 2 && h.pixel_type != 6) {
        return failure("", false);
    }
    // Every frame must repeat the first frame's geometry; the first frame trivially matches
    // itself.
    if (h.width != first.width || h.height != first.height || h.pixel_type != first.pixel_type) {
        return failure("", false);
    }
    const std::uint64_t need = pixel_bytes_of(first);
    // there counts the bytes left after this frame's header and comment.
    const std::uint64_t there = left - 64 - std::size_t(h.comment_length);
    if (there < need) {
        // The count reported is in 16-bit items for type 2 and in bytes for type 6: with 100 bytes
        // left, type 2 gives " Error reading at 50".
        const std::uint64_t items = first.pixel_type == 2 ? there / 2 : there;
        return failure(" Error reading at " + std::to_string(items) + "\n");
    }
    WalkStep s;
    s.step = Step::frame;
    s.header = h;
    s.comment_at = pos + 64;
    s.pixels_at = s.comment_at + std::size_t(h.comment_length);
    s.next = s.pixels_at + std::size_t(need);
    return s;
}

// Reading the first frame's header and comment, as a run begins: the failure, with the reader's
// own code in `code`, or Step::end when they can be read.
WalkStep walk_first_header(const std::uint8_t* data, std::size_t size, int& code) {
    // These checks run before the "IM" mark is looked at, so an input shorter than 64 bytes fails
    // with code -21 whatever it holds.
    if (size < 64) {
        code = -21;
        return failure("Error [his header 64bytes]t\n");
    }
    if (i16_at(data + 2) < 0) {
        code = -12;
        return failure("Connot allocate memory (HIS_Header.comment)\n");
    }
    // size is at least 64 and the length is not negative here, so neither side of the comparison
    // can wrap around.
    if (size - 64 < std::size_t(i16_at(data + 2))) {
        code = -13;
        return failure("EOF found (comment)\n");
    }
    WalkStep s;
    s.step = Step::end;
    return s;
}

// The refusal of a first frame, with header `h`, that a run cannot convert; Step::end when it can
// (a header without the "IM" mark is left to the frame's reading).
WalkStep walk_first_refusal(const WalkHeader& h) {
    // The order matters: a negative height is refused first; a negative width only while the
    // height is positive; a zero side or an unknown pixel type only when the header carries the
    // "IM" mark.
    if (h.height < 0) {
        return failure("cell memory allocation error (1).\n");
    }
    if (h.width < 0 && h.height > 0) {
        return failure("cell memory allocation error (2).\n");
    }
    if (h.im && (h.width == 0 || h.height == 0 || (h.pixel_type != 2 && h.pixel_type != 6))) {
        return failure("", false);
    }
    WalkStep s;
    s.step = Step::end;
    return s;
}

// The samples of a whole frame whose pixel bytes begin at `p`. For packed 12-bit data every byte
// j with j mod 3 = 0 starts a sample and every j with j mod 3 = 2 ends one; a byte the frame does
// not hold counts as 0.
std::vector<std::uint16_t> samples_at(const std::uint8_t* p, const Geometry& g) {
    // Only the first frame's geometry is used, since walk_frame has already refused any frame that
    // differs from it.
    const std::uint64_t n = std::uint64_t(g.width) * std::uint64_t(g.height);
    std::vector<std::uint16_t> s;
    s.reserve(n);
    if (g.pixel_type == 2) {
        for (std::uint64_t i = 0; i < n; ++i) {
            s.push_back(u16_at(p + 2 * i));
        }
        return s;
    }
    const std::uint64_t m = pixel_bytes_of(g);
    // Bytes AB CD EF give the samples 0xABC and 0xDEF. When n is odd, for example 9 samples in 13
    // bytes, byte 12 has no following byte, so its sample is p[12] << 4 with a low nibble of 0.
    for (std::uint64_t j = 0; j < m; ++j) {
        if (j % 3 == 0) {
            const unsigned next = j + 1 < m ? p[j + 1] : 0;
            s.push_back(static_cast<std::uint16_t>((p[j] << 4) | (next >> 4)));
        } else if (j % 3 == 2) {
            s.push_back(static_cast<std::uint16_t>(((p[j - 1] & 0x0F) << 8) | p[j]));
        }
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Plumbing.

// A read-only stream over the bytes; fmemopen needs a buffer of at least one byte.
class InputStream {
  public:
    // The copy gets one extra byte so that its buffer is never empty, while fmemopen is given only
    // size, so the stream shows just the input bytes.
    InputStream(const std::uint8_t* data, std::size_t size) : copy_(data, data + size) {
        copy_.push_back(0);
        file_ = ::fmemopen(copy_.data(), size, "rb");
        if (file_ != nullptr && size == 0) {
            std::fgetc(file_);  // a stream over nothing sits at its end
        }
    }
    ~InputStream() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    std::FILE* get() const { return file_; }

  private:
    Bytes copy_;
    std::FILE* file_ = nullptr;
};

// A stream that collects what is printed on it.
class TextStream {
  public:
    // open_memstream sets buffer_ and size_ only on a flush or close, so text() flushes first, and
    // the destructor closes the stream before freeing the buffer.
    TextStream() : file_(::open_memstream(&buffer_, &size_)) {}
    ~TextStream() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        std::free(buffer_);
    }
    TextStream(const TextStream&) = delete;
    TextStream& operator=(const TextStream&) = delete;
    std::FILE* get() const { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(buffer_, size_);
    }

  private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// Without an exact message, got passes only if it is not empty, ends in a newline and holds no
// other newline, which is exactly one line.
std::string check_message(const WalkStep& want, const std::string& got) {
    if (want.exact_message
            ? got != want.message
            : got.empty() || got.back() != '\n' || got.find('\n') != got.size() - 1) {
        return "message \"" + got + "\", expected " +
               (want.exact_message ? "\"" + want.message + "\"" : "one line of its own");
    }
    return "";
}

// Sorted so that the caller can compare the list with expected names in any order; a directory
// that cannot be opened gives an empty list.
std::vector<std::string> directory_entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads in 64 KiB chunks; false when the file cannot be opened or the stream reports a read error.
bool read_whole_file(const std::string& path, Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    bytes.clear();
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The close is checked even after a full write, because buffered bytes may fail only when they are
// flushed.
bool write_whole_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool wrote = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && wrote;
}

// Goes into a directory and back to where it was.
class WorkingDirectory {
  public:
    // The descriptor to the current directory is taken before chdir so the destructor can return
    // with fchdir; entered_ is false when either step fails.
    explicit WorkingDirectory(const std::string& dir) : previous_(::open(".", O_RDONLY)) {
        entered_ = previous_ >= 0 && ::chdir(dir.c_str()) == 0;
    }
    ~WorkingDirectory() {
        if (previous_ >= 0) {
            if (::fchdir(previous_) != 0) {
                std::abort();  // every later relative path would be wrong
            }
            ::close(previous_);
        }
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    bool entered() const { return entered_; }

  private:
    int previous_;
    bool entered_ = false;
};

// A frame the run must have written, and what its TIFF must hold.
struct ExpectedTiff {
    std::string name;
    std::string description;
    std::size_t pixels_at = 0;
};

// The file's size must equal the one tiff_layout gives for a 16-bit frame with this description,
// and its samples must equal those decoded from the input bytes at pixels_at.
std::string check_tiff(const std::string& path, const ExpectedTiff& want, const Geometry& g,
                       const std::uint8_t* data) {
    Bytes file;
    if (!read_whole_file(path, file)) {
        return "cannot read " + want.name;
    }
    frameburst::TiffLayout layout;
    if (!frameburst::tiff_layout(g.width, g.height, 16, want.description.size(), true, layout)) {
        return "no layout for " + want.name;
    }
    if (file.size() != layout.file_size) {
        return want.name + " has " + std::to_string(file.size()) + " bytes, expected " +
               std::to_string(layout.file_size);
    }
    // Header, then the description with its NUL from offset 8, then the samples, low byte first.
    const std::uint8_t head[4] = {'I', 'I', 42, 0};
    if (!std::equal(head, head + 4, file.begin())) {
        return want.name + " does not begin with a little-endian TIFF header";
    }
    const std::size_t d = want.description.size() + 1;
    if (std::memcmp(file.data() + 8, want.description.c_str(), d) != 0) {
        return want.name + " holds another description";
    }
    // The samples start at the even offset after the description and its NUL: a description of 21
    // characters gives d = 22 and p = 30, one of 22 characters gives d = 23 and p = 32.
    const std::size_t p = 8 + d + d % 2;
    const std::vector<std::uint16_t> samples = samples_at(data + want.pixels_at, g);
    if (p + 2 * samples.size() > file.size()) {
        return want.name + " is too short for its samples";
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (u16_at(file.data() + p + 2 * i) != samples[i]) {
            return want.name + " holds another value at sample " + std::to_string(i);
        }
    }
    return "";
}

}  // namespace

std::string check_frame_reading(const std::uint8_t* data, std::size_t size) {
    frameburst::HisInput input;  // its stream buffer outlives the stream
    InputStream in(data, size);
    if (in.get() == nullptr) {
        return "cannot open the in-memory stream";
    }
    // The reader reads from the in-memory stream; in still closes it when this function returns.
    input.adopt(in.get());
    std::vector<his_frames::Frame> frames;
    const frameburst::Failure ended = his_frames::read_all(input, "in.his", frames);
    const std::string ended_text = frameburst::failure_text(ended);
    // An input that claims a frame too large to allocate ends the check with a note rather than a
    // comparison against the walk.
    if (ended.fault == frameburst::Fault::frame_memory) {
        return "no memory for a frame of " + std::to_string(size) + " input bytes";
    }

    // The walk, frame by frame, up to the step that ends the frames.
    int code = 0;
    // When the first header already fails, last is a failure, so the frame loop below never runs
    // and k stays 0.
    WalkStep last = walk_first_header(data, size, code);
    Geometry first;
    if (last.step != Step::failure) {
        const WalkHeader h = header_at(data);
        first = Geometry{h.width, h.height, h.pixel_type};
        last = walk_first_refusal(h);
    }
    std::size_t k = 0;
    // k counts the frames the walk reads, and each is compared with the frame at the same index in
    // frames.
    for (std::size_t pos = 0; last.step != Step::failure; ++k) {
        last = walk_frame(data, size, pos, first);
        if (last.step != Step::frame) {
            break;
        }
        const std::string frame = "frame " + std::to_string(k) + ": ";
        if (k >= frames.size()) {
            return frame + "not read; the frames ended with \"" + ended_text + "\"";
        }
        const frameburst::HisFrameHead& head = frames[k].head;
        const frameburst::HIS_Header& header = head.header;
        const WalkHeader& h = last.header;
        if (head.offset != pos) {
            return frame + "read at " + std::to_string(head.offset) + ", expected " +
                   std::to_string(pos);
        }
        // The header bytes the reader kept must equal the input bytes at the frame's offset.
        if (!std::equal(head.bytes.begin(), head.bytes.end(), data + pos)) {
            return frame + "header bytes differ";
        }
        if (header.comment_length != h.comment_length || header.width != h.width ||
            header.height != h.height || header.pixel_type != h.pixel_type ||
            frameburst::his_frame_count(header) != h.count) {
            return frame + "header fields differ";
        }
        if (header.comment != std::string(reinterpret_cast<const char*>(data + last.comment_at),
                                          std::size_t(h.comment_length))) {
            return frame + "comment differs";
        }
        if (frames[k].samples != samples_at(data + last.pixels_at, first)) {
            return frame + "samples differ";
        }
        pos = last.next;
    }
    // Catches a reader that went on to read frames beyond where the walk stopped.
    if (frames.size() != k) {
        return "read " + std::to_string(frames.size()) + " frames, expected " + std::to_string(k);
    }
    const std::string at = "after " + std::to_string(k) + " frames: ";
    // A walk that ends cleanly allows no message at all.
    if (last.step == Step::end) {
        return ended_text.empty() ? "" : at + "message \"" + ended_text + "\" at the end";
    }
    // The walk expects a failure here, so a reader that ended without one disagrees.
    if (!ended) {
        return at + "the end, expected a failure";
    }
    const std::string problem = check_message(last, ended_text);
    return problem.empty() ? "" : at + problem;
}

namespace {

// --info on the same input, in `outputs`, must end with the conversion's `status`, report as its
// fault the conversion's messages `err`, count the `stored` frames as present, and write nothing.
std::string check_info(const std::string& input, const std::string& outputs, int status,
                       const std::string& err, std::size_t stored) {
    // The entries are counted before --info runs, so that any file it leaves behind shows up as a
    // change in the count.
    const std::size_t entries = directory_entries(outputs).size();
    int info_status = 0;
    std::string lines;
    {
        WorkingDirectory cwd(outputs);
        if (!cwd.entered()) {
            return "cannot enter " + outputs;
        }
        TextStream out_stream;
        TextStream err_stream;
        const char* argv[] = {"frameburst", "--info", input.c_str(), nullptr};
        info_status = frameburst::run_frameburst(3, argv, out_stream.get(), err_stream.get());
        lines = out_stream.text();
        if (!err_stream.text().empty()) {
            return "--info printed \"" + err_stream.text() + "\" on standard error";
        }
    }
    if (info_status != status) {
        return "--info status " + std::to_string(info_status) + ", the conversion's " +
               std::to_string(status);
    }
    std::string faults;
    // Collects the text of every "fault: " line, each with a newline, to compare with the
    // conversion's standard error, or with "none" when that was empty.
    for (std::size_t at = lines.find("\nfault: "); at != std::string::npos;
         at = lines.find("\nfault: ", at + 1)) {
        const std::size_t begin = at + 8;
        faults += lines.substr(begin, lines.find('\n', begin) - begin) + "\n";
    }
    if (faults != (err.empty() ? "none\n" : err)) {
        return "--info faults \"" + faults + "\", the conversion's \"" + err + "\"";
    }
    // The frames present must equal the number of TIFF files the conversion was expected to store.
    if (lines.find("\nframes present: " + std::to_string(stored) + "\n") == std::string::npos) {
        return "--info does not count " + std::to_string(stored) + " frames present: " + lines;
    }
    if (directory_entries(outputs).size() != entries) {
        return "--info wrote a file";
    }
    return {};
}

}  // namespace

std::string check_conversion_run(const std::uint8_t* data, std::size_t size,
                                 const std::string& scratch) {
    const std::string input = scratch + "/in.his";
    const std::string outputs = scratch + "/out";
    if (!write_whole_file(input, data, size)) {
        return "cannot store the input in " + scratch;
    }
    ::mkdir(outputs.c_str(), 0700);

    int status = 0;
    std::string out;
    std::string err;
    {
        // The run writes its outputs under relative names, so it runs from inside the output
        // directory.
        WorkingDirectory cwd(outputs);
        if (!cwd.entered()) {
            return "cannot enter " + outputs;
        }
        TextStream out_stream;
        TextStream err_stream;
        const char* argv[] = {"frameburst", input.c_str(), nullptr};
        status = frameburst::run_frameburst(2, argv, out_stream.get(), err_stream.get());
        out = out_stream.text();
        err = err_stream.text();
    }
    std::vector<std::string> files = directory_entries(outputs);

    // What the run must have done, from the walk.
    int want_status = 0;
    std::string want_out;
    WalkStep want_err;  // the failure's message; Step::end for none
    want_err.step = Step::end;
    std::vector<ExpectedTiff> want_files;
    Geometry g;
    int code = 0;
    const WalkStep opening = walk_first_header(data, size, code);
    if (opening.step == Step::failure) {
        want_status = -1;
        // This expected text ends without a newline.
        want_out = "something wrong -- return value is " + std::to_string(code);
        want_err = opening;
    } else {
        const WalkHeader h = header_at(data);
        g = Geometry{h.width, h.height, h.pixel_type};
        // The count is printed as a signed 32-bit value: a stored count of 0xFFFFFFFF is printed
        // as -1.
        const std::string count = std::to_string(static_cast<std::int32_t>(h.count));
        // Pixel types other than 6 and 2 print no line about bits.
        if (h.pixel_type == 6) {
            want_out = "12 bits " + count + " images\n";
        } else if (h.pixel_type == 2) {
            want_out = "16 bits " + count + " images\n";
        }
        want_out += "reading " + input + ".\n";
        const WalkStep refusal = walk_first_refusal(h);
        if (refusal.step == Step::failure) {
            want_status = 1;
            want_err = refusal;
        } else {
            // Names have four digits when the header's count is below 10000 and five otherwise: a
            // count of 12000 makes the first name a00001.tif. Names count from 1, while
            // descriptions count from 0.
            const char* format = h.count < 10000 ? "a%04d.tif" : "a%05d.tif";
            for (std::size_t pos = 0, k = 0;; ++k) {
                const WalkStep step = walk_frame(data, size, pos, g);
                if (step.step == Step::end) {
                    want_out += "\n";
                    break;
                }
                if (step.step == Step::failure) {
                    want_status = -1;
                    want_out += "something wrong -- return value is -1";
                    want_err = step;
                    break;
                }
                char name[32];
                std::snprintf(name, sizeof name, format, static_cast<int>(k + 1));
                // Each stored frame prints its name, a space and a carriage return.
                want_out += std::string(name) + " \r";
                want_files.push_back(ExpectedTiff{
                    name, "frameburst\t" + std::to_string(k) + "\t/\t" + count, step.pixels_at});
                pos = step.next;
            }
        }
    }

    std::string problem;
    if (status != want_status) {
        problem = "status " + std::to_string(status) + ", expected " + std::to_string(want_status);
    } else if (out != want_out) {
        problem = "standard output \"" + out + "\", expected \"" + want_out + "\"";
    } else if (want_err.step == Step::end ? !err.empty() : !check_message(want_err, err).empty()) {
        problem = want_err.step == Step::end ? "message \"" + err + "\" after a clean run"
                                             : check_message(want_err, err);
    } else {
        std::vector<std::string> names;
        for (const ExpectedTiff& t : want_files) {
            names.push_back(t.name);
        }
        std::sort(names.begin(), names.end());
        // The names left in the directory must be exactly the expected TIFF names, with no extra
        // or temporary files among them.
        if (files != names) {
            problem = "the run left " + std::to_string(files.size()) + " files, expected " +
                      std::to_string(names.size());
            for (const std::string& f : files) {
                problem += " " + f;
            }
        }
        // The files are checked in order, stopping at the first problem.
        for (std::size_t i = 0; problem.empty() && i < want_files.size(); ++i) {
            problem = check_tiff(outputs + "/" + want_files[i].name, want_files[i], g, data);
        }
    }
    // --info is checked only after everything else agreed, against the status and messages of this
    // same run.
    if (problem.empty()) {
        problem = check_info(input, outputs, status, err, want_files.size());
    }
    // Every entry is removed whether or not the check passed, so that the next input starts from
    // an empty directory; an entry that unlink cannot remove is tried with rmdir.
    for (const std::string& f : files) {
        const std::string path = outputs + "/" + f;
        if (::unlink(path.c_str()) != 0) {
            ::rmdir(path.c_str());
        }
    }
    ::unlink(input.c_str());
    return problem;
}

}  // namespace frameburst_fuzz
