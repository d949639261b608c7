/*
 * Parses the JSON lines of a run's record with a small recursive-descent reader that reports
 * problems as gtest failures, then rebuilds the HIS input from them. JsonLine's constructor drives
 * object(), which moves `at_` through `s_` using string() and expect() and fills `members` with
 * flattened names. read_record() splits the file into lines, and comment_bytes() undoes the
 * latin-1 form. rebuild_input() joins each line's header, comment and re-encoded samples, checking
 * every recorded offset against the bytes built so far. The TempDir overload takes the samples
 * from the TIFF pages the record names.
 */
#include "metadata_record.h"

#include <gtest/gtest.h>

#include "his_synth.h"

namespace test_support {

namespace {

// Appends the UTF-8 bytes of code point `c`.
void put_utf8(std::uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // For example, U+00E9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

JsonLine::JsonLine(const std::string& text) : s_(text) {
    // The top-level object gets an empty prefix so its keys stay unqualified; the whole line must
    // be consumed.
    object("");
    EXPECT_EQ(at_, s_.size()) << "trailing text in " << s_;
}

void JsonLine::expect(char c) {
    if (at_ >= s_.size() || s_[at_] != c) {
        ADD_FAILURE() << "expected '" << c << "' at " << at_ << " in " << s_;
        // Jumping to the end stops every loop that checks `at_` against the size, so a bad line
        // does not go on being scanned.
        at_ = s_.size();
        return;
    }
    ++at_;
}

std::uint32_t JsonLine::hex4() {
    // std::stoul throws if no hex digit follows.
    const std::uint32_t v = static_cast<std::uint32_t>(std::stoul(s_.substr(at_, 4), nullptr, 16));
    at_ += 4;
    return v;
}

std::string JsonLine::string() {
    expect('"');
    std::string out;
    while (at_ < s_.size() && s_[at_] != '"') {
        const char c = s_[at_++];
        EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control character in " << s_;
        if (c != '\\') {
            out += c;
            continue;
        }
        const char e = s_[at_++];
        const std::string simple = "\"\\/bfnrt";
        const std::string meant = "\"\\/\b\f\n\r\t";
        if (simple.find(e) != std::string::npos) {
            // The two strings line up, so 'n' at index 5 maps to '\n' at index 5.
            out += meant[simple.find(e)];
        } else if (e == 'u') {
            std::uint32_t c1 = hex4();
            if (c1 >= 0xD800 && c1 < 0xDC00) {
                at_ += 2;  // "\u"
                c1 = 0x10000 + ((c1 - 0xD800) << 10) + (hex4() - 0xDC00);
            }
            put_utf8(c1, out);
        } else {
            ADD_FAILURE() << "bad escape in " << s_;
        }
    }
    expect('"');
    return out;
}

void JsonLine::object(const std::string& outer) {
    expect('{');
    while (at_ < s_.size() && s_[at_] != '}') {
        // A comma is skipped when present but not required between members.
        if (s_[at_] == ',') {
            ++at_;
        }
        const std::string key = string();
        expect(':');
        // Nested members are flattened, so {"a":{"b":1}} stores "a" as "{}" and "a.b" as "1".
        const std::string name = outer.empty() ? key : outer + "." + key;
        EXPECT_EQ(members.count(name), 0u) << "member " << name << " twice";
        if (outer.empty()) {
            order.push_back(key);
        }
        if (s_[at_] == '{') {
            members[name] = "{}";
            object(name);
        } else if (s_[at_] == '"') {
            members[name] = string();
        } else {
            // Numbers are kept as raw text up to the next ',' or '}'. Without either, `at_`
            // becomes npos and the closing expect fails.
            const std::size_t end = s_.find_first_of(",}", at_);
            members[name] = s_.substr(at_, end - at_);
            at_ = end;
        }
    }
    expect('}');
}

std::vector<JsonLine> read_record(const std::string& path) {
    const Bytes bytes = test_support::read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    std::vector<JsonLine> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // Text after the last newline fails the test and is not parsed.
        EXPECT_NE(end, std::string::npos) << "the last line has no newline";
        if (end == std::string::npos) {
            break;
        }
        lines.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string comment_bytes(const JsonLine& line) {
    const std::string& text = line.members.at("comment");
    if (line.members.count("comment_encoding") == 0) {
        return text;
    }
    EXPECT_EQ(line.members.at("comment_encoding"), "latin-1");
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else {
            // Each character of 0x80 and above was written as two UTF-8 bytes; for example, 0xC3
            // 0xA9 gives (3 << 6) | 0x29 = 0xE9.
            bytes += static_cast<char>(((c & 0x1F) << 6) |
                                       (static_cast<unsigned char>(text[++i]) & 0x3F));
        }
    }
    return bytes;
}

Bytes rebuild_input(
    const std::vector<JsonLine>& lines,
    const std::function<std::vector<std::uint16_t>(const JsonLine& line)>& samples) {
    Bytes his;
    for (const JsonLine& line : lines) {
        const std::string& hex = line.members.at("header");
        // 128 hex digits make the 64 header bytes.
        EXPECT_EQ(hex.size(), 128u);
        Bytes header;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            header.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        // The recorded offset must match the bytes built so far, so the frames lie back to back.
        EXPECT_EQ(static_cast<std::size_t>(std::stoull(line.members.at("offset"))), his.size());
        his.insert(his.end(), header.begin(), header.end());
        const std::string comment = comment_bytes(line);
        his.insert(his.end(), comment.begin(), comment.end());
        // Byte 12 holds the pixel type; any value other than 6 is encoded as 16-bit samples.
        const Bytes pixels = his_synth::encode_pixels(header.at(12) == 6 ? 6 : 2, samples(line));
        his.insert(his.end(), pixels.begin(), pixels.end());
    }
    return his;
}

Bytes rebuild_input(const TempDir& dir, const std::string& record) {
    return rebuild_input(read_record(dir.file(record)), [&](const JsonLine& line) {
        const auto page = line.members.find("page");
        const TiffImage tiff =
            read_tiff(dir.file(line.members.at("file")),
                      page == line.members.end() ? 0 : std::stoi(page->second) - 1);
        EXPECT_TRUE(tiff.opened) << line.members.at("file");
        return tiff.samples;
    });
}

}  // namespace test_support
