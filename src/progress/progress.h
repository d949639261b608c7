// How far a run is (--progress): the frames done and their count when it is known, the rate, the
// time elapsed and the time left, as a line on standard error redrawn as the run goes, and a
// summary line at the end. The meter asks its clock the time at every frame (a cheap read of a
// steady clock) and writes only when a line is due: at most PROGRESS_TERMINAL_INTERVAL apart on a
// terminal, PROGRESS_PLAIN_INTERVAL apart elsewhere. It writes to one stream from one thread at a
// time: the caller's frames come in order, one after the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace frameburst {

// How the line is shown.
enum class ProgressStyle {
    // A line of its own every PROGRESS_PLAIN_INTERVAL: no carriage return, no escape code (a
    // file, a pipe, a log).
    plain,
    // Redrawn in place with a carriage return, blanks covering what is left of the line before:
    // a terminal that shows nothing else on the line.
    in_place,
    // Redrawn on the line below the cursor, which is then moved back up (a line feed, a carriage
    // return and the escape code that moves the cursor up one line): a terminal whose current line
    // holds the run's own console line, redrawn in place on standard output.
    below,
};

inline constexpr std::chrono::steady_clock::duration PROGRESS_TERMINAL_INTERVAL =
    std::chrono::milliseconds(1000) / 6;
inline constexpr std::chrono::steady_clock::duration PROGRESS_PLAIN_INTERVAL =
    std::chrono::seconds(5);

// The time, from a steady clock; tests give one of their own.
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// A byte count in decimal units with three significant digits: "512 B", "6.21 GB", "51.2 MB".
std::string progress_bytes(double bytes);
// A duration of whole seconds as H:MM:SS: "0:01:23", "27:46:40".
std::string progress_time(std::uint64_t seconds);

class ProgressMeter {
  public:
    // Starts the clock: the elapsed time counts from now. Lines are drawn at least `interval` apart
    // (negative: the style's, PROGRESS_PLAIN_INTERVAL or PROGRESS_TERMINAL_INTERVAL).
    ProgressMeter(std::FILE* err, ProgressStyle style,
                  ProgressClock clock = std::chrono::steady_clock::now,
                  std::chrono::steady_clock::duration interval = std::chrono::seconds(-1));
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    // The frames the run is to go through, when they are known; without it the lines show no
    // share and no time left.
    void set_total(std::uint64_t frames);

    // A frame of `bytes` bytes of samples was converted, and with it `position` of the frames
    // counted by set_total are behind (frames left as they stood among them). Writes a line when
    // one is due.
    void frame_converted(std::uint64_t position, std::uint64_t bytes);

    // Clears a line drawn in place, before something else is written on the terminal; the next
    // line due draws it again.
    void clear();

    // Clears the line drawn in place and writes the summary: the frames converted, their bytes,
    // the time elapsed and the rate. Once; later calls write nothing.
    void summary();

    // The line as it would be drawn now (no line end, no carriage return).
    std::string line(std::chrono::steady_clock::time_point now) const;

  private:
    void draw(std::chrono::steady_clock::time_point now);
    void put(const std::string& text);

    std::FILE* err_;
    ProgressStyle style_;
    ProgressClock clock_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point next_due_;
    std::uint64_t total_ = 0;
    bool total_known_ = false;
    std::uint64_t position_ = 0;
    std::uint64_t frames_ = 0;  // converted
    std::uint64_t bytes_ = 0;
    std::size_t drawn_ = 0;  // the length of the line drawn in place and not cleared; 0: none
    bool summarised_ = false;
};

}  // namespace frameburst
