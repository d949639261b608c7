// Every frame of an HIS input as one array of samples, read by the program's own reader as a
// conversion reads it on one thread: the first header and comment (HisInput::read_first), the
// refusal of a first frame that cannot be converted, then frame after frame its header and comment
// (HisFrameStream::next_frame), its pixel bytes (claim_pixels) and each of its pieces (read_piece,
// PieceBuffers::decode). For the tests, the fuzz checks and the benchmark tools, which want whole
// frames; the program itself hands each piece on to the output as it is decoded.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "his_frame_stream.h"
#include "his_reader.h"
#include "input_file.h"

namespace his_frames {

// A frame as the reader delivers it.
struct Frame {
    frameburst::HisFrameHead head;       // where it lies, its header bytes, header and comment
    std::vector<std::uint16_t> samples;  // width * height, row after row
};

// Reads the frames of `input`, opened and not read from yet, whose name is `name`, and hands each
// to `on_frame(const Frame&)` once all its pieces are read; `on_frame` returns false to stop.
// Returns the failure that ended the frames, as a conversion would report it: none at the end of
// the input, or when `on_frame` stopped. A frame's array grows only as its pixel bytes arrive, so
// a header that announces a huge frame costs no more memory than the bytes that are there; memory
// that runs out is frame_memory.
template <class OnFrame>
frameburst::Failure for_each_frame(frameburst::HisInput& input, const std::string& name,
                                   OnFrame&& on_frame) {
    using namespace frameburst;
    try {
        HIS_Header first;
        if (Failure f = input.read_first(first)) {
            return f;
        }
        if (Failure f = his_first_frame_refusal(first, name)) {
            return f;
        }
        HisFrameStream frames;
        if (!frames.start(input, std::move(first))) {
            return his_read_error(errno);
        }
        const HisFrameShape& shape = frames.shape();
        const HisInputAt at(frames.file());
        PieceBuffers buffers;
        buffers.make(shape, frames.rows_per_piece());
        Frame frame;
        for (;;) {
            bool end = false;
            if (Failure failed = frames.next_frame(frame.head, end)) {
                return failed;
            }
            if (end) {
                return {};
            }
            HisPixels pixels;
            if (Failure failed = frames.claim_pixels(pixels, buffers)) {
                return failed;
            }
            frame.samples.clear();
            for (std::uint64_t row = 0; row < static_cast<std::uint64_t>(shape.height);) {
                const FramePiece p = frame_piece(shape, frames.rows_per_piece(), row);
                row += p.rows;
                const std::uint8_t* bytes = nullptr;
                if (Failure failed = frames.read_piece(pixels, at, p, buffers, bytes)) {
                    return failed;
                }
                buffers.decode(shape, p, bytes);
                // The rows as the output takes them.
                const auto width = static_cast<std::size_t>(shape.width);
                for (std::size_t r = 0; r < p.rows; ++r) {
                    frame.samples.insert(frame.samples.end(), buffers.rows[r],
                                         buffers.rows[r] + width);
                }
            }
            if (!on_frame(std::as_const(frame))) {
                return {};
            }
        }
    } catch (const std::bad_alloc&) {
        return failure(Fault::frame_memory);
    }
}

// Reads every frame of `input` into `frames`, as for_each_frame; returns the failure that ended
// them.
inline frameburst::Failure read_all(frameburst::HisInput& input, const std::string& name,
                                    std::vector<Frame>& frames) {
    return for_each_frame(input, name, [&frames](const Frame& f) {
        frames.push_back(f);
        return true;
    });
}

}  // namespace his_frames
