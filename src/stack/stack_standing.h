// What stands under a stack's name, judged whole, for --no-clobber: a stack is kept only when all
// of it stands.
//
// A stack is FILE and, past 4 GiB, its parts FILE.0002.tif, ... (stack_part_name). FILE is
// published last, so parts standing without FILE are what a run ended between the publications
// left; they are replaced like anything this program left unfinished.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace frameburst {

enum class StackStanding {
    // Nothing under FILE.
    none,
    // FILE and its parts stand whole: every part present, every page's directory in its file, of
    // the frames' size, and the pages of all parts together as many as the frames: keep it.
    whole,
    // FILE is a TIFF file of pages of the frames' size, but it or a part is cut short (a power
    // cut, a kill), a part is missing, or the pages are not as many as the frames, or they cannot
    // be counted: this program's stack, replaced by the conversion.
    torn,
    // Anything else under FILE: not a stack of these frames; left alone and reported.
    foreign,
};

// Judges the stack `name` for frames of `width` x `height` 16-bit samples. `count_frames` gives
// the number of pages the whole stack must hold, false when it cannot be known before the run
// (an input read in order only, or one whose frames end in a fault); it is asked only when FILE
// stands whole.
StackStanding stack_standing(const std::string& name, std::int32_t width, std::int32_t height,
                             const std::function<bool(std::uint64_t& pages)>& count_frames);

}  // namespace frameburst
