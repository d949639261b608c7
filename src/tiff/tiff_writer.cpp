#include "tiff_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "tiff_directory.h"
#include "tiff_sink.h"

namespace frameburst {
namespace {

constexpr std::uint64_t MAX_STRIP_BYTES = 8192;
constexpr std::uint64_t MAX_TIFF_OFFSET = TIFF_MAX_OFFSET;
// A file of one image is a classic TIFF file.
constexpr TiffForm FORM = TiffForm::classic;

}  // namespace

namespace {

// Collects the pieces of the file as buffers and hands them to the sink in as few calls as it
// takes. Adjacent pieces are merged, so rows that lie one after another in memory go out
// as one buffer.
class Gather {
  public:
    Gather(TiffSink& sink, std::vector<TiffBuffer>& pieces) : sink_(sink), pieces_(pieces) {
        pieces_.clear();
    }

    bool add(const void* data, std::size_t size) {
        if (size == 0) {
            return true;
        }
        if (!pieces_.empty()) {
            TiffBuffer& last = pieces_.back();
            if (static_cast<const char*>(last.data) + last.size == data) {
                last.size += size;
                return true;
            }
        }
        if (pieces_.size() == BATCH && !flush()) {
            return false;
        }
        pieces_.push_back(TiffBuffer{data, size});
        return true;
    }

    bool flush() {
        const bool ok = sink_.append(pieces_.data(), pieces_.size());
        pieces_.clear();
        return ok;
    }

    static constexpr std::size_t BATCH = 512;

  private:
    TiffSink& sink_;
    std::vector<TiffBuffer>& pieces_;
};

// A failure of `fault` concerning the file `path`, with the numbers its message shows.
Failure refusal(Fault fault, const std::string& path, long long a = 0, long long b = 0,
                long long c = 0) {
    Failure f = failure(fault, path);
    f.values[0] = a;
    f.values[1] = b;
    f.values[2] = c;
    return f;
}

// Memory for a frame's buffers could not be had.
Failure frame_memory_failure() {
    return failure(Fault::frame_memory);
}

const std::uint8_t ZERO_BYTE = 0;
constexpr std::size_t CHUNK_BYTES = std::size_t{256} << 10;

}  // namespace

bool tiff_layout(std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                 std::uint64_t description_length, bool has_description, TiffLayout& t) {
    if (width < 1 || height < 1 || bits_per_sample < 1 || bits_per_sample > 32) {
        return false;
    }
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    t.row_bytes = (static_cast<std::uint64_t>(bits_per_sample) * w + 7) >> 3;
    if (t.row_bytes > MAX_TIFF_OFFSET) {
        // Refused before the sums below: with a row under 2^32 bytes and fewer than 2^31 rows
        // none of them can wrap around.
        return false;
    }
    t.rows_per_strip = t.row_bytes > MAX_STRIP_BYTES ? 1 : MAX_STRIP_BYTES / t.row_bytes;
    t.strip_count = (h + t.rows_per_strip - 1) / t.rows_per_strip;
    t.description_size = has_description ? description_length + 1 : 0;
    // The description lies right after the header unless it fits in its entry.
    const std::uint64_t header = tiff_header_bytes(FORM);
    t.data_offset = t.description_size > tiff_field_bytes(FORM)
                        ? header + t.description_size + t.description_size % 2
                        : header;

    // Every strip holds rows_per_strip rows but the last, which holds the rest.
    const std::uint64_t full_strip = t.rows_per_strip * t.row_bytes;
    const std::uint64_t last_rows = h - (t.strip_count - 1) * t.rows_per_strip;
    const std::uint64_t last_strip = last_rows * t.row_bytes;
    t.arrays_offset = t.data_offset + (t.strip_count - 1) * (full_strip + full_strip % 2) +
                      last_strip + last_strip % 2;
    // The strip tables and the directory follow the strips (fewer than the rows, below 2^31).
    t.ifd_offset = tiff_directory_offset(FORM, t.strip_count, t.arrays_offset);
    TiffPage page;
    page.strip_count = static_cast<std::uint32_t>(t.strip_count);
    page.has_description = has_description;
    t.file_size = t.arrays_offset + tiff_directory_bytes(page);
    return t.file_size <= MAX_TIFF_OFFSET;
}

namespace {

// How storing rows went.
enum class Stored { ok, no_memory, failed };

// How an encoder stores an image's strips: plain (compression 1) or Deflate-compressed (8), two
// stores of one interface. A store builds the header and the directory around its strips.
class StripStore {
  public:
    virtual ~StripStore() = default;
    // Lays out the strips of the image the encoder's state describes and obtains every buffer;
    // writes nothing.
    [[nodiscard]] virtual Failure prepare(TiffEncoder::State& s) = 0;
    // Stores the next `count` rows into the sink, the header before the first and the directory
    // after the last.
    virtual Stored add_rows(TiffEncoder::State& s, const std::uint16_t* const* rows,
                            std::size_t count) = 0;
};

// Strips as the rows are, at most 8192 bytes each: the whole layout, header and directory
// included, is known before the first row.
class PlainStrips final : public StripStore {
  public:
    [[nodiscard]] Failure prepare(TiffEncoder::State& s) override;
    Stored add_rows(TiffEncoder::State& s, const std::uint16_t* const* rows,
                    std::size_t count) override;
};

// Strips of about the size the caller asked, each compressed and written as soon as its rows are
// there; the strip tables and the directory follow the last strip, and the header's directory
// offset is written last, since the strips' sizes are known only then.
class DeflateStrips final : public StripStore {
  public:
    [[nodiscard]] Failure prepare(TiffEncoder::State& s) override;
    Stored add_rows(TiffEncoder::State& s, const std::uint16_t* const* rows,
                    std::size_t count) override;
};

}  // namespace

// A file in progress and the buffers of the encoder, kept from one file to the next.
struct TiffEncoder::State {
    StripStore* store = nullptr;  // the one of the two below that the image uses
    PlainStrips plain_strips;
    DeflateStrips deflate_strips;
    std::uint64_t strip_bytes_wanted = 0;  // compressed strips' uncompressed size, about
    std::string path;                      // the name, for messages
    TiffSink* sink = nullptr;              // while an image is encoded
    bool page_only = false;                // strips alone, for a page of a file of several
    bool active = false;                   // begun, and not failed
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits = 0;
    TiffLayout layout;
    bool rows_as_stored = false;
    std::uint64_t rows_done = 0;
    std::vector<std::uint8_t> head;  // header and description, sent with the first rows
    std::vector<std::uint8_t> tail;  // strip tables and directory, sent with the last rows
    std::vector<std::uint8_t> chunk;
    std::vector<TiffBuffer> pieces;

