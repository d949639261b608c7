// What a run with --zarr does, worked out before its frames are read: the store's chunks, the
// conversion it writes (for the marker), what it does with what stands in the directory, and with
// --part K/M the share of this process.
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

// The plan for a conversion of `options` reading `input`, whose frames are `width` x `height`
// samples and whose first header announces `announced` frames.
StorePlan plan_store(const Options& options, const HisInput& input, std::uint64_t width,
                     std::uint64_t height, std::uint32_t announced);

}  // namespace frameburst
