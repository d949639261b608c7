#include "stack_standing.h"

#include "input_file.h"
#include "output_file.h"
#include "output_names.h"
#include "tiff_check.h"

namespace frameburst {
namespace {

// The most pages followed along one file's chain of directories: more than a classic TIFF file of
// 4 GiB holds, and a BigTIFF file's chain is bounded by its size, as its directories go forward.
constexpr std::uint64_t MOST_PAGES = std::uint64_t{1} << 40;

// Judges one file of the stack: its pages when it is a whole file of pages of the frames' size.
TiffPages judge_file(const std::string& name, std::int32_t width, std::int32_t height) {
    TiffPages foreign;
    foreign.standing = TiffStanding::foreign;
    if (output_file_kind(name.c_str()) != OutputKind::regular) {
        return foreign;
    }
    return his_visit_file_at(name.c_str(), foreign, [&](const auto& read, std::uint64_t size) {
        return tiff_check_pages(read, size, width, height, MOST_PAGES);
    });
}

}  // namespace

StackStanding stack_standing(const std::string& name, std::int32_t width, std::int32_t height,
                             const std::function<bool(std::uint64_t& pages)>& count_frames) {
    switch (output_file_kind(name.c_str())) {
        case OutputKind::none:
            return StackStanding::none;
        case OutputKind::regular:
            break;
        case OutputKind::directory:
        case OutputKind::stream:
        case OutputKind::other:
            return StackStanding::foreign;
    }
    const TiffPages first = judge_file(name, width, height);
    switch (first.standing) {
        case TiffStanding::foreign:
            return StackStanding::foreign;
        case TiffStanding::cut:
            return StackStanding::torn;
        case TiffStanding::complete:
            break;
    }
    std::uint64_t frames = 0;
    if (!count_frames(frames)) {
        return StackStanding::torn;
    }
    // The parts in order, until their pages make the frames' count.
    std::uint64_t pages = first.pages;
    for (std::uint64_t part = 2; pages < frames; ++part) {
        const TiffPages p = judge_file(stack_part_name(name, part), width, height);
        if (p.standing != TiffStanding::complete || p.pages == 0) {
            return StackStanding::torn;
        }
        pages += p.pages;
    }
    return pages == frames ? StackStanding::whole : StackStanding::torn;
}

}  // namespace frameburst
