// Where the frame loop's converted frames go: one interface for every kind of output (a TIFF file
// per frame, the pages of one stack, the planes of a Zarr store's array), which knows frames and
// failures, not a file format. For every frame it converts, the loop calls:
//
//   place()                          under the input lock, in frame order, as the frame is claimed
//   begin(), write_rows(), finish()  on the worker, overlapping other workers' frames
//   settle()                         at the frame's turn, in frame order: the frame now stands (its
//                                    file published, its page added to the stack, its plane
//                                    counted in the store)
//   after_turn()                     once the next frame's turn has come
//   discard()                        instead, for a frame that will not be settled
//
// and, once every worker is done, finish() of the output. Every call reports a failure to store
// as a Failure, empty for success.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "failure.h"
#include "publish.h"

namespace frameburst {

// One converted frame, as the loop claims it.
struct OutputFrame {
    std::uint64_t k = 0;  // from 0, in the input
    std::uint64_t turn = 0;
    std::uint32_t count = 0;                  // the frames the input announces
    std::string_view name;                    // a frame's own file: its name
    PublishMode mode = PublishMode::replace;  // and how it is published
    std::string_view comment;                 // the frame's comment, until it is settled
};

// A worker's way into the output, for one frame after another, each of the rows and columns the
// output was made for.
class FrameWriter {
  public:
    virtual ~FrameWriter() = default;
    [[nodiscard]] virtual Failure begin(const OutputFrame& f) = 0;
    [[nodiscard]] virtual Failure write_rows(const std::uint16_t* const* rows,
                                             std::uint64_t count) = 0;
    // Ends the frame's bytes before its turn (on stable storage, when the output was asked to).
    [[nodiscard]] virtual Failure finish() = 0;
    // At the frame's turn: the frame stands, or `kept`: --no-clobber kept what stood.
    [[nodiscard]] virtual Failure settle(const OutputFrame& f, bool& kept) = 0;
    virtual void discard() noexcept = 0;
    // After the frame's turn has passed to the next frame: work the output can do while the
    // other workers go on (a store writes the chunks the frame completed). A failure here is the
    // output's to keep: it ends the run when this or another writer begins its next frame, or at
    // the output's finish().
    virtual void after_turn() noexcept {}
    // Where the settled frame stands: the file, and its place there (0 for a file of its own).
    virtual std::string_view file() const = 0;
    virtual std::uint64_t page() const = 0;
};

// Waits for turn t of the loop; false when the run stopped first.
using WaitTurn = std::function<bool(std::uint64_t turn)>;

class FrameOutput {
  public:
    virtual ~FrameOutput() = default;
    // A writer for a worker.
    virtual std::unique_ptr<FrameWriter> make_writer(const WaitTurn& wait_turn) = 0;
    // Readies frame f for `writer`, in frame order, under the input lock.
    [[nodiscard]] virtual Failure place(FrameWriter& writer, const OutputFrame& f) = 0;
    // Once every frame is settled or discarded: completes the output.
    [[nodiscard]] virtual Failure finish() = 0;
    // Whether a frame's place (its file and page) is known only once it stands.
    virtual bool paged() const = 0;
};

}  // namespace frameburst
