// The output a run writes its frames to, made by one factory from the options: a TIFF file per
// frame, the pages of one stack, or the planes of a Zarr store.
#pragma once

#include <cstdint>
#include <memory>

#include "frame_output.h"
#include "his_reader.h"
#include "options.h"
#include "output_file.h"
#include "publish.h"
#include "zarr_store.h"

namespace frameburst {

// What the run found under a stack's names before it began.
struct StackFound {
    // How the stack is published: PublishMode::keep_existing when --no-clobber found its name
    // free, so that a stack another run publishes meanwhile stays.
    PublishMode mode = PublishMode::replace;
    // With PublishMode::replace, when known: the stack it replaces (another one standing there by
    // then stays).
    FileIdentity replacing;
    // The highest number of a part standing: parts beyond the new stack's last go once it stands.
    std::uint64_t last_part = 0;
    // The input, which no part may replace, whatever name reaches it.
    FileIdentity input;
};

// The output `options` ask for, for frames of `shape` of an input that announces
// `announced_frames`: with --stack as `stack` says, with --zarr into `store`. `workers` is the
// number that will write; a stack of small uncompressed pages, whose input comes `whole`, takes
// one when the options leave the choice, whose pages are then gathered into large writes. Throws
// std::bad_alloc.
std::unique_ptr<FrameOutput> make_output(const Options& options, const HisFrameShape& shape,
                                         std::uint64_t announced_frames, const StackFound& stack,
                                         std::unique_ptr<ZarrStore> store, bool whole,
                                         unsigned& workers);

}  // namespace frameburst
