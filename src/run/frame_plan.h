// The frame plan: which frames a run converts, under which names, how each file
// is published, which frames the record lists, and what --no-clobber makes of a name that is
// taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "his_reader.h"
#include "options.h"
#include "output_names.h"
#include "publish.h"

namespace frameburst {

// What stands under a frame file's name, for a frame whose header is `header`: nothing; a
// complete TIFF file of the frame's size; an empty, zero-filled or cut one; or anything else
// (taken).
enum class Standing { none, complete, cut, taken };
Standing output_standing(const std::string& name, const HIS_Header& header);

// What the run does with one frame.
struct FramePlan {
    bool convert = false;                     // its file is written
    PublishMode mode = PublishMode::replace;  // how, when it is
    bool listed = false;                      // the record has its line
    bool taken = false;  // --no-clobber found its name taken by something else: reported
};

// The plan for frame k (from 0), whose header is `header`, in a run with `options` that converts
// (or only reads, for --info) and keeps a record or not. Where the run needs the frame's output
// name, it is formed in `name`. With --no-clobber, what stands under the name decides: this frame's
// complete TIFF file is kept (listed, not converted); an empty, zero-filled or cut file is
// replaced; nothing at all is published only if the name is still free then; anything else is
// taken.
FramePlan plan_frame(const Options& options, bool converting, bool recording,
                     std::uint32_t frame_count, std::uint64_t k, const HIS_Header& header,
                     std::string& name);

}  // namespace frameburst
