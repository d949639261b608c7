// Writing the store --zarr makes (see zarr_layout.h for its files), by several workers at once.
//
// Workers fill the frames' rows into bands: the samples of one row of chunks along t and y,
// every chunk along x. Uncompressed chunks of whole rows are written into their file (unnamed) as
// the rows come; the others are held in memory while they are being filled. The worker whose rows
// complete a band writes its chunks (compressed when asked) once its frame's turn has passed, so
// that the other workers go on meanwhile, and publishes each as every output file is published:
// unnamed, then linked under its key. Memory is bounded by the bands in flight, a few per worker,
// never by the number of frames.
//
// Frames stand at their turns, in frame order (settled). When the run ends, whatever ended it,
// the bands that hold frames that stand are completed with zeros where no frame stands and
// written; chunks of frames that do not stand go. Then, once every chunk of the array stands, the
// store's metadata is published with the array's .zarray last (publish_set): a run that is killed
// or ends before leaves no .zarray, so no reader takes a store with chunks missing for one whose
// samples are zeros.
//
// The first chunk published claims the directory: a store that stood there is replaced as a whole
// (its .zarray first), and the conversion's marker is written. A run that ends before any frame
// stands leaves no store (an earlier store stays unless a chunk had claimed the directory).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "failure.h"
#include "publish.h"
#include "zarr_layout.h"

namespace frameburst {

// What the run does with what stands in the store's directory.
enum class ZarrStart {
    fresh,    // nothing: the directory is created, or an empty one taken
    replace,  // a store stands: it is replaced as a whole
    resume,   // a store of this conversion stands, unfinished: the chunks standing are kept
};

// What stands under the store's name before a run.
enum class ZarrStanding {
    none,           // nothing, or an empty directory
    not_directory,  // a file, a device, a link that leads nowhere
    not_store,      // a directory that holds files but no Zarr store
    foreign,        // a store, not of this conversion (or not known to be)
    unfinished,     // this conversion's store without its .zarray: chunks of a run cut short
    finished,       // this conversion's store, whole
};

// Judges `directory` for `conversion` (one from a stream, of input_bytes 0, is nobody's).
ZarrStanding zarr_standing(const std::string& directory, const ZarrConversion& conversion);

struct ZarrSettings {
    std::string directory;  // where the store is written (links resolved)
    std::string given;      // the name as given, for messages
    std::uint64_t height = 0;
    std::uint64_t width = 0;
    ZarrExtent chunks;
    int level = 0;  // the Deflate level of the chunks; 0: uncompressed
    double frame_interval = 0;
    bool sync = false;  // every file on stable storage before it gets its name
    ZarrStart start = ZarrStart::fresh;
    // How the .zarray is published: PublishMode::keep_existing for --no-clobber on a name found
    // free, so that a store another run finished meanwhile stays.
    PublishMode commit_mode = PublishMode::replace;
    // --part: other processes write the other chunks of the same store; the array's metadata is
    // published by the one that finds every chunk standing.
    bool shared = false;
    // The conversion, for the marker; conversion.shape.t: its frames (0 when not known before the
    // run, from a stream).
    ZarrConversion conversion;
    // The frames (indices along t) this process writes: from `first_t` up to `end_t` (0: to the
    // end of the input).
    std::uint64_t first_t = 0;
    std::uint64_t end_t = 0;
};

class ZarrStore;
struct ZarrStoreBand;

// One worker's way into the store, for one frame after another.
class ZarrFiller {
  public:
    explicit ZarrFiller(ZarrStore& store);
    ~ZarrFiller();
    ZarrFiller(const ZarrFiller&) = delete;
    ZarrFiller& operator=(const ZarrFiller&) = delete;

    // Starts frame t (its index along t).
    void begin(std::uint64_t t);
    // The frame's next `count` rows. A failure to store a chunk ends the frame.
    [[nodiscard]] Failure write_rows(const std::uint16_t* const* rows, std::uint64_t count);

