// An HIS input as the tests describe it: its frames (size, pixel type, comments, samples) and what
// is damaged in it (header fields changed, the file cut short or running on past its frames). Every
// test builds its inputs through HisFile; his_synth.h encodes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "his_synth.h"

namespace test_support {

// The fields of a frame's 64 header bytes, by their offset.
enum class HisField : std::uint8_t {
    mark = 0,  // "IM"
    comment_length = 2,
    width = 4,
    height = 6,
    pixel_type = 12,
    frame_count = 14,  // four bytes
};

// A value for HisField::mark that is not "IM": "XM".
inline constexpr long long HIS_NOT_MARK = 'X' | ('M' << 8);

struct HisFile {
    int width = 8;
    int height = 6;
    int type = 2;  // 2: 16-bit samples, 6: packed 12-bit
    int frames = 1;
    // Frame k's comment: comments[k], the last one for the frames beyond the list.
    std::vector<std::string> comments = {""};
    // The frame count every header announces; negative: `frames`.
    long long announced = -1;
    // The samples of frame k; unset: the generator's pattern for k (his_synth::pattern).
    std::function<std::vector<std::uint16_t>(std::uint32_t k)> samples;
    // The pixel bytes are filler, 0x5A each, instead of samples: for a header that claims a frame
    // far larger than the bytes a test puts behind it.
    bool filler = false;

    // The damage. A header field of one frame set to another value, its low 16 bits (all 32 of
    // the frame count), after the frames are encoded: later frames stay where they were.
    struct Change {
        int frame;
        HisField field;
        long long value;
    };
    std::vector<Change> changes;
    // The size of the file: shorter than its frames, it is cut there; longer, bytes of 0x5A follow
    // the frames. Negative: the frames, whole.
    long long size = -1;

    // The header of every frame, as encoded before any change.
    his_synth::Header header() const;
    const std::string& comment(int k) const;
    std::size_t pixel_bytes() const;
    // Where frame k starts (its header), where its comment starts and where its pixel bytes start,
    // and how many bytes it takes, in the file as encoded.
    std::size_t header_at(int k) const;
    std::size_t comment_at(int k) const { return header_at(k) + 64; }
    std::size_t pixels_at(int k) const { return comment_at(k) + comment(k).size(); }
    std::size_t frame_bytes(int k) const { return 64 + comment(k).size() + pixel_bytes(); }
    // The bytes of all frames, whole.
    std::size_t whole_size() const { return header_at(frames); }
    // The samples frame k holds, and those a reader delivers for them (an odd packed 12-bit count
    // keeps only the high 8 bits of the last sample).
    std::vector<std::uint16_t> frame_samples(std::uint32_t k) const;
    std::vector<std::uint16_t> delivered(std::uint32_t k) const;
    // The file's bytes, damage and all. Frames past a cut are not made, nor the rows of a frame
    // past it, so a header may claim any size.
    std::vector<std::uint8_t> bytes() const;
};

// `count` copies of a frame of `width` x `height` samples of `type`, each with `comment`, the
// pattern for k in frame k.
HisFile his_sequence(int width, int height, int type, int count, const std::string& comment = "");

// A frame for each comment, frame k holding comments[k] and the pattern for k.
HisFile his_sequence(int width, int height, int type, const std::vector<std::string>& comments);

}  // namespace test_support
