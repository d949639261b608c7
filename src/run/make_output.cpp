#include "make_output.h"

#include <utility>

#include "frame_files.h"
#include "stack_output.h"
#include "zarr_output.h"

namespace frameburst {

std::unique_ptr<FrameOutput> make_output(const Options& options, const HisFrameShape& shape,
                                         std::uint64_t announced_frames, const StackFound& found,
                                         std::unique_ptr<ZarrStore> store, bool whole,
                                         unsigned& workers) {
    if (store) {
        return make_zarr_planes(std::move(store));
    }
    if (options.stack.empty()) {
        return make_frame_files(
            FrameFilesSettings{shape.width, shape.height, options.compress_level, options.sync});
    }
    // Small uncompressed pages of a stack cost little more than their write each: one worker
    // gathers them into large writes, which several workers taking turns could not (20000 frames
    // of 32 x 32 samples: 0.68 of the time of two workers writing each page).
    const bool gather = options.compress_level == 0 && whole;
    if (gather && options.workers == 0) {
        workers = 1;
    }
    StackSettings settings;
    settings.name = options.stack;
    settings.form = options.bigtiff ? TiffForm::big : TiffForm::classic;
    settings.part_bytes = options.stack_part_bytes;
    settings.frame_interval = converted_frame_interval(options);
    settings.width = shape.width;
    settings.height = shape.height;
    settings.mode = found.mode;
    settings.replacing = found.replacing;
    settings.last_part_standing = found.last_part;
    settings.input = found.input;
    settings.sync = options.sync;
    settings.ome = options.ome;
    settings.first_frame = options.first;
    settings.every = options.every;
    settings.sequence_interval = options.frame_interval;
    settings.expected_pages = selected_frames(options, announced_frames);
    return make_stack_pages(std::move(settings), options.compress_level, gather && workers == 1);
}

}  // namespace frameburst
