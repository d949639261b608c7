// Reading HIS image sequences: frames laid end to end, each a 64-byte header, a comment and the
// frame's pixel bytes. Every number is little-endian.
//
//   offset  size  field
//        0     2  "IM"
//        2     2  comment length in bytes (signed; the comment follows the header)
//        4     2  width in samples (signed)
//        6     2  height in rows (signed)
//        8     4  not interpreted
//       12     2  pixel type: 2 = 16-bit samples, 6 = packed 12-bit samples
//       14     2  frame count, low 16 bits
//       16     2  frame count, high 16 bits
//       18    46  not interpreted
//
// The pixel bytes follow the comment, row after row: for type 2 two bytes per sample, low byte
// first; for type 6 three bytes per two samples, bytes AB CD EF holding 0xABC and 0xDEF. An odd
// number of 12-bit samples ends with one byte, the high 8 bits of the last sample, whose low 4
// bits read as 0. Every frame of a sequence has the first frame's width, height and pixel type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "failure.h"

namespace frameburst {

inline constexpr std::int16_t HIS_TYPE_16BIT = 2;
inline constexpr std::int16_t HIS_TYPE_12BIT_PACKED = 6;

inline constexpr std::size_t HIS_HEADER_SIZE = 64;

// One frame header as it lies on disk (all fields little-endian), plus the frame's comment.
struct HIS_Header {
    char id[2] = {0, 0};                 // "IM"
    std::int16_t comment_length = 0;     // bytes of comment after the header
    std::int16_t width = 0;              // samples per row
    std::int16_t height = 0;             // rows per frame
    std::uint8_t reserved_8[4] = {};     // offset 8, not interpreted
    std::int16_t pixel_type = 0;         // HIS_TYPE_16BIT or HIS_TYPE_12BIT_PACKED
    std::uint16_t image_count_low = 0;   // low half of the frame count
    std::uint16_t image_count_high = 0;  // high half of the frame count
    std::uint8_t reserved_18[46] = {};   // offset 18, not interpreted
    std::string comment;                 // the comment_length bytes that follow the header
};

// Decodes the 64 header bytes; the comment is left alone.
void his_decode_header(const std::uint8_t* bytes, HIS_Header& header);

// Encodes a header back into its 64 bytes, exactly as they were decoded.
void his_encode_header(const HIS_Header& header, std::uint8_t* bytes);

// Whether the header starts with the "IM" mark.
bool his_has_id(const HIS_Header& header);

// The frame count the header announces (high * 65536 + low).
std::uint32_t his_frame_count(const HIS_Header& header);

// The geometry every frame of a run must have, with its sizes in 64 bits.
struct HisFrameShape {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int16_t pixel_type = 0;
    std::uint64_t sample_count = 0;  // width * height
    std::uint64_t pixel_bytes = 0;   // bytes of pixel data on disk
};

// Whether a header describes frames the reader can deliver: pixel type 2 or 6 and a positive
// width and height.
bool his_shape_supported(const HIS_Header& header);

// The shape of a supported header (see his_shape_supported).
HisFrameShape his_frame_shape(const HIS_Header& header);

// Why a conversion of the input named `input` cannot begin with the first frame `first`; none
// when it can. Negative sizes are refused first, whatever the header holds
// (height_negative, width_negative); a header with the "IM" mark is refused when it holds no
// image (first_frame_empty) or samples of another type (first_frame_type). A header without the
// mark is not refused here: reading the frame fails on it (not_his).
Failure his_first_frame_refusal(const HIS_Header& first, const std::string& input);

// Where his_read_first_header and his_read_frame_start take their bytes from: reads up to `bytes`
// bytes into `dest` and returns how many arrived; fewer only at the end of the input or after a
// read error, whose errno value goes to `error` (0 otherwise).
using HisRead = std::function<std::uint64_t(void* dest, std::uint64_t bytes, int& error)>;

// Reads the stream `in` in order.
HisRead his_stream_read(std::FILE* in);

// Reads the first frame's header and comment through `read`; the failure when they cannot be read
// (first_header_short, comment_length_negative, comment_short; with the read error, when there was
// one). Neither the "IM" mark nor the sizes are checked here: see his_first_frame_refusal and
// his_check_frame.
Failure his_read_first_header(const HisRead& read, HIS_Header& header);

// Reads the next frame's header and comment through `read`, from where the previous frame's pixel
// bytes end, and checks them: no failure means that expected.pixel_bytes pixel bytes follow, or,
// with `end` set, that the input ended cleanly at a frame boundary. A frame whose geometry or pixel
// type differs from `expected` is a failure. `consumed`, when given, receives the bytes it took
// from the input, whatever the result; `raw`, when given, the 64 header bytes as they lie in the
// input.
[[nodiscard]] Failure his_read_frame_start(const HisRead& read, HIS_Header& header,
                                           const HisFrameShape& expected, bool& end,
                                           std::uint64_t* consumed = nullptr,
                                           std::uint8_t* raw = nullptr);

// Checks a frame's header, whose comment has been read, as his_read_frame_start does (the "IM"
// mark aside, which it checks before the comment): a pixel type of 2 or 6, then the size and pixel
// type of `expected`.
[[nodiscard]] Failure his_check_frame(const HIS_Header& header, const HisFrameShape& expected);

// Reads up to `bytes` pixel bytes as they lie in the file into `dest`; returns how many arrived.
std::uint64_t his_read_pixel_bytes(std::FILE* in, void* dest, std::uint64_t bytes);

// A read error of the input (its errno value).
Failure his_read_error(int error);

// A frame whose pixel data ended after `got` of its bytes: the place of the end and, after a read
// error, its errno value. Call it right after the read that fell short.
Failure his_pixels_short(std::FILE* in, const HisFrameShape& expected, std::uint64_t got);

// The same for pixel bytes read elsewhere: `read_error` is the errno value of the read error that
// ended them, or 0 when the input simply ended.
Failure his_pixels_short(const HisFrameShape& expected, std::uint64_t got, int read_error);

// Decodes samples `first` to `first + count - 1` of a frame of `shape` into `samples`. `pixels`
// points at the frame's pixel bytes, as they lie in the file, where sample `first` begins (byte
// 2 * first, or 3 * first / 2 for packed 12-bit data, where `first` must be even); the bytes up
// to the end of sample `first + count - 1`, or to the end of the frame, must be there.
void his_decode_samples(const HisFrameShape& shape, const std::uint8_t* pixels, std::uint64_t first,
                        std::uint64_t count, std::uint16_t* samples);

// Unpacks `packed_bytes` bytes of packed 12-bit data into samples: every three bytes AB CD EF give
// the samples 0xABC and 0xDEF. A trailing group of one or two bytes gives one more sample, built
// like the first sample of a group with its missing low bits 0. Writes
// unpacked_sample_count(packed_bytes) samples and reads nothing beyond `packed_bytes`.
void unpack_12bit(const std::uint8_t* packed, std::uint64_t packed_bytes, std::uint16_t* samples);

// Number of samples unpack_12bit writes for `packed_bytes` bytes.
constexpr std::uint64_t unpacked_sample_count(std::uint64_t packed_bytes) {
    return 2 * (packed_bytes / 3) + (packed_bytes % 3 != 0 ? 1 : 0);
}

}  // namespace frameburst
