#include "ome_xml.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "frame_record.h"

namespace frameburst {

namespace {

// The most bytes one character of a comment or a name takes in the document: "&quot;", or a
// byte read as Latin-1 that becomes U+FFFD (3 bytes of UTF-8).
constexpr std::uint64_t CHARACTER_BOUND = 6;
// The most bytes of a number written in decimal: a 64-bit count, or a double in its shortest
// form ("-1.2345678901234567e-308").
constexpr std::uint64_t NUMBER_BOUND = 24;

constexpr std::string_view UUID_PREFIX = "urn:uuid:";
constexpr std::size_t UUID_BYTES = 45;  // "urn:uuid:" and 36 characters

void put_number(std::string& out, std::uint64_t n) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, r.ptr);
}

// Seconds beyond what a double holds are written as the largest double.
void put_seconds(std::string& out, double seconds) {
    if (!std::isfinite(seconds)) {
        seconds = std::numeric_limits<double>::max();
    }
    char digits[32];
    const auto r = std::to_chars(digits, digits + sizeof digits, seconds);
    out.append(digits, r.ptr);
}

void put_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Whether XML 1.0 can hold the character (its production Char).
bool xml_char(std::uint32_t code) {
    if (code < 0x20) {
        return code == 0x9 || code == 0xA || code == 0xD;
    }
    return code != 0xFFFE && code != 0xFFFF;
}

}  // namespace

void ome_append_text(std::string& out, std::string_view text, bool attribute) {
    // Most comments are printable ASCII with nothing to escape: appended as they are.
    bool plain = true;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        plain = plain && b >= 0x20 && b < 0x7F && c != '&' && c != '<' && c != '>' && c != '"';
    }
    if (plain) {
        out.append(text);
        return;
    }
    record_comment_characters(text, [&out, attribute](std::uint32_t code) {
        switch (code) {
            case '&':
                out += "&amp;";
                return;
            case '<':
                out += "&lt;";
                return;
            case '>':
                out += "&gt;";
                return;
            case '"':
                out += attribute ? "&quot;" : "\"";
                return;
            case '\r':
                out += "&#13;";  // a parser would make a line feed of it, or of CR LF
                return;
            case '\t':
            case '\n':
                if (attribute) {  // a parser would make a blank of them in an attribute
                    out += code == '\t' ? "&#9;" : "&#10;";
                    return;
                }
                break;
            default:
                if (!xml_char(code)) {
                    code = 0xFFFD;
                }
                break;
        }
        put_utf8(out, code);
    });
}