    // Compressed files: every strip is assembled in `strip`, compressed into `packed` (followed by
    // its pad byte when its size is odd) and written; the strip tables and the directory follow
    // the last strip, since the strips' sizes are known only then.
    Deflater* deflater = nullptr;
    std::string description;
    bool has_description = false;
    std::vector<std::uint8_t> strip;
    std::vector<std::uint8_t> packed;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint64_t> offsets;  // of the strips, for the directory
    std::uint64_t strips_end = 0;        // where the strips written so far end in the file

    // Bytes of strip i, its pad byte not counted: every strip holds S rows but the last.
    std::uint64_t strip_bytes(std::uint64_t i) const {
        return std::min<std::uint64_t>(layout.rows_per_strip, static_cast<std::uint64_t>(height) -
                                                                  i * layout.rows_per_strip) *
               layout.row_bytes;
    }
};

TiffEncoder::TiffEncoder() : state_(std::make_unique<State>()) {}

TiffEncoder::~TiffEncoder() = default;

void TiffEncoder::stop() noexcept {
    state_->active = false;
}

bool TiffEncoder::complete() const {
    return state_->active && state_->rows_done == static_cast<std::uint64_t>(state_->height);
}

std::uint32_t TiffEncoder::rows_per_strip() const {
    return static_cast<std::uint32_t>(state_->layout.rows_per_strip);
}

const std::vector<std::uint32_t>& TiffEncoder::strip_counts() const {
    return state_->counts;
}

std::uint64_t TiffEncoder::bytes_bound() const {
    const State& s = *state_;
    std::uint64_t bound = 0;
    for (std::uint64_t i = 0; i < s.layout.strip_count; ++i) {
        const std::uint64_t strip = s.strip_bytes(i);
        bound +=
            (s.deflater != nullptr ? s.deflater->bound(static_cast<std::size_t>(strip)) : strip) +
            1;
    }
    return bound;
}

namespace {

// Builds the header (with its description) and everything after the strips: the strip tables when
// there are several strips, and the directory. `counts` are the strips' byte counts, pads not
// counted; the strips lie one after another from t.data_offset, each padded to an even size.
void build_head_and_tail(TiffEncoder::State& s, std::uint16_t compression,
                         const std::vector<std::uint32_t>& counts) {
    const TiffLayout& t = s.layout;
    s.offsets.clear();
    std::uint64_t end = t.data_offset;
    for (const std::uint32_t count : counts) {
        s.offsets.push_back(end);
        end += count + count % 2;
    }
    TiffPage page;
    page.width = static_cast<std::uint32_t>(s.width);
    page.height = static_cast<std::uint32_t>(s.height);
    page.bits_per_sample = static_cast<std::uint16_t>(s.bits);
    page.compression = compression;
    page.rows_per_strip = static_cast<std::uint32_t>(t.rows_per_strip);
    page.strip_offsets = s.offsets.data();
    page.strip_counts = counts.data();
    page.strip_count = static_cast<std::uint32_t>(counts.size());
    page.has_description = s.has_description;
    page.description = s.description;
    page.description_offset = tiff_header_bytes(FORM);  // right after the header

    std::vector<std::uint8_t>& head = s.head;
    head.clear();
    head.reserve(static_cast<std::size_t>(t.data_offset));
    tiff_append_header(FORM, tiff_directory_offset(FORM, page.strip_count, end), head);
    if (t.description_size > tiff_field_bytes(FORM)) {
        head.insert(head.end(), s.description.begin(), s.description.end());
        head.push_back(0);  // the description's NUL
        if (t.description_size % 2 != 0) {
            head.push_back(0);
        }
    }
    s.tail.clear();
    s.tail.reserve(static_cast<std::size_t>(tiff_directory_bytes(page)));
    tiff_append_directory(page, end, 0, s.tail);
}

}  // namespace

Failure TiffEncoder::begin(TiffSink& sink, const char* path, std::int32_t width,
                           std::int32_t height, std::int32_t bits_per_sample,
                           const char* description, const TiffCompression& compression) {
    state_->page_only = false;
    return start(sink, path, width, height, bits_per_sample, description, compression);
}

Failure TiffEncoder::begin_page(TiffSink& sink, const char* path, std::int32_t width,
                                std::int32_t height, std::int32_t bits_per_sample,
                                const TiffCompression& compression) {
    state_->page_only = true;
    return start(sink, path, width, height, bits_per_sample, nullptr, compression);
}

Failure TiffEncoder::start(TiffSink& sink, const char* path, std::int32_t width,
                           std::int32_t height, std::int32_t bits_per_sample,
                           const char* description, const TiffCompression& compression) {
    State& s = *state_;
    s.active = false;
    s.sink = &sink;
    // Arguments that cannot make a TIFF file are refused before any file is created or replaced.
    if (width < 1 || height < 1) {
        return refusal(Fault::image_too_small, path, width, height);
    }
    if (bits_per_sample < 1 || bits_per_sample > 32) {
        return refusal(Fault::bits_unsupported, path, bits_per_sample);
    }
    const std::uint64_t description_length = description != nullptr ? std::strlen(description) : 0;
    TiffLayout& t = s.layout;
    if (!tiff_layout(width, height, bits_per_sample, description_length, description != nullptr,
                     t)) {
        return refusal(Fault::image_too_large, path, width, height, bits_per_sample);
    }
    s.width = width;
    s.height = height;
    s.bits = bits_per_sample;
    s.rows_done = 0;
    s.deflater = compression.deflater;
    s.strip_bytes_wanted = compression.strip_bytes;
    s.store = s.deflater != nullptr ? static_cast<StripStore*>(&s.deflate_strips)
                                    : static_cast<StripStore*>(&s.plain_strips);
    try {
        s.path.assign(path);
        s.has_description = description != nullptr;
        s.description.assign(description != nullptr ? description : "");
    } catch (const std::bad_alloc&) {
        return refusal(Fault::file_memory, path);
    }
    // Everything around the pixel data is built, and every buffer obtained, before a byte is
    // written.
    if (Failure prepared = s.store->prepare(s)) {
        return prepared;
    }
    s.active = true;
    return {};
}

namespace {

// Compresses the strip assembled in s.strip (`bytes` bytes) into s.packed, followed by a pad byte
// when its size is odd, and notes its size.
Stored compress_strip(TiffEncoder::State& s, std::size_t bytes) {
    const std::size_t bound = s.deflater->bound(bytes);
    try {
        s.packed.resize(bound);  // within the capacity begin() reserved, but for the first strip
        s.counts.push_back(0);
    } catch (const std::bad_alloc&) {
        return Stored::no_memory;
    }
    const std::size_t n = s.deflater->compress(s.strip.data(), bytes, s.packed.data(), bound);
    s.packed.resize(n);
    if (n == 0 || n > MAX_TIFF_OFFSET) {
        return Stored::failed;
    }
    s.counts.back() = static_cast<std::uint32_t>(n);
    if (n % 2 != 0) {
        s.packed.push_back(0);  // within the capacity: bound() leaves room for it
    }
    return Stored::ok;
}

}  // namespace

Failure PlainStrips::prepare(TiffEncoder::State& s) {
    TiffLayout& t = s.layout;
    const auto R = static_cast<std::size_t>(t.row_bytes);
    s.rows_as_stored = s.bits == 16 && std::endian::native == std::endian::little;
    if (s.page_only) {
        // A page of a file of several is one strip: its pixel data one block, as readers that map
        // a file's pages as one array want it.
        t.rows_per_strip = static_cast<std::uint64_t>(s.height);
        t.strip_count = 1;
        if (s.strip_bytes(0) > MAX_TIFF_OFFSET) {
            return refusal(Fault::not_stored, s.path);
        }
    }
    try {
        s.counts.clear();
        for (std::uint64_t i = 0; i < t.strip_count; ++i) {
            s.counts.push_back(static_cast<std::uint32_t>(s.strip_bytes(i)));
        }
        if (s.page_only) {
            s.head.clear();
            s.tail.clear();
        } else {
            build_head_and_tail(s, 1, s.counts);
        }
        if (!s.rows_as_stored && s.chunk.size() < std::max(CHUNK_BYTES, R)) {
            s.chunk.resize(std::max(CHUNK_BYTES, R));
        }
        s.pieces.reserve(Gather::BATCH);
    } catch (const std::bad_alloc&) {
        return refusal(Fault::file_memory, s.path);
    }
    return {};
}

Stored PlainStrips::add_rows(TiffEncoder::State& s, const std::uint16_t* const* rows,
                             std::size_t n) {
    const auto height = static_cast<std::uint64_t>(s.height);
    const auto R = static_cast<std::size_t>(s.layout.row_bytes);
    const std::uint64_t S = s.layout.rows_per_strip;
    Gather out(*s.sink, s.pieces);
    // The header goes before the first row, once: an empty call before it adds nothing.
    bool ok = s.rows_done != 0 || n == 0 || out.add(s.head.data(), s.head.size());
    if (s.rows_as_stored) {
        // Cells in memory already are 16-bit little-endian, and with rows of an even size no
        // strip needs a pad byte: the rows go out as they stand, every run of rows that lie one
        // after another in memory as one buffer.
        for (std::size_t r = 0; ok && r < n;) {
            std::size_t end = r + 1;
            while (end < n && rows[end] == rows[end - 1] + s.width) {
                ++end;
            }
            ok = out.add(rows[r], (end - r) * R);
            r = end;
        }
    } else {
        std::size_t used = 0;  // bytes of `chunk` handed to `out` since its last flush
        for (std::size_t i = 0; ok && i < n; ++i) {
            if (used + R > s.chunk.size()) {
                ok = out.flush();
                used = 0;
            }
            tiff_encode_row(s.bits, rows[i], s.width, s.chunk.data() + used);
            ok = ok && out.add(s.chunk.data() + used, R);
            used += R;
            // The row that ends a strip of an odd size is followed by the strip's pad byte.
            const std::uint64_t row = s.rows_done + i;
            if ((row + 1) % S == 0 || row + 1 == height) {
                ok = ok && (s.strip_bytes(row / S) % 2 == 0 || out.add(&ZERO_BYTE, 1));
            }
        }
    }
    // The directory follows the last row, once: an empty call after it adds nothing.
    if (n > 0 && s.rows_done + n == height) {
        ok = ok && out.add(s.tail.data(), s.tail.size());
    }
    ok = ok && out.flush();
    return ok ? Stored::ok : Stored::failed;
}

Failure DeflateStrips::prepare(TiffEncoder::State& s) {
    TiffLayout& t = s.layout;
    s.rows_as_stored = false;
    // Strips of about the size asked for, at least one row each.
    const auto h = static_cast<std::uint64_t>(s.height);
    t.rows_per_strip =
        std::min<std::uint64_t>(h, std::max<std::uint64_t>(1, s.strip_bytes_wanted / t.row_bytes));
    t.strip_count = (h + t.rows_per_strip - 1) / t.rows_per_strip;
    // A strip before and after compression is all a compressed file holds in memory, with its
    // strips' sizes; the header goes out with the first strip, its directory offset to follow.
    try {
        if (!s.deflater->usable()) {
            throw std::bad_alloc();
        }
        const std::size_t strip = static_cast<std::size_t>(t.rows_per_strip * t.row_bytes);
        s.counts.clear();
        s.counts.reserve(static_cast<std::size_t>(t.strip_count));
        s.strip.resize(strip);
        s.packed.clear();
        s.packed.reserve(s.deflater->bound(strip) + 1);
        if (s.page_only) {
            s.head.clear();
        } else {
            build_head_and_tail(s, 8, s.counts);
        }
    } catch (const std::bad_alloc&) {
        return frame_memory_failure();
    }
    s.strips_end = s.page_only ? 0 : t.data_offset;
    return {};
}

Stored DeflateStrips::add_rows(TiffEncoder::State& s, const std::uint16_t* const* rows,
                               std::size_t count) {
    const auto R = static_cast<std::size_t>(s.layout.row_bytes);
    const std::uint64_t S = s.layout.rows_per_strip;
    const auto height = static_cast<std::uint64_t>(s.height);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t row = s.rows_done + i;
        std::uint8_t* at = s.strip.data() + static_cast<std::size_t>(row % S) * R;
        if (s.bits == 16 && std::endian::native == std::endian::little) {
            std::memcpy(at, rows[i], R);
        } else {
            tiff_encode_row(s.bits, rows[i], s.width, at);
        }
        if ((row + 1) % S != 0 && row + 1 != height) {
            continue;
        }
        const Stored stored = compress_strip(s, static_cast<std::size_t>((row % S + 1) * R));
        if (stored != Stored::ok) {
            return stored;
        }
        s.strips_end += s.packed.size();
        if (s.strips_end > MAX_TIFF_OFFSET) {
            return Stored::failed;
        }
        TiffBuffer parts[2];
        std::size_t n = 0;
        if (s.counts.size() == 1 && !s.head.empty()) {
            parts[n++] = {s.head.data(), s.head.size()};
        }
        parts[n++] = {s.packed.data(), s.packed.size()};
        if (!s.sink->append(parts, n)) {
            return Stored::failed;
        }
    }
    if (count == 0 || s.rows_done + count < height || s.page_only) {
        return Stored::ok;
    }
    try {
        build_head_and_tail(s, 8, s.counts);  // 8: Deflate, zlib-wrapped
    } catch (const std::bad_alloc&) {
        return Stored::no_memory;
    }
    if (s.strips_end + s.tail.size() > MAX_TIFF_OFFSET) {
        return Stored::failed;
    }
    // The header's first directory offset, now that the strips' sizes are known.
    const auto field = static_cast<std::size_t>(tiff_first_directory_field(FORM));
    const auto field_size = static_cast<std::size_t>(tiff_field_bytes(FORM));
    TiffBuffer tail{s.tail.data(), s.tail.size()};
    return s.sink->append(&tail, 1) && s.sink->write_at(field, s.head.data() + field, field_size)
               ? Stored::ok
               : Stored::failed;
}

Failure TiffEncoder::write_rows(const std::uint16_t* const* rows, std::int32_t count) {
    State& s = *state_;
    const auto height = static_cast<std::uint64_t>(s.height);
    if (!s.active || count < 0 || s.rows_done + static_cast<std::uint64_t>(count) > height) {
        s.active = false;
        return refusal(Fault::not_stored, s.path);
    }
    const auto n = static_cast<std::size_t>(count);
    const Stored stored = s.store->add_rows(s, rows, n);
    if (stored != Stored::ok) {
        s.active = false;
        // A compressed file's strips are the frame's buffer.
        return stored == Stored::no_memory ? frame_memory_failure()
                                           : refusal(Fault::not_stored, s.path);
    }
    s.rows_done += n;
    return {};
}

}  // namespace frameburst
