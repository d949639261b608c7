/*
 * Builds the bytes of an HIS input from a HisFile description. Each frame gets the shared header
 * with its own comment length patched in, then its comment, then its pixel bytes from his_synth.
 * Offsets from header_at() come only from frame_bytes(), so they describe the frames as encoded,
 * before any change or cut. bytes() encodes first, writes the Changes over the result, and only
 * then cuts or pads to `size`; his_sequence() fills in the common case.
 */
#include "his_file.h"

#include <algorithm>
#include <limits>

namespace test_support {

// With `announced` negative every header carries the real count (frames 3 gives 3); otherwise it
// carries `announced`, even when that is wrong.
his_synth::Header HisFile::header() const {
    return his_synth::make_header(
        width, height, type,
        static_cast<std::uint32_t>(announced >= 0 ? announced : static_cast<long long>(frames)));
}

const std::string& HisFile::comment(int k) const {
    static const std::string none;
    // The static empty string lets an empty list still return a reference that outlives the call.
    if (comments.empty()) {
        return none;
    }
    // A k past the list is clamped to the last comment, so a single comment serves every frame.
    return comments.at(std::min(static_cast<std::size_t>(k), comments.size() - 1));
}

std::size_t HisFile::pixel_bytes() const {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Type 6 packs two samples into three bytes: 8 x 6 = 48 samples gives 72 bytes, and an odd 5 x
    // 3 = 15 gives 22. Any other type takes two bytes per sample.
    return type == 6 ? (3 * n) / 2 : 2 * n;
}

std::size_t HisFile::header_at(int k) const {
    std::size_t at = 0;
    // This sums whole frames and ignores both `size` and the changes, so header_at(frames) is the
    // size of the complete file.
    for (int i = 0; i < k; ++i) {
        at += frame_bytes(i);
    }
    return at;
}

std::vector<std::uint16_t> HisFile::frame_samples(std::uint32_t k) const {
    return samples ? samples(k) : his_synth::pattern(width, height, k, type == 6);
}

std::vector<std::uint16_t> HisFile::delivered(std::uint32_t k) const {
    std::vector<std::uint16_t> s = frame_samples(k);
    if (type == 6 && s.size() % 2 == 1) {
        // Only the high 8 bits of an odd last packed sample reach the file, so the low four of its
        // twelve bits are cleared.
        s.back() &= 0xFF0;
    }
    return s;
}

std::vector<std::uint8_t> HisFile::bytes() const {
    const std::size_t limit =
        size >= 0 ? static_cast<std::size_t>(size) : std::numeric_limits<std::size_t>::max();
    std::vector<std::uint8_t> out;
    // The loop stops once the cut is reached, so no frame beyond it is encoded.
    for (int k = 0; k < frames && out.size() < limit; ++k) {
        his_synth::Header h = header();
        const std::string& text = comment(k);
        h.comment_length = static_cast<std::int16_t>(text.size());
        const std::vector<std::uint8_t> head = his_synth::encode_header(h);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), text.begin(), text.end());
        // This is the pixel bytes that still fit below the cut. The inner min stops the
        // subtraction from wrapping when the header and comment already pass it: with a limit of
        // 100, 64 bytes written and 96 pixel bytes, it is 36.
        const std::size_t wanted = std::min(pixel_bytes(), limit - std::min(limit, out.size()));
        if (wanted == 0) {
            continue;
        }
        if (filler) {
            out.resize(out.size() + wanted, 0x5A);
            continue;
        }
        std::vector<std::uint8_t> pixels;
        // Custom samples, or a frame kept whole, are encoded in full.
        if (samples || wanted == pixel_bytes()) {
            pixels = his_synth::encode_pixels(static_cast<std::int16_t>(type), frame_samples(k));
        } else {
            // Only the rows before the cut (and one more, so that a packed sample's group is
            // whole): the pattern of a row does not depend on the rows after it.
            const std::size_t needed = type == 6 ? (2 * wanted + 2) / 3 : (wanted + 1) / 2;
            const auto w = static_cast<std::size_t>(width);
            // For example, width 8 and 36 wanted bytes of type 2 need 18 samples, which is 3 rows
            // plus 1, so 4 rows.
            const int rows = static_cast<int>(
                std::min(static_cast<std::size_t>(height), (needed + w - 1) / w + 1));
            pixels = his_synth::encode_pixels(
                static_cast<std::int16_t>(type),
                his_synth::pattern(width, rows, static_cast<std::uint32_t>(k), type == 6));
        }
        out.insert(out.end(), pixels.begin(),
                   pixels.begin() + static_cast<std::ptrdiff_t>(std::min(wanted, pixels.size())));
    }
    // Each value is written little-endian at the frame's encoded offset plus the field's offset.
    // Bytes that fall past a cut are skipped, so the 0x5A padding stays there.
    for (const Change& c : changes) {
        const std::size_t at = header_at(c.frame) + static_cast<std::size_t>(c.field);
        const int bytes = c.field == HisField::frame_count ? 4 : 2;
        for (int i = 0; i < bytes && at + static_cast<std::size_t>(i) < out.size(); ++i) {
            out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(
                (static_cast<unsigned long long>(c.value) >> (8 * i)) & 0xFF);
        }
    }
    if (size >= 0) {
        // This pads with 0x5A or trims a last header that ran past the cut.
        out.resize(limit, 0x5A);
    }
    return out;
}

HisFile his_sequence(int width, int height, int type, int count, const std::string& comment) {
    HisFile f;
    f.width = width;
    f.height = height;
    f.type = type;
    f.frames = count;
    // With one comment, clamping in comment() gives every frame the same text.
    f.comments = {comment};
    return f;
}

HisFile his_sequence(int width, int height, int type, const std::vector<std::string>& comments) {
    HisFile f = his_sequence(width, height, type, static_cast<int>(comments.size()));
    f.comments = comments;
    return f;
}

}  // namespace test_support
