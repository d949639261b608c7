/*
 * Reads a HIS frame sequence header by header and turns each frame's pixel bytes into 16-bit
 * samples. his_read_first_header takes the first header and comment through a HisRead callback,
 * and his_first_frame_refusal judges it. The first header's his_frame_shape serves as `expected`
 * for each later header, which his_read_frame_start reads and passes to his_check_frame. Pixel
 * bytes are fetched apart from headers, a short fetch becomes his_pixels_short, and
 * his_decode_samples unpacks them. Every problem is a Failure carrying a Fault, an errno value in
 * `error` when a read failed, and numbers in `values`.
 */
#include "his_reader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace frameburst {
namespace {

// Builds the value low byte first, whatever the host's byte order, and goes through uint16_t so
// that FF FF reads as -1 and 34 12 as 0x1234.
std::int16_t load_i16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}
std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

Failure his_read_error(int error) {
    Failure f = failure(Fault::read_error);
    f.error = error;
    return f;
}

// `b` must hold all 64 header bytes; each field sits at the offset the format table gives.
void his_decode_header(const std::uint8_t* b, HIS_Header& h) {
    h.id[0] = static_cast<char>(b[0]);
    h.id[1] = static_cast<char>(b[1]);
    h.comment_length = load_i16(b + 2);
    h.width = load_i16(b + 4);
    h.height = load_i16(b + 6);
    std::memcpy(h.reserved_8, b + 8, sizeof h.reserved_8);
    h.pixel_type = load_i16(b + 12);
    h.image_count_low = load_u16(b + 14);
    h.image_count_high = load_u16(b + 16);
    std::memcpy(h.reserved_18, b + 18, sizeof h.reserved_18);
}

// Negative fields go back through uint16_t (-1 becomes FF FF), and the reserved bytes are copied
// as decoded, so encoding a decoded header gives the same 64 bytes.
void his_encode_header(const HIS_Header& h, std::uint8_t* b) {
    const auto store16 = [](std::uint8_t* p, std::uint16_t v) {
        p[0] = static_cast<std::uint8_t>(v & 0xFF);
        p[1] = static_cast<std::uint8_t>(v >> 8);
    };
    b[0] = static_cast<std::uint8_t>(h.id[0]);
    b[1] = static_cast<std::uint8_t>(h.id[1]);
    store16(b + 2, static_cast<std::uint16_t>(h.comment_length));
    store16(b + 4, static_cast<std::uint16_t>(h.width));
    store16(b + 6, static_cast<std::uint16_t>(h.height));
    std::memcpy(b + 8, h.reserved_8, sizeof h.reserved_8);
    store16(b + 12, static_cast<std::uint16_t>(h.pixel_type));
    store16(b + 14, h.image_count_low);
    store16(b + 16, h.image_count_high);
    std::memcpy(b + 18, h.reserved_18, sizeof h.reserved_18);
}

bool his_has_id(const HIS_Header& h) {
    return h.id[0] == 'I' && h.id[1] == 'M';
}

// High half 1 and low half 2 give 65538.
std::uint32_t his_frame_count(const HIS_Header& h) {
    return (static_cast<std::uint32_t>(h.image_count_high) << 16) | h.image_count_low;
}

bool his_shape_supported(const HIS_Header& h) {
    return (h.pixel_type == HIS_TYPE_16BIT || h.pixel_type == HIS_TYPE_12BIT_PACKED) &&
           h.width > 0 && h.height > 0;
}

HisFrameShape his_frame_shape(const HIS_Header& h) {
    HisFrameShape s;
    s.width = h.width;
    s.height = h.height;
    s.pixel_type = h.pixel_type;
    // A zero or negative dimension leaves sample_count, and so pixel_bytes, at 0 rather than
    // multiplying a negative value into 64 bits.
    if (h.width > 0 && h.height > 0) {
        s.sample_count = static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.height);
    }
    // Packed data takes three bytes per two samples, rounded down: 3 x 3 samples give 3 * 9 / 2 =
    // 13 bytes, four full groups and one trailing byte. The same frame at 16 bits takes 18.
    s.pixel_bytes =
        h.pixel_type == HIS_TYPE_12BIT_PACKED ? 3 * s.sample_count / 2 : 2 * s.sample_count;
    return s;
}

Failure his_first_frame_refusal(const HIS_Header& first, const std::string& input) {
    // Negative sizes are requests for buffers that cannot exist.
    if (first.height < 0) {
        return failure(Fault::height_negative);
    }
    // A negative width with a height of 0 is not width_negative; with the mark it becomes
    // first_frame_empty below.
    if (first.width < 0 && first.height > 0) {
        return failure(Fault::width_negative);
    }
    // A header without the mark gets no refusal here.
    if (!his_has_id(first)) {
        return {};
    }
    // A default Failure is none, and it stays none when the shape is supported.
    Failure f;
    if (first.width == 0 || first.height == 0) {
        f = failure(Fault::first_frame_empty, input);
        f.values[0] = first.width;
        f.values[1] = first.height;
    } else if (!his_shape_supported(first)) {
        f = failure(Fault::first_frame_type, input);
        f.values[0] = first.pixel_type;
    }
    return f;
}

HisRead his_stream_read(std::FILE* in) {
    return [in](void* dest, std::uint64_t bytes, int& error) -> std::uint64_t {
        const std::size_t got = std::fread(dest, 1, static_cast<std::size_t>(bytes), in);
        // The errno value is taken only after a short read with the stream's error flag set, so a
        // read that stops at end of file reports 0.
        error = got < bytes && std::ferror(in) != 0 ? errno : 0;
        return got;
    };
}

