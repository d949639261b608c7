#include "tiff_writer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "output_file.h"

namespace frameburst {
namespace {

constexpr std::uint64_t MAX_STRIP_BYTES = 8192;
constexpr std::uint64_t MAX_TIFF_OFFSET = 0xFFFFFFFFu;

constexpr std::uint16_t TYPE_ASCII = 2;
constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::uint16_t TYPE_LONG = 4;

void put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    put16(v, x & 0xFFFFu);
    put16(v, x >> 16);
}

// One IFD entry whose value fits in its 4-byte field.
void put_entry(std::vector<std::uint8_t>& v, std::uint16_t tag, std::uint16_t type,
               std::uint32_t count, std::uint32_t value) {
    put16(v, tag);
    put16(v, type);
    put32(v, count);
    if (type == TYPE_SHORT) {
        put16(v, value);
        put16(v, 0);
    } else {
        put32(v, value);
    }
}

}  // namespace

// Encodes one row of cells into exactly (bits * width + 7) / 8 bytes at `out`. Every width but
// 16 and 32 is one bit stream per row, most significant bit first: each cell gives its `bits` low
// bits (higher bits are dropped, never spilling into a neighbour) and the row's last byte is filled
// with 0 bits. 8 bits is that stream's byte-aligned fast path; 16 and 32 bits store each cell
// little-endian instead, 32 widened with zeros. (24 bits stays in the stream: most significant
// byte first.)
void tiff_encode_row(std::int32_t bits, const std::uint16_t* cells, std::int32_t width,
                     std::uint8_t* out) {
    const auto n = static_cast<std::size_t>(width);
    switch (bits) {
        case 8:
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = static_cast<std::uint8_t>(cells[i]);
            }
            return;
        case 16:
            for (std::size_t i = 0; i < n; ++i) {
                out[2 * i] = static_cast<std::uint8_t>(cells[i]);
                out[2 * i + 1] = static_cast<std::uint8_t>(cells[i] >> 8);
            }
            return;
        case 32:
            for (std::size_t i = 0; i < n; ++i) {
                out[4 * i] = static_cast<std::uint8_t>(cells[i]);
                out[4 * i + 1] = static_cast<std::uint8_t>(cells[i] >> 8);
                out[4 * i + 2] = 0;
                out[4 * i + 3] = 0;
            }
            return;
        default:
            break;
    }
    const auto b = static_cast<unsigned>(bits);
    const std::uint64_t mask = (std::uint64_t{1} << b) - 1;
    std::uint64_t acc = 0;  // only its low `pending` bits are still to be emitted
    unsigned pending = 0;   // below 8 between cells, so pending + b stays below 40
    for (std::size_t i = 0; i < n; ++i) {
        acc = (acc << b) | (cells[i] & mask);
        pending += b;
        while (pending >= 8) {
            pending -= 8;
            *out++ = static_cast<std::uint8_t>(acc >> pending);
        }
    }
    if (pending > 0) {
        *out = static_cast<std::uint8_t>(acc << (8 - pending));
    }
}

