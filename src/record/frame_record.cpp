/*
 * Turns frame records into JSON lines and writes them to a record file. record_line builds one
 * object per record: the frame, the file, the page when nonzero, the offset, the 64 header bytes
 * in hex and the comment, plus a fields object when the comment is made only of KEY=VALUE items.
 * Text that is not valid UTF-8 is written byte by byte as Latin-1, with a "_encoding" member
 * beside it. RecordFile collects the lines in a buffer and sends them either to a stream (a name
 * standing for a descriptor) or to a PublishedFile that gets its name only in publish(). create
 * must come first, then add for each line, and publish or discard ends the write; a failing add
 * discards the file.
 */
#include "frame_record.h"

#include <cstdio>
#include <vector>

#include "output_names.h"

namespace frameburst {
namespace {

// Appends `bytes` as the inside of a JSON string: as UTF-8 text, or, with `latin1`, every byte as
// the character of the same code.
void append_json_text(std::string_view bytes, bool latin1, std::string& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (b < 0x20) {
            out += "\\u00";
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        } else if (b >= 0x80 && latin1) {
            // Each byte 0x80–0xFF becomes the two-byte UTF-8 form of the code point with the same
            // value; 0xE9 gives 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        } else {
            // This covers ASCII and DEL, and, in UTF-8 mode, the bytes of multibyte sequences,
            // which are copied as they are because the caller has checked them.
            out += c;
        }
    }
}

// A string member: "key":"text", with "key_encoding":"latin-1" after it for bytes that are not
// UTF-8.
void append_text_member(const char* key, std::string_view bytes, std::string& out) {
    // The choice is made for the whole string: one stray byte makes every byte of it Latin-1.
    const bool latin1 = !record_valid_utf8(bytes);
    out += ",\"";
    out += key;
    out += "\":\"";
    append_json_text(bytes, latin1, out);
    out += '"';
    if (latin1) {
        out += ",\"";
        out += key;
        out += "_encoding\":\"latin-1\"";
    }
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_key_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// The comment's KEY=VALUE items, when it is made of nothing else (see frame_record.h).
bool split_fields(std::string_view comment,
                  std::vector<std::pair<std::string_view, std::string_view>>& fields) {
    fields.clear();
    std::size_t at = 0;
    // Items are separated by runs of blanks. One item that is not KEY=VALUE rejects the whole
    // comment. An empty or all-blank comment also gives false, because no fields were found.
    for (;;) {
        while (at < comment.size() && is_blank(comment[at])) {
            ++at;
        }
        if (at == comment.size()) {
            return !fields.empty();
        }
        std::size_t end = at;
        while (end < comment.size() && !is_blank(comment[end])) {
            ++end;
        }
        const std::string_view item = comment.substr(at, end - at);
        const std::size_t equals = item.find('=');
        // Only the first '=' splits an item, so "a=b=c" has the key "a" and the value "b=c". "=x"
        // has an empty key and is rejected, while "a=" is kept with an empty value.
        if (equals == 0 || equals == std::string_view::npos) {
            return false;
        }
        const std::string_view key = item.substr(0, equals);
        for (const char c : key) {
            if (!is_key_character(c)) {
                return false;
            }
        }
        // A repeated key rejects the comment, so the fields object never holds duplicate keys.
        for (const auto& field : fields) {
            if (field.first == key) {
                return false;
            }
        }
        const std::string_view value = item.substr(equals + 1);
        for (const char c : value) {
            const auto b = static_cast<unsigned char>(c);
            // Blanks cannot reach here because they end the item; this rejects the other control
            // bytes and DEL.
            if (b < 0x20 || b == 0x7F) {
                return false;
            }
        }
        fields.emplace_back(key, value);
        at = end;
    }
}

}  // namespace

// The decoding is strict: truncated sequences, stray continuation bytes, overlong forms,
// surrogates and values above U+10FFFF all give false.
bool record_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t least = 0;
        if ((b & 0xE0) == 0xC0) {
            length = 2;
            code = b & 0x1F;
            least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
            code = b & 0x0F;
            least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
            code = b & 0x07;
            least = 0x10000;
        } else {
            // This is a continuation byte (10xxxxxx) in lead position, or a lead byte of 0xF8 or
            // above.
            return false;
        }
        // A sequence cut off by the end of the bytes, such as a lone 0xE2 at the end.
        if (bytes.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (c & 0x3F);
        }
        // C0 80 decodes to 0, below 0x80, so it is overlong. ED A0 80 gives 0xD800, a surrogate.
        // F4 90 80 80 gives 0x110000.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

void record_line(const FrameRecord& r, std::string& line) {
    static constexpr char HEX[] = "0123456789abcdef";
    // The longest text is ",\"offset\":" followed by 20 digits for the largest 64-bit value, which
    // fits in 32 bytes with the terminator.
    char number[32];
    std::snprintf(number, sizeof number, "{\"frame\":%llu",
                  static_cast<unsigned long long>(r.frame));
    line += number;
    append_text_member("file", r.file, line);
    if (r.page != 0) {
        std::snprintf(number, sizeof number, ",\"page\":%llu",
                      static_cast<unsigned long long>(r.page));
        line += number;
    }
    std::snprintf(number, sizeof number, ",\"offset\":%llu",
                  static_cast<unsigned long long>(r.offset));
    line += number;
    line += ",\"header\":\"";
    // All 64 header bytes are written, giving 128 hex digits, high nibble first.
    for (std::size_t i = 0; i < 64; ++i) {
        line += HEX[r.header[i] >> 4];
        line += HEX[r.header[i] & 0xF];
    }
    line += '"';
    append_text_member("comment", r.comment, line);
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    // Fields come only from a comment that is valid UTF-8, so their values are appended as UTF-8
    // text.
    if (record_valid_utf8(r.comment) && split_fields(r.comment, fields)) {
        line += ",\"fields\":{";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            line += i == 0 ? "\"" : ",\"";
            line += fields[i].first;  // letters, digits, '_', '.', '-': nothing to escape
            line += "\":\"";
            append_json_text(fields[i].second, false, line);
            line += '"';
        }
        line += '}';
    }
    line += "}\n";
}

