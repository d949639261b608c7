/*
 * Formats and writes the --progress meter: progress_number and progress_bytes turn rates and byte
 * counts into text with three significant digits, progress_time turns seconds into H:MM:SS, and
 * ProgressMeter adds up the frames and bytes that frame_converted reports. Each report reads the
 * clock, but draw runs only once next_due_ has passed, and draw then sets next_due_ one interval
 * later. In the in-place styles, drawn_ keeps the length of the line on screen, so that a shorter
 * line blanks out the rest and clear() can wipe it; summary() clears the line and writes its final
 * line once.
 */
#include "progress.h"

#include <cinttypes>
#include <utility>

namespace frameburst {
namespace {

using Clock = std::chrono::steady_clock;

// The escape code that moves the cursor up one line.
constexpr const char* CURSOR_UP = "\x1b[A";

double seconds_of(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A rate with three significant digits, no unit: "0.52", "12.3", "410".
std::string progress_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text,
                  value < 9.995   ? "%.2f"
                  : value < 99.95 ? "%.1f"
                                  : "%.0f",
                  value);
    return text;
}

}  // namespace

std::string progress_bytes(double bytes) {
    static constexpr const char* UNITS[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    char text[32];
    // 999.5 B would round to "1000 B", so it becomes kB instead: 0.9995 prints as "1.00 kB".
    if (bytes < 999.5) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
        return text;
    }
    std::size_t unit = 0;
    double value = bytes / 1000;
    // The loop stops at EB, the last unit, so UNITS is never indexed past its end; larger values
    // print with more digits in front of "EB".
    while (value >= 999.5 && unit + 1 < std::size(UNITS)) {
        value /= 1000;
        ++unit;
    }
    std::string text_of = progress_number(value);
    text_of += ' ';
    text_of += UNITS[unit];
    return text_of;
}

std::string progress_time(std::uint64_t seconds) {
    char text[48];
    // Hours do not wrap at a day: 100000 seconds print as "27:46:40".
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", seconds / 3600,
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    return text;
}

ProgressMeter::ProgressMeter(std::FILE* err, ProgressStyle style, ProgressClock clock,
                             Clock::duration interval)
    : err_(err),
      style_(style),
      clock_(std::move(clock)),
      interval_(interval >= Clock::duration::zero() ? interval
                : style == ProgressStyle::plain     ? PROGRESS_PLAIN_INTERVAL
                                                    : PROGRESS_TERMINAL_INTERVAL),
      start_(clock_()),
      next_due_(start_ + interval_) {}

void ProgressMeter::set_total(std::uint64_t frames) {
    total_ = frames;
    total_known_ = true;
}

void ProgressMeter::frame_converted(std::uint64_t position, std::uint64_t bytes) {
    position_ = position;
    ++frames_;
    bytes_ += bytes;
    const Clock::time_point now = clock_();
    if (now >= next_due_) {
        draw(now);
    }
}

std::string ProgressMeter::line(Clock::time_point now) const {
    const Clock::duration elapsed = now - start_;
    const double seconds = seconds_of(elapsed);
    // An announced count that the input outgrew is no count.
    const bool counted = total_known_ && position_ <= total_;
    std::string text = std::to_string(position_);
    if (counted) {
        text += '/';
        text += std::to_string(total_);
    }
    text += " frames";
    if (counted && total_ > 0) {
        // Rounded down: 100.0% only once every frame is done.
        const auto tenths = static_cast<std::uint64_t>(static_cast<double>(position_) * 1000.0 /
                                                       static_cast<double>(total_));
        char share[32];
        std::snprintf(share, sizeof share, " %" PRIu64 ".%u%%", tenths / 10,
                      static_cast<unsigned>(tenths % 10));
        text += share;
    }
    text += ' ';
    text += progress_bytes(static_cast<double>(bytes_));
    if (seconds > 0) {
        text += ' ';
        text += progress_bytes(static_cast<double>(bytes_) / seconds);
        text += "/s ";
        text += progress_number(static_cast<double>(frames_) / seconds);
        text += " frames/s";
    }
    text += ' ';
    text += progress_time(static_cast<std::uint64_t>(seconds));
    // ETA example: 10 s for 25 of 100 frames gives 10 * 75 / 25 = 30 s left. A fraction such as
    // 30.2 is rounded up to 31.
    if (counted && position_ > 0 && seconds > 0) {
        // At the pace so far; rounded up, so that 0:00:00 is left only at the end.
        const double left =
            seconds * static_cast<double>(total_ - position_) / static_cast<double>(position_);
        const double whole = static_cast<double>(static_cast<std::uint64_t>(left));
        text += " ETA ";
        text += progress_time(static_cast<std::uint64_t>(whole < left ? whole + 1 : whole));
    }
    return text;
}

void ProgressMeter::draw(Clock::time_point now) {
    const std::string text = line(now);
    std::string out;
    // The room covers the text, the blanks over a longer earlier line, and the control characters.
    out.reserve(text.size() + drawn_ + 8);
    if (style_ == ProgressStyle::plain) {
        out = text;
        out += '\n';
    } else {
        // In place: from the start of the line (the one below for `below`), blanks over the rest
        // of the line drawn before, back to the start (and up).
        out.push_back(style_ == ProgressStyle::below ? '\n' : '\r');
        out += text;
        if (drawn_ > text.size()) {
            out.append(drawn_ - text.size(), ' ');
        }
        out.push_back('\r');
        if (style_ == ProgressStyle::below) {
            out += CURSOR_UP;
        }
        drawn_ = text.size();
    }
    put(out);
    next_due_ = now + interval_;
}

void ProgressMeter::clear() {
    if (drawn_ == 0) {
        return;
    }
    // The line is blanked out to its drawn length, so no earlier text stays visible.
    std::string out(1, style_ == ProgressStyle::below ? '\n' : '\r');
    out.append(drawn_, ' ');
    out.push_back('\r');
    if (style_ == ProgressStyle::below) {
        out += CURSOR_UP;
    }
    drawn_ = 0;
    put(out);
}

void ProgressMeter::summary() {
    // summarised_ makes a later call, such as one made while shutting down, write nothing.
    if (summarised_) {
        return;
    }
    summarised_ = true;
    clear();
    const Clock::duration elapsed = clock_() - start_;
    const double seconds = seconds_of(elapsed);
    std::string text = "converted ";
    text += std::to_string(frames_);
    text += frames_ == 1 ? " frame, " : " frames, ";
    text += std::to_string(bytes_);
    text += " bytes (";
    text += progress_bytes(static_cast<double>(bytes_));
    text += ") in ";
    text += progress_time(static_cast<std::uint64_t>(seconds));
    if (seconds > 0) {
        text += ", ";
        text += progress_bytes(static_cast<double>(bytes_) / seconds);
        text += "/s, ";
        text += progress_number(static_cast<double>(frames_) / seconds);
        text += " frames/s";
    }
    text += '\n';
    put(text);
}

void ProgressMeter::put(const std::string& text) {
    // The flush makes each line appear at once, even when err_ is buffered, as it is for a file or
    // a pipe.
    std::fwrite(text.data(), 1, text.size(), err_);
    std::fflush(err_);
}

}  // namespace frameburst