namespace {

// The temporary names of the files being written, kept where a signal handler can read them
// (tiff_discard_unfinished) while other threads go on writing. A registration is claimed before
// its file is created and given up once the file is renamed or removed. Every field is a lock-free
// atomic, so the handler reads them without a data race and without locks; the name's version is
// odd while the name changes, so the handler can tell a name read whole from one read while a new
// file took over the registration.
constexpr std::size_t UNFINISHED_NAME_BYTES = 4096;
enum : int { SLOT_FREE = 0, SLOT_CLAIMED = 1, SLOT_NAMED = 2 };

struct UnfinishedSlot {
    std::atomic<int> state{SLOT_FREE};
    std::atomic<const void*> creator{nullptr};  // the thread creating the file right now
    std::atomic<unsigned> version{0};
    std::atomic<char> name[UNFINISHED_NAME_BYTES];
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free &&
                  std::atomic<char>::is_always_lock_free &&
                  std::atomic<const void*>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

UnfinishedSlot g_unfinished[TIFF_MAX_UNFINISHED];
std::atomic<int> g_terminating{0};  // set by tiff_discard_unfinished: no new files

// A mark that tells threads apart: its address differs from thread to thread.
thread_local char t_thread_mark;

// Registers `temp`; returns the registration or -1 when none is free or the name is too long.
int register_unfinished(const std::string& temp) {
    if (temp.size() >= UNFINISHED_NAME_BYTES) {
        return -1;
    }
    for (int i = 0; i < TIFF_MAX_UNFINISHED; ++i) {
        UnfinishedSlot& slot = g_unfinished[i];
        int expected = SLOT_FREE;
        if (!slot.state.compare_exchange_strong(expected, SLOT_CLAIMED)) {
            continue;
        }
        slot.version.fetch_add(1);
        for (std::size_t c = 0; c <= temp.size(); ++c) {  // with the NUL
            slot.name[c].store(temp.c_str()[c], std::memory_order_relaxed);
        }
        slot.version.fetch_add(1);
        slot.state.store(SLOT_NAMED);
        return i;
    }
    return -1;
}

void unregister_unfinished(int index) {
    if (index >= 0) {
        g_unfinished[index].state.store(SLOT_FREE);
    }
}

// The output file: created under a temporary name beside the final one and renamed into place
// only when complete, so no torn file ever stands under the final name. Removed unless committed.
class OutputFile {
  public:
    explicit OutputFile(const char* path) : path_(path), temp_(std::string(path) + ".part") {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() {
        if (open_) {
            file_.close();
        }
        if (created_ && !committed_) {
            output_file_remove(temp_.c_str());
        }
        unregister_unfinished(slot_);
    }

    // Always a new file: a leftover of an interrupted run, or a link of any kind standing under
    // the temporary name, is removed first, never written through. Refused once the process has
    // begun to end (tiff_discard_unfinished).
    bool create() {
        slot_ = register_unfinished(temp_);
        if (slot_ >= 0) {
            g_unfinished[slot_].creator.store(&t_thread_mark);
        }
        if (g_terminating.load() == 0) {
            created_ = file_.create_new(temp_.c_str());
        }
        if (slot_ >= 0) {
            g_unfinished[slot_].creator.store(nullptr);
        }
        open_ = created_;
        return created_;
    }

    // Writes all of `count` buffers, going on after short writes and interruptions.
    bool write(OutputBuffer* buffers, std::size_t count) { return file_.write_all(buffers, count); }

    bool commit() {
        open_ = false;
        if (!file_.close()) {
            return false;
        }
        if (!output_file_replace(temp_.c_str(), path_)) {
            return false;
        }
        committed_ = true;
        unregister_unfinished(slot_);
        slot_ = -1;
        return true;
    }

  private:
    const char* path_;
    std::string temp_;
    NativeOutputFile file_;
    bool open_ = false;
    int slot_ = -1;
    bool created_ = false;
    bool committed_ = false;
};

// Collects the pieces of the file as buffers and hands them to the file in as few calls as the
// system allows. Adjacent pieces are merged, so rows that lie one after another in memory go out
// as one buffer.
class Gather {
  public:
    Gather(OutputFile& file, std::vector<OutputBuffer>& pieces) : file_(file), pieces_(pieces) {
        pieces_.clear();
    }

    bool add(const void* data, std::size_t size) {
        if (size == 0) {
            return true;
        }
        if (!pieces_.empty()) {
            OutputBuffer& last = pieces_.back();
            if (static_cast<const char*>(last.data) + last.size == data) {
                last.size += size;
                return true;
            }
        }
        if (pieces_.size() == BATCH && !flush()) {
            return false;
        }
        pieces_.push_back(OutputBuffer{data, size});
        return true;
    }

