// The record of a run (--metadata FILE): what the HIS file held besides the pixels, one JSON
// object per line (JSON Lines: UTF-8, every line ending in "\n"), one line per frame whose TIFF
// file stands, in frame order:
//
//   {"frame":1,"file":"a0001.tif","offset":0,"header":"494d0d00...","comment":"exposure=20ms",
//    "fields":{"exposure":"20ms"}}
//
//   "frame"     the frame's number as in its output name, 1 for the first frame of the file
//   "file"      the output name as formed, prefix included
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
};

// Appends the frame's line, with its "\n", to `line`.
void record_line(const FrameRecord& record, std::string& line);

// Whether `bytes` are valid UTF-8 (no overlong forms, no surrogates, nothing beyond U+10FFFF).
bool record_valid_utf8(std::string_view bytes);

// The record file: published as every output file is, written line by line through a buffer of
// bounded size, so that memory does not grow with the number of frames.
class RecordFile {
  public:
    // Creates the file under its temporary name; false when it cannot be created.
    bool create(const std::string& name);
    // Appends a line; false when the file cannot be written, which removes it.
    bool add(std::string_view line);
    // Writes what is buffered and closes the file (with its data on stable storage first when
    // `sync` is set), then renames it into place.
    bool publish(bool sync);
    // Removes the file.
    void discard() noexcept;
    // Whether the file is published, or removed after a failure: nothing more to do.
    bool done() const { return done_; }
    const std::string& name() const { return name_; }

  private:
    bool flush();
    static constexpr std::size_t BUFFER_BYTES = std::size_t{64} << 10;
    PublishedFile file_;
    std::string name_;
    std::string buffer_;
    bool done_ = false;
};

}  // namespace frameburst