Failure his_read_first_header(const HisRead& read, HIS_Header& header) {
    int error = 0;
    std::uint8_t bytes[HIS_HEADER_SIZE];
    Failure f;
    // Empty input lands here as well, with error 0.
    if (read(bytes, sizeof bytes, error) != sizeof bytes) {
        f.fault = Fault::first_header_short;
        f.error = error;
        return f;
    }
    his_decode_header(bytes, header);
    if (header.comment_length < 0) {
        f.fault = Fault::comment_length_negative;
        return f;
    }
    // comment_length is known to be non-negative here, so the comment holds at most 32767 bytes. A
    // length of 0 reads nothing and passes.
    const auto length = static_cast<std::size_t>(header.comment_length);
    header.comment.assign(length, '\0');
    if (read(header.comment.data(), length, error) != length) {
        f.fault = Fault::comment_short;
        f.error = error;
    }
    return f;
}

Failure his_check_frame(const HIS_Header& header, const HisFrameShape& expected) {
    Failure f;
    // An unknown type is reported alone, before any sizes are compared.
    if (header.pixel_type != HIS_TYPE_16BIT && header.pixel_type != HIS_TYPE_12BIT_PACKED) {
        f = failure(Fault::pixel_type_changed);
        f.values[0] = header.pixel_type;
    } else if (header.width != expected.width || header.height != expected.height ||
               header.pixel_type != expected.pixel_type) {
        f = failure(Fault::frame_changed);
        // The header's width, height and type come first, then the expected ones.
        const long long values[6] = {header.width,   header.height,   header.pixel_type,
                                     expected.width, expected.height, expected.pixel_type};
        std::copy(values, values + 6, f.values);
    }
    return f;
}

Failure his_read_frame_start(const HisRead& read, HIS_Header& header, const HisFrameShape& expected,
                             bool& end, std::uint64_t* consumed, std::uint8_t* raw) {
    end = false;
    std::uint64_t unused = 0;
    // `taken` refers to the caller's counter when given, or else to a local, so the steps below
    // update a single variable either way.
    std::uint64_t& taken = consumed != nullptr ? *consumed : unused;
    std::uint8_t bytes[HIS_HEADER_SIZE];
    int error = 0;
    const std::uint64_t got_header = read(bytes, sizeof bytes, error);
    // A partial header still counts toward consumed.
    taken = got_header;
    // No bytes and no error is a clean end at a frame boundary. From 1 to 63 bytes is
    // header_short, or a read error.
    if (got_header == 0 && error == 0) {
        end = true;
        return {};
    }
    if (got_header < sizeof bytes) {
        return error != 0 ? his_read_error(error) : failure(Fault::header_short);
    }
    his_decode_header(bytes, header);
    // The raw bytes are handed back before the mark check, so they arrive even with not_his.
    if (raw != nullptr) {
        std::memcpy(raw, bytes, sizeof bytes);
    }
    if (!his_has_id(header)) {
        return failure(Fault::not_his);
    }

    if (header.comment_length < 0) {
        return failure(Fault::comment_length_negative);
    }
    const auto length = static_cast<std::size_t>(header.comment_length);
    header.comment.assign(length, '\0');
    const std::uint64_t got_comment = read(header.comment.data(), length, error);
    taken += got_comment;
    if (got_comment != length) {
        return error != 0 ? his_read_error(error) : failure(Fault::comment_short);
    }
    // The checks run in order: mark, then comment, then type and geometry.
    return his_check_frame(header, expected);
}

std::uint64_t his_read_pixel_bytes(std::FILE* in, void* dest, std::uint64_t bytes) {
    return std::fread(dest, 1, static_cast<std::size_t>(bytes), in);
}

Failure his_pixels_short(const HisFrameShape& expected, std::uint64_t got, int read_error) {
    // Whole 16-bit samples, or bytes of packed 12-bit data.
    Failure f = failure(Fault::pixels_short);
    // Seven bytes of 16-bit data report 3 whole samples; packed data reports its byte count.
    f.values[0] = static_cast<long long>(expected.pixel_type == HIS_TYPE_16BIT ? got / 2 : got);
    f.error = read_error;
    return f;
}

Failure his_pixels_short(std::FILE* in, const HisFrameShape& expected, std::uint64_t got) {
    // ferror and errno must be read before any other call on the stream or the system.
    return his_pixels_short(expected, got, std::ferror(in) != 0 ? errno : 0);
}

void his_decode_samples(const HisFrameShape& shape, const std::uint8_t* pixels, std::uint64_t first,
                        std::uint64_t count, std::uint16_t* samples) {
    if (shape.pixel_type == HIS_TYPE_16BIT) {
        // On a little-endian host the file's layout matches uint16_t, so the bytes are copied as
        // they stand.
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(samples, pixels, static_cast<std::size_t>(2 * count));
        } else {
            for (std::uint64_t i = 0; i < count; ++i) {
                samples[i] = load_u16(pixels + 2 * i);
            }
        }
        return;
    }
    // Whole groups of two samples, then the first sample of one more group when `count` is odd:
    // its low bits come from the group's second byte when the frame has it.
    const std::uint64_t start = 3 * (first / 2);
    const std::uint64_t available = shape.pixel_bytes - start;
    std::uint64_t bytes = 3 * (count / 2);
    if (count % 2 != 0) {
        bytes += std::min<std::uint64_t>(2, available - bytes);
    }
    unpack_12bit(pixels, bytes, samples);
}

}  // namespace frameburst
