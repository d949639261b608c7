// Reading the record of a run (--metadata) back, as any JSON reader would, and rebuilding the HIS
// input from it and the frames' samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace test_support {

// A JSON object of strings, numbers and objects of strings, one level deep: values as text
// (strings decoded to UTF-8), members of an inner object as "outer.inner". Fails the test on
// anything else.
class JsonLine {
  public:
    explicit JsonLine(const std::string& text);
    std::map<std::string, std::string> members;
    std::vector<std::string> order;  // of the outer members

  private:
    void expect(char c);
    std::uint32_t hex4();
    std::string string();
    void object(const std::string& outer);
    std::string s_;
    std::size_t at_ = 0;
};

// The lines of the record at `path`, each ending in a newline.
std::vector<JsonLine> read_record(const std::string& path);

// The bytes of a "comment": its text, or with "comment_encoding":"latin-1" each character's code.
std::string comment_bytes(const JsonLine& line);

// Rebuilds the HIS input from the record's lines: each gives a frame's header, its offset in the
// input and its comment, `samples(line)` its samples, packed again for pixel type 6 (an odd last
// sample keeps its high 8 bits, which is all the input held of it).
Bytes rebuild_input(const std::vector<JsonLine>& lines,
                    const std::function<std::vector<std::uint16_t>(const JsonLine& line)>& samples);

// Rebuilds the HIS input from the record `record` in `dir` and the TIFF files it names there: a
// frame's file, or its page ("page", from 1) of a stack.
Bytes rebuild_input(const TempDir& dir, const std::string& record);

}  // namespace test_support