  private:
    friend class ZarrStore;
    ZarrStore& store_;
    std::uint64_t t_ = 0;
    std::uint64_t row_ = 0;
    // The band the frame's rows go to until its last row of it, and where that band begins.
    ZarrStoreBand* band_ = nullptr;
    std::uint64_t band_ti_ = 0;
    std::uint64_t band_yj_ = 0;
    std::vector<std::uint8_t> rows_;        // rows gathered for one write into a chunk's file
    std::vector<std::uint8_t> chunk_;       // a chunk gathered from a band
    std::vector<std::uint8_t> compressed_;  // and compressed
    std::unique_ptr<class Deflater> deflater_;
};

class ZarrStore {
  public:
    explicit ZarrStore(ZarrSettings settings);
    ~ZarrStore();
    ZarrStore(const ZarrStore&) = delete;
    ZarrStore& operator=(const ZarrStore&) = delete;

    const ZarrSettings& settings() const { return settings_; }

    // Before any frame, for a shared store: creates the directory and writes the conversion's
    // marker, or finds that of another process of this conversion. Fault::part_store_foreign when
    // another conversion's marker stands.
    [[nodiscard]] Failure join();

    // Frame t stands: called at its turn, in frame order.
    void settle(std::uint64_t t);

    // Writes the chunks that are complete, with `filler`'s buffers: called by a worker after its
    // frame's turn, so that the others go on meanwhile. A failure is kept: deferred() returns it.
    void write_ready(ZarrFiller& filler) noexcept;
    [[nodiscard]] Failure deferred();

    // Once every worker is done: completes the bands of the frames that stand, and publishes the
    // store's metadata once every chunk stands. `committed` says whether this call published it.
    [[nodiscard]] Failure finish(bool& committed);

    // The frames that stand: the index after the last one settled.
    std::uint64_t settled_end() const { return settled_end_; }

  private:
    friend class ZarrFiller;
    using Band = ZarrStoreBand;
    [[nodiscard]] Failure band_for(std::uint64_t t, std::uint64_t row, Band*& band);
    // Counts frame t's rows of the band of `row` in; true when more complete bands wait to be
    // written than should.
    bool row_done(std::uint64_t t, std::uint64_t row);
    [[nodiscard]] Failure write_ready_bands(ZarrFiller& filler);
    [[nodiscard]] Failure write_band(ZarrFiller& filler, Band& band);
    [[nodiscard]] Failure publish_direct(Band& band);
    bool make_directories_locked(std::uint64_t ti, std::uint64_t yj);
    [[nodiscard]] Failure claim();
    [[nodiscard]] Failure claim_locked();
    [[nodiscard]] Failure publish_text(const std::string& name, const std::string& text,
                                       PublishMode mode);
    bool make_directories(std::uint64_t ti, std::uint64_t yj);
    std::string chunk_name(std::uint64_t i, std::uint64_t j, std::uint64_t k) const;
    // Whether the chunk file `name` stands whole; `found`: whether any file stands there.
    bool chunk_stands(const std::string& name, bool& found) const;
    bool every_chunk_stands(std::uint64_t frames) const;
    [[nodiscard]] Failure commit(std::uint64_t frames, bool& committed);
    [[nodiscard]] Failure sync_directories();
    void remove_chunks_from(std::uint64_t ti);
    Failure not_stored() const;

    ZarrSettings settings_;
    std::string array_;  // the array's directory, ending in "/"
    std::uint64_t band_bytes_ = 0;

    std::mutex mutex_;  // the bands, the directories made, the claim, a deferred failure
    std::vector<std::unique_ptr<Band>> bands_;      // being filled
    std::vector<std::unique_ptr<Band>> ready_;      // complete, to be written
    Failure deferred_;                              // a complete band could not be written
    std::vector<std::vector<std::uint8_t>> spare_;  // the bytes of bands written, for the next
    std::vector<std::string> made_;                 // directories known to stand
    bool claimed_ = false;
    bool created_directory_ = false;
    Failure claim_failure_;
    std::uint64_t settled_end_ = 0;
};

}  // namespace frameburst
