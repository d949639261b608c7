// One TIFF file for a whole sequence (--stack): every frame a page, in frame order, as ImageJ
// writes its own stacks, so that ImageJ opens it as a series of time points and readers that map
// files (tifffile.memmap) see the pixels of all pages as one array. Little-endian, byte by byte:
//
//   header       8 bytes (classic TIFF) or 16 (BigTIFF), its first directory's offset written last
//   pixel data   page 1, page 2, ... one after another. Uncompressed, from offset 4096 on (zeros
//                before it), a page is one strip of width * height 16-bit samples, so the pages are
//                one block; with Deflate, from the end of the header on, a page is its strips, each
//                padded to an even size.
//   description  ImageJ's: "ImageJ=1.11a\nimages=N\nframes=N\nhyperstack=true\n", then
//                "finterval=SECONDS\n" with --frame-interval; its NUL, padded to an even size.
//                With --ome, the OME-XML of the whole stack instead (ome_xml.h), and no labels
//   labels       when some frame has a comment: ImageJ's metadata blocks, the header block "IJIJ"
//                (as a little-endian 32-bit number), "labl" (likewise) and N (32 bits), then
//                every page's comment in UTF-16LE (a comment that is not UTF-8 read as Latin-1);
//                the table of their sizes (LONG) before them
//   directories  one per page, chained in page order, each after its strip tables (Deflate pages
//                of several strips); the first page's also holds the description and the labels
//
// The pages' count, and so the description, the labels and the directories, are known only at the
// end: they follow the pixel data. A classic TIFF file addresses at most 4 GiB, so a stack that
// would be larger goes on in parts, each a complete stack of its own pages: the first is named
// FILE, the others FILE.0002.tif, FILE.0003.tif, ... (stack_part_name), which sort after FILE and
// in frame order. A BigTIFF stack is one file whatever its size. The parts of an OME-TIFF stack
// are one multi-file OME-TIFF: each part's first page holds the document of all of them, so each
// part keeps room for it below 4 GiB, for as many pages as the input announces (a page for which
// an earlier part has no room left fails as a page too large).
//
// Each part appears under its name only once it is complete (publish.h). A part is complete when
// the first page of the next part has its turn (an OME-TIFF's parts: at the end of the run, once
// the document is known), or at the end of the run with the pages it got.
// At the end of the run the parts are published as one output (publish_set): the later parts
// first, FILE last, so that FILE stands only when all of its parts do; when FILE cannot be
// published, no part of this run stays; parts beyond the last that an earlier stack of the same
// name left go once FILE stands.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output_names.h"
#include "publish.h"
#include "tiff_directory.h"
#include "tiff_sink.h"
#include "tiff_writer.h"

namespace frameburst {

// ImageJ's description of a stack of `images` time points, with the time between them in seconds
// (none for 0).
std::string stack_imagej_description(std::uint64_t images, double frame_interval);

// Appends `comment` as UTF-16LE: its characters when it is valid UTF-8, else one character per
// byte (Latin-1).
void stack_append_label(std::string_view comment, std::vector<std::uint8_t>& out);

struct StackSettings {
    std::string name;
    TiffForm form = TiffForm::classic;
    std::uint64_t part_bytes = TIFF_MAX_OFFSET + 1;  // the most bytes of a part (classic TIFF)
    double frame_interval = 0;
    std::int32_t width = 0;  // of every page
    std::int32_t height = 0;
    PublishMode mode = PublishMode::replace;  // how FILE is published (its parts replace)
    FileIdentity replacing;  // with PublishMode::replace: the FILE it replaces, when known
    std::uint64_t last_part_standing = 0;  // the highest part of an earlier stack standing
    FileIdentity input;  // the input: no part is published over it, whatever name reaches it
    bool sync = false;
    // Where the first page's pixel data begins in each part, at the least: past the header, or on
    // a page of memory of its own for pages that go straight to the file (a copy into the file's
    // pages runs fastest when it fills them whole).
    std::uint64_t pixels_at = 0;

    // --ome: the first page's description is OME-XML (ome_xml.h) instead of ImageJ's, and the
    // comments are in it instead of the labels.
    bool ome = false;
    std::uint64_t first_frame = 1;     // the frame number of the first page (from 1)
    std::uint64_t every = 1;           // pages are frames first_frame, first_frame + every, ...
    double sequence_interval = 0;      // the time between consecutive frames of the sequence
    std::uint64_t expected_pages = 0;  // the pages the input announces; 0: not known
};

struct StackPart;

// Where a page goes: its part, its page there (from 1) and the offset of its first byte.
struct StackPlace {
    StackPart* part = nullptr;
    std::uint64_t page = 0;
    std::uint64_t offset = 0;
};

// The stack's parts and pages. place() is called in page order (under the caller's lock, or at the
// page's turn); add_page() at each page's turn, in page order; write() from any thread; finish()
// once every page is added.
class Stack {
  public:
    explicit Stack(StackSettings settings);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Places the next page at `place`: at most `bytes` of pixel data with `strips` strips, and a
    // comment of `comment_bytes`; starts a new part when the current one cannot hold it. A
    // failure, and `place` untouched, when no part can hold it or a part cannot be created.
    [[nodiscard]] Failure place(std::uint64_t bytes, std::uint64_t strips,
                                std::uint64_t comment_bytes, StackPlace& place);