RecordFile::~RecordFile() {
    discard();
}

bool RecordFile::create(const std::string& name) {
    // Any earlier write that is still unpublished is dropped before the state is reset for this
    // name.
    discard();
    done_ = false;
    lines_ = 0;
    name_ = name;
    target_ = name;
    buffer_.clear();
    buffer_.reserve(BUFFER_BYTES);
    into_stream_ = false;
    // A link is followed to where the file is published; a dangling one to the name it gives. A
    // name on the way that stands for a descriptor (/dev/stdout) ends it: written through.
    if (!output_file_resolve_links(name.c_str(), target_)) {
        return false;
    }
    switch (output_file_kind(target_.c_str())) {
        case OutputKind::stream:
            into_stream_ = true;
            stream_ = output_file_open_stream(target_.c_str());
            return stream_ >= 0;
        case OutputKind::directory:
            return false;
        case OutputKind::none:
        case OutputKind::regular:
        case OutputKind::other:
            break;
    }
    const std::size_t component = name_component(target_).size();
    // This rejects a target whose last component is empty or longer than a directory entry may be,
    // before anything is created.
    if (component == 0 || component > PUBLISH_MAX_NAME_BYTES) {
        return false;
    }
    publish_remove_strays(target_);
    // The identity of whatever stands there now is what publish compares against, to tell whether
    // the name changed during the run.
    before_ = output_file_identity(target_.c_str());
    return file_.create(target_);
}

bool RecordFile::write(const void* data, std::size_t size) {
    if (stream_ >= 0) {
        return output_file_stream_write(stream_, data, size);
    }
    OutputBuffer b{data, size};
    return file_.write(&b, 1);
}

bool RecordFile::flush() {
    const bool ok = buffer_.empty() || write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

bool RecordFile::add(std::string_view line) {
    // The buffer is flushed only when the line does not fit. A line larger than the whole buffer
    // is then written directly after the flush, so the lines keep their order.
    bool ok = buffer_.size() + line.size() <= BUFFER_BYTES || flush();
    if (ok && line.size() > BUFFER_BYTES) {
        ok = write(line.data(), line.size());
    } else if (ok) {
        buffer_.append(line);
    }
    if (!ok) {
        discard();
        return false;
    }
    ++lines_;
    return true;
}

bool RecordFile::publish(bool sync) {
    // done_ is set before anything can fail, so the writer counts as ended whatever the result.
    done_ = true;
    if (stream_ >= 0) {
        const bool flushed = flush();
        const bool closed = output_file_stream_close(stream_);
        stream_ = -1;
        return flushed && closed;
    }
    if (!flush() || !file_.finish(sync)) {
        file_.discard();
        return false;
    }
    // A file that appeared under the name during the run, or took the place of the one there, is
    // not the record's to replace: another name of a file the run wrote (the stack, a frame's
    // file) or another program's.
    const FileIdentity now = output_file_identity(target_.c_str());
    // If nothing stands under the name, the file is published. If something appeared where nothing
    // was, or a different file now stands there, the new file is discarded.
    if (now.known && !(before_.known && now == before_)) {
        file_.discard();
        return false;
    }
    return file_.publish(PublishMode::replace, sync) == PublishStatus::published;
}

void RecordFile::discard() noexcept {
    // discard is noexcept and runs from the destructor, so an unpublished record never gets its
    // name.
    done_ = true;
    buffer_.clear();
    if (stream_ >= 0) {
        output_file_stream_close(stream_);
        stream_ = -1;
    }
    file_.discard();
}

}  // namespace frameburst
