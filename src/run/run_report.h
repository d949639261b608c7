// What a run tells as it goes: a progress line for every frame that stands, the names --no-clobber
// left alone (both on the console), with --progress how far it is, and for --info the lengths of
// the comments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>

#include "frame_loop.h"
#include "options.h"
#include "progress.h"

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

// How --progress shows on `err`: in place on a terminal, below the line of `out` when both are the
// same terminal and it takes escape codes (`escapes`; a plain line of its own when it takes none),
// plain lines elsewhere.
ProgressStyle progress_style(std::FILE* out, std::FILE* err, bool quiet, bool escapes);

// --progress: the events of `lines`, and `meter` told of every frame converted, of `frame_bytes`
// bytes of samples, with the frames of `loop` behind it; cleared before a name left alone is told.
class MeteredProgress final : public FrameEvents {
  public:
    MeteredProgress(ProgressLines& lines, ProgressMeter& meter, const Options& loop,
                    std::uint64_t frame_bytes)
        : lines_(lines), meter_(meter), loop_(loop), frame_bytes_(frame_bytes) {}
    void frame_stored(std::string_view file, std::uint64_t page) override;
    void frame_converted(std::uint64_t k) override;
    void name_left_alone(std::string_view name) override;

  private:
    ProgressLines& lines_;
    ProgressMeter& meter_;
    const Options& loop_;
    std::uint64_t frame_bytes_;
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
