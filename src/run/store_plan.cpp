#include "store_plan.h"

#include <algorithm>
#include <vector>

#include "input_file.h"

namespace frameburst {
namespace {

// The frames a conversion of `options` will convert, counted before the run by passing over the
// headers of a file; false for a stream. `whole` says whether the input holds no damaged frame
// within the selection's reach.
bool count_selected(const Options& options, const HisInput& input, std::uint64_t& selected,
                    bool& whole) {
    std::uint64_t held = 0;
    if (options.from_stdin || !input.seekable()) {
        return false;
    }
    whole = his_count_frames(options.input, options.last, held);
    selected = selected_frames(options, held);
    return true;
}

// A hash of the input's first and last bytes, which tells one recording from another of the same
// size.
std::uint64_t input_hash(const HisInput& input) {
    constexpr std::uint64_t PIECE = std::uint64_t{64} << 10;
    const HisInputAt at(input.file());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(PIECE));
    std::uint64_t hash = ZARR_HASH_START;
    const std::uint64_t size = input.size();
    const std::uint64_t starts[2] = {0, size > PIECE ? size - PIECE : 0};
    for (const std::uint64_t start : starts) {
        int error = 0;
        const std::uint64_t got = at.read(start, bytes.data(), std::min(PIECE, size), error);
        hash = zarr_hash(bytes.data(), static_cast<std::size_t>(got), hash);
    }
    return hash;
}

// Sets `p.loop` to convert the selected frames [from, to) of `frames` selected, the last share
// reading on to the end of the range so that it meets a fault after its frames as one run would;
// an empty share is nothing to do, or, where the frames end in a fault, a run that meets it.
void share_frames(const Options& options, std::uint64_t frames, bool whole, std::uint64_t from,
                  std::uint64_t to, StorePlan& p) {
    if (from >= to) {
        if (whole) {
            p.step = StorePlan::nothing;
            return;
        }
        p.loop.first = options.first + frames * options.every;
        p.loop.every = 1;
        return;
    }
    p.loop.first = options.first + from * options.every;
    if (options.part != options.parts) {
        p.loop.last = options.first + (to - 1) * options.every;
    }
}

}  // namespace

StorePlan plan_frame_share(const Options& options, const HisInput& input) {
    StorePlan p;
    p.loop = options;
    std::uint64_t frames = 0;
    bool whole = true;
    if (!count_selected(options, input, frames, whole)) {
        p.step = StorePlan::refused;
        p.refusal = failure(Fault::part_needs_file);
        return p;
    }
    share_frames(options, frames, whole, frames * (options.part - 1) / options.parts,
                 frames * options.part / options.parts, p);
    return p;
}

StorePlan plan_store(const Options& options, const HisInput& input, std::uint64_t width,
                     std::uint64_t height, std::uint32_t announced) {
    StorePlan p;
    p.loop = options;
    ZarrSettings& z = p.settings;
    z.directory = options.zarr;
    z.given = options.zarr;
    z.width = width;
    z.height = height;
    z.level = options.compress_level;
    z.frame_interval = converted_frame_interval(options);
    z.sync = options.sync;
    ZarrConversion& c = z.conversion;
    std::uint64_t frames = 0;
    bool whole = true;
    const bool counted = count_selected(options, input, frames, whole);
    if (counted) {
        c.input_bytes = input.size();
        c.input_hash = input_hash(input);
    } else {
        // From a stream: as many as the file announces, within the selection.
        Options announcing = options;
        announcing.last = std::min<std::uint64_t>(options.last, announced);
        frames = selected_frames(announcing, announced);
    }
    c.first = options.first;
    c.last = options.last;
    c.every = options.every;
    z.chunks =
        zarr_chunks(frames, height, width,
                    ZarrExtent{options.chunk_frames, options.chunk_rows, options.chunk_columns});
    c.shape = ZarrExtent{counted ? frames : 0, height, width};
    c.chunks = z.chunks;
    c.level = options.compress_level;
    c.frame_interval = options.frame_interval;

    // A band of chunks is held in memory: a size that does not fit in 64 bits cannot be.
    std::uint64_t band = 2;
    for (const std::uint64_t n : {z.chunks.t, z.chunks.y, std::max(z.chunks.x, width)}) {
        if (n != 0 && band > (std::uint64_t{1} << 62) / n) {
            p.step = StorePlan::refused;
            p.refusal = failure(Fault::frame_memory);
            return p;
        }
        band *= n;
    }

    const ZarrStanding standing = zarr_standing(options.zarr, c);
    const auto refuse = [&](Fault fault) {
        p.step = StorePlan::refused;
        p.refusal = failure(fault, options.zarr);
        p.refusal.detail = options.part_given;
        return p;
    };
    if (options.parts != 0) {
        if (!counted) {
            return refuse(Fault::part_needs_file);
        }
        if (standing == ZarrStanding::foreign) {
            return refuse(Fault::part_store_foreign);
        }
        z.shared = true;
        z.start = ZarrStart::resume;
        // The K-th of M shares of the chunks along t, and the frames they hold.
        const std::uint64_t chunks = zarr_chunk_count(frames, z.chunks.t);
        const std::uint64_t from = chunks * (options.part - 1) / options.parts * z.chunks.t;
        const std::uint64_t to =
            std::min(frames, chunks * options.part / options.parts * z.chunks.t);
        z.first_t = from;
        z.end_t = to;
        if (from >= to) {
            // More shares than chunks: this one has nothing to write, whatever the others did.
            share_frames(options, frames, whole, from, to, p);
            return p;
        }
        if (standing == ZarrStanding::finished) {
            return refuse(Fault::part_store_finished);
        }
        share_frames(options, frames, whole, from, to, p);
        return p;
    }
    switch (standing) {
        case ZarrStanding::none:
            z.start = ZarrStart::fresh;
            if (options.no_clobber) {
                z.commit_mode = PublishMode::keep_existing;
            }
            break;
        case ZarrStanding::unfinished:
            z.start = options.no_clobber ? ZarrStart::resume : ZarrStart::replace;
            break;
        case ZarrStanding::finished:
            if (options.no_clobber && whole) {
                p.step = StorePlan::nothing;
                return p;
            }
            // An input that ends in a fault is converted again, to meet it again; the chunks
            // standing are kept.
            z.start = options.no_clobber ? ZarrStart::resume : ZarrStart::replace;
            break;
        case ZarrStanding::foreign:
            if (options.no_clobber) {
                p.step = StorePlan::refused;
                p.refusal = failure(Fault::store_taken, options.zarr);
                return p;
            }
            z.start = ZarrStart::replace;
            break;
        case ZarrStanding::not_directory:
            return refuse(Fault::store_not_directory);
        case ZarrStanding::not_store:
            return refuse(Fault::store_not_empty);
    }
    return p;
}

}  // namespace frameburst