    bool flush() {
        const bool ok = file_.write(pieces_.data(), pieces_.size());
        pieces_.clear();
        return ok;
    }

    static constexpr std::size_t BATCH = 512;

  private:
    OutputFile& file_;
    std::vector<OutputBuffer>& pieces_;
};

TiffResult failure(const std::string& path, const char* what) {
    TiffResult r;
    r.ok = false;
    r.message = path + " : " + what + "\n";
    return r;
}

const std::uint8_t ZERO_BYTE = 0;
constexpr std::size_t CHUNK_BYTES = std::size_t{256} << 10;

// How long the signal handler waits at most for a file being created by another thread (spins:
// seconds, far longer than creating a file takes on a busy machine).
constexpr long long CREATE_WAIT_SPINS = 2'000'000'000;
// How often it reads a name again that changed while it was read.
constexpr int NAME_READ_ATTEMPTS = 64;

}  // namespace

void tiff_discard_unfinished() noexcept {
    // From here on no thread creates a file (create() checks the flag after marking its slot as
    // creating, so a thread either sees the flag or is seen creating below), and on systems where
    // the end comes on a thread of its own, no file is created or renamed into place any more.
    g_terminating.store(1);
    output_file_stop_all();
    const void* const self = &t_thread_mark;
    for (UnfinishedSlot& slot : g_unfinished) {
        // A file another thread is creating now will exist in a moment: wait for it. (A file this
        // thread was creating when the signal came will never be created, or exists already.)
        for (long long spin = 0; spin < CREATE_WAIT_SPINS; ++spin) {
            const void* creator = slot.creator.load();
            if (creator == nullptr || creator == self) {
                break;
            }
        }
        char name[UNFINISHED_NAME_BYTES];
        for (int attempt = 0; attempt < NAME_READ_ATTEMPTS; ++attempt) {
            const unsigned before = slot.version.load();
            if (slot.state.load() != SLOT_NAMED) {
                break;
            }
            if (before % 2 != 0) {
                continue;
            }
            std::size_t c = 0;
            for (; c + 1 < sizeof name; ++c) {
                name[c] = slot.name[c].load(std::memory_order_relaxed);
                if (name[c] == '\0') {
                    break;
                }
            }
            name[c] = '\0';
            if (slot.version.load() == before) {
                output_file_discard(name);
                break;
            }
        }
    }
}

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
    t.data_offset = t.description_size > 4 ? 8 + t.description_size + t.description_size % 2 : 8;

    // Every strip holds rows_per_strip rows but the last, which holds the rest.
    const std::uint64_t full_strip = t.rows_per_strip * t.row_bytes;
    const std::uint64_t last_rows = h - (t.strip_count - 1) * t.rows_per_strip;
    const std::uint64_t last_strip = last_rows * t.row_bytes;
    t.arrays_offset = t.data_offset + (t.strip_count - 1) * (full_strip + full_strip % 2) +
                      last_strip + last_strip % 2;
    t.ifd_offset = t.strip_count == 1 ? t.arrays_offset : t.arrays_offset + 8 * t.strip_count;
    const std::uint64_t entries = has_description ? 11 : 10;
    t.file_size = t.ifd_offset + 2 + 12 * entries + 4;
    return t.file_size <= MAX_TIFF_OFFSET;
}

// A file in progress and the buffers of the writer, kept from one file to the next.
struct TiffPieceWriter::State {
    std::string path;
    std::optional<OutputFile> file;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits = 0;
    TiffLayout layout;
    bool rows_as_stored = false;
    std::uint64_t rows_done = 0;
    std::vector<std::uint8_t> head;  // header and description, sent with the first rows
    std::vector<std::uint8_t> tail;  // strip tables and directory, sent with the last rows
    std::vector<std::uint8_t> chunk;
    std::vector<OutputBuffer> pieces;

