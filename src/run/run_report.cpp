/*
 * Reports a run's progress. ProgressLines prints a line per stored frame on `out`, and the fault
 * message for a name left alone. MeteredProgress passes those same events to a ProgressLines and
 * tells a meter of each converted frame. CommentLengths keeps the shortest and longest comment
 * seen. progress_style chooses how the meter shows.
 */
#include "run_report.h"

#include <algorithm>
#include <string>

#include "terminal.h"

namespace frameburst {

ProgressLines::ProgressLines(std::FILE* out, std::FILE* err, bool quiet)
    : out_(out), err_(err), quiet_(quiet), on_terminal_(is_terminal(out)) {}

void ProgressLines::frame_stored(std::string_view file, std::uint64_t page) {
    if (quiet_) {
        return;
    }
    std::fwrite(file.data(), 1, file.size(), out_);
    // A page of 0 prints the name alone.
    if (page != 0) {
        std::fprintf(out_, " page %llu", static_cast<unsigned long long>(page));
    }
    // The carriage return puts the next line over this one.
    std::fputs(" \r", out_);
    if (on_terminal_) {
        std::fflush(out_);
    }
}

void ProgressLines::name_left_alone(std::string_view name) {
    print_failure(failure(Fault::name_taken, std::string(name)), out_, err_);
}

ProgressStyle progress_style(std::FILE* out, std::FILE* err, bool quiet, bool escapes) {
    if (!is_terminal(err)) {
        return ProgressStyle::plain;
    }
    // Here `err` is a terminal, so the meter can redraw in place.
    if (quiet || !same_terminal(out, err)) {
        return ProgressStyle::in_place;
    }
    return escapes ? ProgressStyle::below : ProgressStyle::plain;
}

void MeteredProgress::frame_stored(std::string_view file, std::uint64_t page) {
    lines_.frame_stored(file, page);
}

void MeteredProgress::frame_converted(std::uint64_t k) {
    // The meter gets the count of frames the loop selects among the first k + 1.
    meter_.frame_converted(selected_frames(loop_, k + 1), frame_bytes_);
}

void MeteredProgress::name_left_alone(std::string_view name) {
    // The meter line is cleared first, so the message is not printed into it.
    meter_.clear();
    lines_.name_left_alone(name);
}

void CommentLengths::frame_present(const HIS_Header& header) {
    const std::uint64_t length = header.comment.size();
    // shortest_ starts at the maximum, so the first frame sets both bounds, and any() stays false
    // until one is seen.
    shortest_ = std::min(shortest_, length);
    longest_ = std::max(longest_, length);
}

}  // namespace frameburst