std::string ome_xml(const OmeImage& image, std::size_t own) {
    std::string x;
    // Room for the document as it mostly comes out: a plane's line and a comment's annotation
    // with numbers of some digits, a comment's characters with some escaped.
    std::uint64_t room = ome_fixed_bound(image.name) + 256 * image.files.size();
    for (std::uint64_t k = 0; k < image.planes; ++k) {
        const std::size_t comment = image.comment ? image.comment(k).size() : 0;
        room += 160 + (comment > 0 ? 96 + comment + comment / 4 : 0);
    }
    x.reserve(static_cast<std::size_t>(room));
    x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\" "
         "Creator=\"frameburst " FRAMEBURST_VERSION "\"";
    if (!image.files.empty()) {
        x += " UUID=\"" + image.files[own].uuid + "\"";
    }
    x += ">\n<Image ID=\"Image:0\" Name=\"";
    ome_append_text(x, image.name, true);
    x += "\">\n<Pixels ID=\"Pixels:0\" DimensionOrder=\"XYCZT\" Type=\"uint16\" SizeX=\"";
    put_number(x, image.width);
    x += "\" SizeY=\"";
    put_number(x, image.height);
    x += "\" SizeZ=\"1\" SizeC=\"1\" SizeT=\"";
    put_number(x, image.planes);
    x += "\"";
    const double S = image.frame_interval;
    if (S > 0) {
        x += " TimeIncrement=\"";
        put_seconds(x, image.time_increment);
        x += "\" TimeIncrementUnit=\"s\"";
    }
    x += " BigEndian=\"false\" Interleaved=\"false\">\n"
         "<Channel ID=\"Channel:0:0\" SamplesPerPixel=\"1\"/>\n";
    if (image.files.empty()) {
        x += "<TiffData IFD=\"0\" PlaneCount=\"";
        put_number(x, image.planes);
        x += "\"/>\n";
    }
    for (const OmeFile& f : image.files) {
        x += "<TiffData IFD=\"0\" FirstT=\"";
        put_number(x, f.first_plane);
        x += "\" PlaneCount=\"";
        put_number(x, f.planes);
        x += "\"><UUID FileName=\"";
        ome_append_text(x, f.name, true);
        x += "\">" + f.uuid + "</UUID></TiffData>\n";
    }
    bool comments = false;
    for (std::uint64_t k = 0; k < image.planes; ++k) {
        x += "<Plane TheZ=\"0\" TheC=\"0\" TheT=\"";
        put_number(x, k);
        x += "\"";
        if (S > 0) {
            const auto frame = static_cast<double>(image.first_frame - 1 + k * image.every);
            x += " DeltaT=\"";
            put_seconds(x, frame * S);
            x += "\" DeltaTUnit=\"s\"";
        }
        if (image.comment && !image.comment(k).empty()) {
            comments = true;
            x += "><AnnotationRef ID=\"Annotation:";
            put_number(x, k);
            x += "\"/></Plane>\n";
        } else {
            x += "/>\n";
        }
    }
    x += "</Pixels>\n</Image>\n";
    if (comments) {
        x += "<StructuredAnnotations>\n";
        for (std::uint64_t k = 0; k < image.planes; ++k) {
            const std::string_view comment = image.comment(k);
            if (comment.empty()) {
                continue;
            }
            x += "<CommentAnnotation ID=\"Annotation:";
            put_number(x, k);
            x += "\"><Value>";
            ome_append_text(x, comment, false);
            x += "</Value></CommentAnnotation>\n";
        }
        x += "</StructuredAnnotations>\n";
    }
    x += "</OME>\n";
    return x;
}

std::uint64_t ome_fixed_bound(std::string_view name) {
    // The text around the planes, with the numbers and UUID at their longest, rounded up.
    return 1024 + CHARACTER_BOUND * name.size();
}

std::uint64_t ome_file_bound(std::string_view name) {
    return 96 + 2 * NUMBER_BOUND + UUID_BYTES + CHARACTER_BOUND * name.size();
}

std::uint64_t ome_plane_bound(std::uint64_t comment_bytes) {
    const std::uint64_t plane = 112 + 3 * NUMBER_BOUND;
    const std::uint64_t annotation = 80 + NUMBER_BOUND + CHARACTER_BOUND * comment_bytes;
    return plane + (comment_bytes > 0 ? annotation : 0);
}

std::string ome_random_uuid() {
    // The system's randomness, with the time and a count of the UUIDs made: a library whose
    // random_device gives the same numbers in every process still gives each part, and each run,
    // a UUID of its own.
    static std::atomic<std::uint64_t> made{0};
    std::random_device device;
    const auto now =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const std::uint64_t count = made.fetch_add(1);
    std::seed_seq seed{device(),
                       device(),
                       device(),
                       device(),
                       static_cast<std::uint32_t>(now),
                       static_cast<std::uint32_t>(now >> 32),
                       static_cast<std::uint32_t>(count),
                       static_cast<std::uint32_t>(count >> 32)};
    std::mt19937_64 generator(seed);
    std::uint8_t b[16];
    for (std::size_t i = 0; i < sizeof b; i += 8) {
        const std::uint64_t r = generator();
        for (std::size_t j = 0; j < 8; ++j) {
            b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
        }
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4: random
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // the variant of RFC 4122
    static constexpr char HEX[] = "0123456789abcdef";
    std::string uuid(UUID_PREFIX);
    for (std::size_t i = 0; i < sizeof b; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            uuid += '-';
        }
        uuid += HEX[b[i] >> 4];
        uuid += HEX[b[i] & 0x0F];
    }
    return uuid;
}

}  // namespace frameburst
