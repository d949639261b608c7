// What a run with --zarr or --part does, worked out before its frames are read: the store's
// chunks, the conversion it writes (for the marker), what it does with what stands in the
// directory, and with --part K/M the share of this process, of the store's chunks or of the
// frames' files.
#pragma once

#include <cstdint>

#include "failure.h"
#include "his_frame_stream.h"
#include "options.h"
#include "zarr_store.h"

namespace frameburst {

struct StorePlan {
    enum Step {
        run,      // convert into `settings`
        nothing,  // --no-clobber: the store stands whole, or --part: an empty share
        refused,  // `refusal`
    } step = run;
    Failure refusal;
    ZarrSettings settings;
    Options loop;  // the options the frame loop runs with: the share's frames
};

// --part K/M for frames of their own: the options the frame loop runs with for this process's
// share of the frames `options` selects; Step::nothing for an empty share of an input without a
// fault, Step::refused when the input is a stream.
StorePlan plan_frame_share(const Options& options, const HisInput& input);

// The plan for a conversion of `options` reading `input`, whose frames are `width` x `height`
// samples and whose first header announces `announced` frames.
StorePlan plan_store(const Options& options, const HisInput& input, std::uint64_t width,
                     std::uint64_t height, std::uint32_t announced);

}  // namespace frameburst
