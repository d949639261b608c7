// Where the frame loop's converted frames go: each frame a TIFF file of its own, each a page of
// one stack, or each a plane of a Zarr store's array. The loop, for every frame it converts:
//
//   place()                          under the input lock, in frame order, as the frame is claimed
//   begin(), write_rows(), finish()  on the worker, overlapping other workers' frames
//   settle()                         at the frame's turn, in frame order: the frame now stands (its
//                                    file published, or its page added to the stack)
//   discard()                        instead, for a frame that will not be settled
//
// and, once every worker is done, finish() of the output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crew.h"
#include "publish.h"
#include "stack.h"
#include "tiff_writer.h"
#include "zarr_store.h"

namespace frameburst {

// One converted frame, as the loop claims it.
struct OutputFrame {
    std::uint64_t k = 0;  // from 0
    std::uint64_t turn = 0;
    std::string_view name;                    // a frame's own file: its name
    PublishMode mode = PublishMode::replace;  // and how it is published
    std::uint64_t comment_bytes = 0;
    bool placed = false;  // a stack page placed at its claim, at `place`
    StackPlace place;
};

// A worker's way into the output, for one frame after another.
class FrameWriter {
  public:
    virtual ~FrameWriter() = default;
    // Starts frame f of `width` x `height` samples; `description` for a file of its own.
    virtual TiffResult begin(const OutputFrame& f, std::int32_t width, std::int32_t height,
                             const char* description, const TiffCompression& compression) = 0;
    virtual TiffResult write_rows(const std::uint16_t* const* rows, std::int32_t count) = 0;
    // Ends the frame's bytes before its turn; with `sync`, on stable storage.
    virtual TiffResult finish(bool sync) = 0;
    // At the frame's turn: the frame stands (`kept` when --no-clobber kept what stood).
    virtual TiffResult settle(const OutputFrame& f, std::string_view comment, bool sync) = 0;
    virtual void discard() noexcept = 0;
    // Where the settled frame stands: the file, and its page there (0 for a file of its own).
    virtual std::string_view file() const = 0;
    virtual std::uint64_t page() const = 0;
};

class FrameOutput {
  public:
    virtual ~FrameOutput() = default;
    // A writer for a worker; `turns` are the crew's.
    virtual std::unique_ptr<FrameWriter> make_writer(Turns& turns) = 0;
    // Readies frame f in frame order, under the input lock; false, with the failure, when the
    // output cannot take it.
    virtual bool place(OutputFrame& f, Failure& failure) = 0;
    // Once every frame is settled or discarded: completes the output; false, with the failure
    // (none when it was reported as it happened), when it cannot be stored.
    virtual bool finish(Failure& failure) = 0;
    // Whether a frame's place (its file and page) is known only once it stands.
    virtual bool paged() const { return true; }
};

// Every frame a TIFF file of its own, published at its turn.
std::unique_ptr<FrameOutput> make_frame_files();

// Every frame a page of `stack`; `compressed` pages are placed at their turns. With `gather`, for
// one worker alone, uncompressed pages are gathered into large writes.
std::unique_ptr<FrameOutput> make_stack_pages(Stack& stack, bool compressed, bool gather);

// Every frame a plane of the array of `store`: frame k (from 0) is its plane (k + 1 - first) /
// every along t.
std::unique_ptr<FrameOutput> make_zarr_planes(ZarrStore& store, std::uint64_t first,
                                              std::uint64_t every);

}  // namespace frameburst