    // Bytes of strip i, its pad byte not counted: every strip holds S rows but the last.
    std::uint64_t strip_bytes(std::uint64_t i) const {
        return std::min<std::uint64_t>(layout.rows_per_strip, static_cast<std::uint64_t>(height) -
                                                                  i * layout.rows_per_strip) *
               layout.row_bytes;
    }
};

TiffPieceWriter::TiffPieceWriter() : state_(std::make_unique<State>()) {}

TiffPieceWriter::~TiffPieceWriter() = default;

void TiffPieceWriter::discard() noexcept {
    state_->file.reset();
}

TiffResult TiffPieceWriter::begin(const char* path, std::int32_t width, std::int32_t height,
                                  std::int32_t bits_per_sample, const char* description) {
    State& s = *state_;
    s.file.reset();
    // Arguments that cannot make a TIFF file are refused before any file is created or replaced.
    char refusal[160];
    if (width < 1 || height < 1) {
        std::snprintf(refusal, sizeof refusal,
                      "cannot store an image of %ld x %ld samples: width and height must be at "
                      "least 1.",
                      static_cast<long>(width), static_cast<long>(height));
        return failure(path, refusal);
    }
    if (bits_per_sample < 1 || bits_per_sample > 32) {
        std::snprintf(refusal, sizeof refusal,
                      "cannot store %ld bits per sample: bits per sample must be 1 to 32.",
                      static_cast<long>(bits_per_sample));
        return failure(path, refusal);
    }
    const std::uint64_t description_length = description != nullptr ? std::strlen(description) : 0;
    TiffLayout& t = s.layout;
    if (!tiff_layout(width, height, bits_per_sample, description_length, description != nullptr,
                     t)) {
        std::snprintf(refusal, sizeof refusal,
                      "cannot store an image of %ld x %ld samples with %ld bits per sample: more "
                      "than a TIFF file can hold.",
                      static_cast<long>(width), static_cast<long>(height),
                      static_cast<long>(bits_per_sample));
        return failure(path, refusal);
    }
    s.width = width;
    s.height = height;
    s.bits = bits_per_sample;
    s.rows_done = 0;
    s.rows_as_stored = bits_per_sample == 16 && std::endian::native == std::endian::little;
    const auto K = static_cast<std::uint32_t>(t.strip_count);
    const auto S = static_cast<std::uint32_t>(t.rows_per_strip);
    const auto D = static_cast<std::uint32_t>(t.description_size);

    // Everything around the pixel data is built before the file is created.
    try {
        s.path.assign(path);
        s.head.clear();
        s.tail.clear();
        std::vector<std::uint8_t>& head = s.head;
        std::vector<std::uint8_t>& tail = s.tail;
        head.reserve(8 + D + 1);
        head.push_back('I');
        head.push_back('I');
        put16(head, 42);
        put32(head, static_cast<std::uint32_t>(t.ifd_offset));
        if (D > 4) {
            head.insert(head.end(), description, description + D);  // with its NUL
            if (D % 2 != 0) {
                head.push_back(0);
            }
        }

        tail.reserve((K > 1 ? 8 * std::size_t{K} : 0) + 2 + 12 * 11 + 4);
        if (K > 1) {
            std::uint64_t offset = t.data_offset;
            for (std::uint32_t i = 0; i < K; ++i) {
                put32(tail, static_cast<std::uint32_t>(offset));
                offset += s.strip_bytes(i) + s.strip_bytes(i) % 2;
            }
            for (std::uint32_t i = 0; i < K; ++i) {
                put32(tail, static_cast<std::uint32_t>(s.strip_bytes(i)));
            }
        }
        const auto E = static_cast<std::uint32_t>(t.arrays_offset);
        const auto w = static_cast<std::uint32_t>(width);
        const auto h = static_cast<std::uint32_t>(height);
        put16(tail, description != nullptr ? 11 : 10);
        put_entry(tail, 256, w <= 0xFFFF ? TYPE_SHORT : TYPE_LONG, 1, w);
        put_entry(tail, 257, h <= 0xFFFF ? TYPE_SHORT : TYPE_LONG, 1, h);
        put_entry(tail, 258, TYPE_SHORT, 1, static_cast<std::uint32_t>(bits_per_sample) & 0xFFFF);
        put_entry(tail, 259, TYPE_SHORT, 1, 1);
        put_entry(tail, 262, TYPE_SHORT, 1, bits_per_sample == 1 ? 0 : 1);
        if (description != nullptr) {
            put16(tail, 270);
            put16(tail, TYPE_ASCII);
            put32(tail, D);
            if (D > 4) {
                put32(tail, 8);
            } else {
                std::uint8_t inline_text[4] = {0, 0, 0, 0};
                std::memcpy(inline_text, description, D - 1);
                tail.insert(tail.end(), inline_text, inline_text + 4);
            }
        }
        put_entry(tail, 273, TYPE_LONG, K, K == 1 ? static_cast<std::uint32_t>(t.data_offset) : E);
        put_entry(tail, 277, TYPE_SHORT, 1, 1);
        put_entry(tail, 278, TYPE_LONG, 1, S);
        put_entry(tail, 279, TYPE_LONG, K,
                  K == 1 ? static_cast<std::uint32_t>(s.strip_bytes(0)) : E + 4 * K);
        put16(tail, 284);
        put16(tail, TYPE_SHORT);
        put32(tail, 1);
        put16(tail, 1);
        put16(tail, 0);
        put32(tail, 0);  // no further IFD

        const auto R = static_cast<std::size_t>(t.row_bytes);
        if (!s.rows_as_stored && s.chunk.size() < std::max(CHUNK_BYTES, R)) {
            s.chunk.resize(std::max(CHUNK_BYTES, R));
        }
        s.pieces.reserve(Gather::BATCH);
        s.file.emplace(s.path.c_str());
    } catch (const std::bad_alloc&) {
        s.file.reset();
        return failure(path, "no allocatable memory.");
    }
    if (!s.file->create()) {
        s.file.reset();
        return failure(path, "file not stored.");
    }
    return {};
}

TiffResult TiffPieceWriter::write_rows(const std::uint16_t* const* rows, std::int32_t count) {
    State& s = *state_;
    const auto height = static_cast<std::uint64_t>(s.height);
    if (!s.file || count < 0 || s.rows_done + static_cast<std::uint64_t>(count) > height) {
        s.file.reset();
        return failure(s.path, "file not stored.");
    }
    const auto R = static_cast<std::size_t>(s.layout.row_bytes);
    const std::uint64_t S = s.layout.rows_per_strip;
    const auto n = static_cast<std::size_t>(count);
    Gather out(*s.file, s.pieces);
    bool ok = s.rows_done != 0 || out.add(s.head.data(), s.head.size());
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
    s.rows_done += n;
    if (s.rows_done == height) {
        ok = ok && out.add(s.tail.data(), s.tail.size());
    }
    ok = ok && out.flush();
    if (!ok) {
        s.file.reset();
        return failure(s.path, "file not stored.");
    }
    return {};
}

TiffResult TiffPieceWriter::publish() {
    State& s = *state_;
    const bool ok =
        s.file && s.rows_done == static_cast<std::uint64_t>(s.height) && s.file->commit();
    s.file.reset();
    if (!ok) {
        return failure(s.path, "file not stored.");
    }
    return {};
}

TiffResult write_tiff(const char* path, std::int32_t width, std::int32_t height,
                      std::int32_t bits_per_sample, const std::uint16_t* const* rows,
                      const char* description) {
    TiffPieceWriter writer;
    TiffResult r = writer.begin(path, width, height, bits_per_sample, description);
    if (r.ok) {
        r = writer.write_rows(rows, height);
    }
    if (r.ok) {
        r = writer.publish();
    }
    return r;
}

}  // namespace frameburst
