// The record of a run (--metadata FILE): what the HIS file held besides the pixels, one JSON
// object per line (JSON Lines: UTF-8, every line ending in "\n"), one line per frame whose TIFF
// file stands, in frame order:
//
//   {"frame":1,"file":"a0001.tif","offset":0,"header":"494d0d00...","comment":"exposure=20ms",
//    "fields":{"exposure":"20ms"}}
//
//   "frame"     the frame's number as in its output name, 1 for the first frame of the file
//   "file"      the output name as formed, prefix included; with --stack, the stack file (or the
//               part of it) that holds the frame
//   "page"      with --stack only: the frame's page in that file, 1 for its first page
//   "offset"    the byte offset of the frame's header in the input
//   "header"    the frame's 64 header bytes, as 128 lowercase hexadecimal digits
//   "comment"   the comment: its text when its bytes are valid UTF-8 (a NUL byte is \u0000);
//               otherwise every byte is the character of the same code (Latin-1) and the object
//               also has "comment_encoding":"latin-1". Either way the exact bytes can be recovered.
//   "fields"    only for a comment that is valid UTF-8 and consists of nothing but items
//               KEY=VALUE separated by blanks, tabs, carriage returns or line feeds, each KEY made
//               of ASCII letters, digits, '_', '.' and '-', no KEY given twice, and no VALUE with
//               a control character: the items as strings, in their order. The comment itself
//               stays as it is.
//
// A name that is not valid UTF-8 is written as a comment is, with "file_encoding":"latin-1".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "publish.h"

namespace frameburst {

// What the record says of one frame.
struct FrameRecord {
    std::uint64_t frame = 0;  // from 1
    std::string_view file;
    std::uint64_t offset = 0;
    const std::uint8_t* header = nullptr;  // 64 bytes
    std::string_view comment;
    std::uint64_t page = 0;  // from 1, its page in `file` when that is a stack; 0: none
};

// Appends the frame's line, with its "\n", to `line`.
void record_line(const FrameRecord& record, std::string& line);

// Whether `bytes` are valid UTF-8 (no overlong forms, no surrogates, nothing beyond U+10FFFF).
bool record_valid_utf8(std::string_view bytes);

// Calls `each` with the code of every character of a comment read as text: its characters when
// it is valid UTF-8, otherwise one character per byte (Latin-1). The stack's slice labels and the
// OME-XML read comments so.
template <class Each>
void record_comment_characters(std::string_view comment, Each&& each) {
    if (!record_valid_utf8(comment)) {
        for (const char c : comment) {
            each(static_cast<std::uint32_t>(static_cast<unsigned char>(c)));
        }
        return;
    }
    for (std::size_t i = 0; i < comment.size();) {
        const auto b = static_cast<unsigned char>(comment[i]);
        const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t code = length == 1   ? b
                             : length == 2 ? b & 0x1Fu
                             : length == 3 ? b & 0x0Fu
                                           : b & 0x07u;
        for (std::size_t j = 1; j < length; ++j) {
            code = (code << 6) | (static_cast<unsigned char>(comment[i + j]) & 0x3Fu);
        }
        each(code);
        i += length;
    }
}

// The record file, written line by line through a buffer of bounded size, so that memory does
// not grow with the number of frames. It is published as every output file is, at the target of
// its name when that is a symbolic link (the link stays). A name that reaches a FIFO, a character
// device or a socket (a pipe, /dev/stdout, /dev/null) is written straight into instead: nothing
// is published there, and what was written stays written.
class RecordFile {
  public:
    // Readies the file; false when it cannot be created, or cannot get its name at the end: the
    // name is a directory, a link that never ends, or longer than a file name may be.
    bool create(const std::string& name);
    // Appends a line; false when the file cannot be written, which removes it.
    bool add(std::string_view line);
    // Writes what is buffered and closes the file (with its data on stable storage first when
    // `sync` is set), then gives it its name; unless a file other than the one that stood there
    // when the record was created stands under the name by then (a file of this run reached by
    // another name, or another program's), which stays: false.
    bool publish(bool sync);
    // Removes the file: it never replaces what stands under its name. (What went into a stream is
    // gone.)
    void discard() noexcept;
    // Whether the file is published, or removed after a failure: nothing more to do.
    bool done() const { return done_; }
    // The name as given, for messages.
    const std::string& name() const { return name_; }
    // Where the file is published: the name, or the target of the link it is.
    const std::string& target() const { return target_; }
    // Whether it is published as a file (and not written into a stream).
    bool published_as_file() const { return !into_stream_; }
    // The lines added.
    std::uint64_t lines() const { return lines_; }

    RecordFile() = default;
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    ~RecordFile();

  private:
    bool flush();
    bool write(const void* data, std::size_t size);
    static constexpr std::size_t BUFFER_BYTES = std::size_t{64} << 10;
    PublishedFile file_;
    std::intptr_t stream_ = -1;  // a FIFO, a device or a socket written straight into
    bool into_stream_ = false;   // the record goes into a stream, open or closed by now
    std::string name_;
    std::string target_;
    FileIdentity before_;  // of what stood under `target_` when the record was created
    std::string buffer_;
    std::uint64_t lines_ = 0;
    bool done_ = false;
};

}  // namespace frameburst
