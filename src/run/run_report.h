// What a run tells as it goes: a progress line for every frame that stands, the names --no-clobber
// left alone (both on the console), and for --info the lengths of the comments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>

#include "frame_loop.h"

namespace frameburst {

// "a0001.tif \r", or "FILE page N \r" for a page or a plane, on `out` (flushed on a terminal,
// so that the line shows as it changes); nothing with `quiet`. A name left alone is reported as
// the fault's message.
class ProgressLines final : public FrameEvents {
  public:
    ProgressLines(std::FILE* out, std::FILE* err, bool quiet);
    void frame_stored(std::string_view file, std::uint64_t page) override;
    void name_left_alone(std::string_view name) override;

  private:
    std::FILE* out_;
    std::FILE* err_;
    bool quiet_;
    bool on_terminal_;
};

// The shortest and longest comment of the frames present.
class CommentLengths final : public FrameEvents {
  public:
    void frame_present(const HIS_Header& header) override;
    bool any() const { return longest_ >= shortest_; }
    std::uint64_t shortest() const { return shortest_; }
    std::uint64_t longest() const { return longest_; }

  private:
    std::uint64_t shortest_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t longest_ = 0;
};

}  // namespace frameburst