    // Writes page bytes at `offset` of the page's part. A failure breaks the stack: finish() then
    // publishes nothing.
    bool write(const StackPlace& place, std::uint64_t offset, const TiffBuffer* buffers,
               std::size_t count);

    // At the page's turn: the page placed at `place`, written whole, with its strips and comment.
    // When it opens a new part, the parts before it are complete. A failure when a part cannot be
    // stored.
    [[nodiscard]] Failure add_page(const StackPlace& place, std::uint32_t rows_per_strip,
                                   std::uint16_t compression,
                                   const std::vector<std::uint32_t>& strip_counts,
                                   std::string_view comment);

    // Completes every part that has pages (removes the others) and publishes them as one. A
    // failure, and nothing of the stack published, when a part cannot be stored, or when a page's
    // bytes could not be written before: then Fault::not_stored for FILE, beside the failure the
    // page's writer met where it happened. With PublishMode::keep_existing, a FILE that another
    // run published in the meantime stays, and nothing of this stack is published
    // (Fault::stack_taken).
    [[nodiscard]] Failure finish();

    // Removes every part not published.
    void discard() noexcept;

    const StackSettings& settings() const { return settings_; }
    // The name of the part a page is placed in.
    static const std::string& part_name(const StackPlace& place);

  private:
    // Completes `part` with its first page's description: ImageJ's when `description` is null.
    [[nodiscard]] Failure complete_part(StackPart& part, const std::string* description = nullptr);
    // The OME-XML's room that a part must keep for a document of `bound` bytes: more when the
    // input announces more pages than are placed.
    std::uint64_t ome_room(std::uint64_t bound) const;
    [[nodiscard]] Failure complete_ome_parts();
    // Removes the parts numbered beyond `parts` that an earlier stack of the name left, up to
    // the last one standing when the run began.
    void remove_parts_beyond(std::uint64_t parts);
    StackSettings settings_;
    std::deque<StackPart> parts_;      // elements stay where they are made
    StackPart* oldest_ = nullptr;      // the first part not completed; the others follow its `next`
    std::atomic<bool> broken_{false};  // a page's bytes could not be written
    // With --ome: a bound of the document's bytes for the pages placed, the longest comment, and
    // the least room a part before the last keeps for it.
    std::uint64_t ome_bound_ = 0;
    std::uint64_t ome_longest_comment_ = 0;
    std::uint64_t ome_closed_room_ = ~std::uint64_t{0};
    std::uint64_t placed_ = 0;  // pages placed in every part
};

// One worker's pages of a stack: the page's strips encoded into the stack. Uncompressed pages are
// placed before they are written and go straight to their offsets, in parallel with other
// workers' pages. A compressed page's size is known only once it is written, so it is placed at
// its turn: until then its strips are held in memory, up to HELD_BYTES, and then the worker waits
// for its turn (`wait_turn`) to place the page and write on.
class StackPageWriter final : public TiffSink {
  public:
    static constexpr std::size_t HELD_BYTES = std::size_t{8} << 20;

    // Pages that follow one another in the file, placed in advance, are gathered into writes of
    // up to GATHER_BYTES when `gather` is set: for a stack written by one worker alone, whose
    // pages then come in file order. flush() writes what is gathered.
    static constexpr std::size_t GATHER_BYTES = std::size_t{1} << 20;

    StackPageWriter(Stack& stack, bool gather) : stack_(stack), gather_(gather) {}

    // Starts a page with a comment of `comment_bytes`: placed at `place` (uncompressed pages,
    // placed in advance), or, without one, placed at its turn, which `wait_turn` waits for (false:
    // the run stopped first). Each call returns its failure, empty for success.
    [[nodiscard]] Failure begin(const StackPlace* place, std::uint64_t comment_bytes,
                                const TiffCompression& compression,
                                std::function<bool()> wait_turn);
    [[nodiscard]] Failure write_rows(const std::uint16_t* const* rows, std::int32_t count);
    // At the page's turn: places it if it is not yet, writes what is held, and adds it.
    [[nodiscard]] Failure settle(std::string_view comment);
    // Forgets the page being written; pages written before stay gathered.
    void discard() noexcept;
    // Writes the gathered pages; false when they could not be written (the stack is broken).
    bool flush();
    const StackPlace& place() const { return place_; }

    bool append(TiffBuffer* buffers, std::size_t count) override;
    bool write_at(std::uint64_t offset, const void* data, std::size_t size) override;

  private:
    bool place_now(std::uint64_t bytes);
    bool write_held();
    Stack& stack_;
    TiffEncoder encoder_;
    std::function<bool()> wait_turn_;
    std::uint64_t comment_bytes_ = 0;
    StackPlace place_;
    bool placed_ = false;
    std::uint64_t at_ = 0;  // where the next bytes go in the part, once placed
    std::vector<std::uint8_t> held_;
    bool gather_ = false;
    std::vector<std::uint8_t> gathered_;  // pages placed from gathered_at_ on, in gathered_place_
    StackPlace gathered_place_;
    std::uint64_t gathered_at_ = 0;
    Failure failed_;
    bool compressed_ = false;
};

}  // namespace frameburst
