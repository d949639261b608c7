// Encoding one grayscale image as a complete, single-image little-endian TIFF file into a sink
// (tiff_sink.h), knowing no file: uncompressed, or with every strip Deflate-compressed
// (compression 8). Every call that can fail returns its failure, empty for success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deflate.h"
#include "failure.h"

namespace frameburst {

// The sizes and offsets of one TIFF file, all known before its first byte is written.
struct TiffLayout {
    std::uint64_t row_bytes = 0;         // R: bytes per encoded row
    std::uint64_t rows_per_strip = 0;    // S: rows per strip (strips hold at most 8192 bytes)
    std::uint64_t strip_count = 0;       // K
    std::uint64_t description_size = 0;  // D: description length + 1, or 0 without one
    std::uint64_t data_offset = 0;       // P: offset of strip 0
    std::uint64_t arrays_offset = 0;     // E: first byte after the last strip and its pad
    std::uint64_t ifd_offset = 0;        // F
    std::uint64_t file_size = 0;
};

// Computes the layout; false when the arguments cannot make a TIFF file (a width or height below
// 1, bits per sample outside 1..32, or a file beyond the 32-bit offsets of TIFF).
bool tiff_layout(std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                 std::uint64_t description_length, bool has_description, TiffLayout& layout);

// With --compress, strips hold about this many bytes of 16-bit samples before compression. On
// camera-like 12-bit frames, 64 KiB strips at level 1 came to 0.619 of the pixel bytes at 173 MB/s
// per core with libdeflate; 8 KiB strips to 0.643 (larger than libtiff's own Deflate at its
// default level) and 256 KiB to 0.611 at 163 MB/s. Every strip decodes on its own.
inline constexpr std::uint64_t COMPRESSED_STRIP_BYTES = std::uint64_t{64} << 10;

// Compression for the images an encoder encodes: without a deflater, none.
struct TiffCompression {
    Deflater* deflater = nullptr;   // the encoding thread's own, for compression 8 (Deflate)
    std::uint64_t strip_bytes = 0;  // uncompressed bytes per strip, about; at least one row
};

class TiffSink;

// One image encoded as a complete single-image TIFF file into a sink, in pieces: begin() checks
// the arguments and obtains the buffers, writing nothing; write_rows() hands over the rows in as
// many calls as the caller likes (each call's rows may be reused once it returns), and the file's
// bytes go out to the sink as they are ready, the directory after the last row. An encoder can be
// used for one image after another.
class TiffEncoder {
  public:
    TiffEncoder();
    ~TiffEncoder();
    TiffEncoder(const TiffEncoder&) = delete;
    TiffEncoder& operator=(const TiffEncoder&) = delete;

    // Starts an image of `height` rows of `width` cells stored with `bits_per_sample` bits (1 to
    // 32; each cell gives its low bits) and the optional NUL-terminated `description`, into
    // `sink`; `name` is for messages. A width or height below 1, bits outside 1..32 or an image
    // too large for TIFF's 32-bit offsets are refused, and so are buffers that cannot be had;
    // nothing goes to the sink before the first rows.
    // With compression.deflater, every strip of about compression.strip_bytes is stored
    // compressed (Deflate, compression 8) and goes out as soon as its rows are given; the strip
    // tables and the directory follow the last strip, and the header's directory offset is
    // written last (TiffSink::write_at). Memory holds one strip, whatever the image's size.
    [[nodiscard]] Failure begin(TiffSink& sink, const char* name, std::int32_t width,
                                std::int32_t height, std::int32_t bits_per_sample,
                                const char* description, const TiffCompression& compression = {});
    // Encodes the next `count` rows (rows[0] first); with the last row of the image the file is
    // complete in the sink. After a failure the encoder refuses further rows.
    [[nodiscard]] Failure write_rows(const std::uint16_t* const* rows, std::int32_t count);
    // Encodes the image's strips alone, as one page of a file of several whose header and
    // directories the caller writes: the strips go to the sink from its offset 0 on, each padded to
    // an even size. Uncompressed, the page is one strip. Arguments as for begin().
    [[nodiscard]] Failure begin_page(TiffSink& sink, const char* name, std::int32_t width,
                                     std::int32_t height, std::int32_t bits_per_sample,
                                     const TiffCompression& compression = {});
    // Whether every row is written and the image complete in the sink.
    bool complete() const;
    // The strips of the image: rows per strip, and the byte counts (pads not counted) of the
    // strips written so far (all of them, once complete).
    std::uint32_t rows_per_strip() const;
    const std::vector<std::uint32_t>& strip_counts() const;
    // The most bytes the image's strips and pads can take in the sink; known from begin() on.
    std::uint64_t bytes_bound() const;
    // Forgets the image.
    void stop() noexcept;

    struct State;

  private:
    [[nodiscard]] Failure start(TiffSink& sink, const char* name, std::int32_t width,
                                std::int32_t height, std::int32_t bits_per_sample,
                                const char* description, const TiffCompression& compression);
    std::unique_ptr<State> state_;
};

// Encodes one row of `width` cells as the encoder stores it with `bits_per_sample` bits per sample
// (1 to 32), into exactly (bits_per_sample * width + 7) / 8 bytes at `out`. The encoder skips this
// for 16 bits on a little-endian host, where the cells in memory already are the stored bytes.
void tiff_encode_row(std::int32_t bits_per_sample, const std::uint16_t* cells, std::int32_t width,
                     std::uint8_t* out);

}  // namespace frameburst
