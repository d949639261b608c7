/*
 * Adapts a Stack to the FrameOutput interface: StackPages makes one PageWriter per make_writer
 * call, each wrapping a StackPageWriter, and keeps a pointer to every one. Uncompressed pages get
 * their place in the stack through place() before begin(), which hands that place on. Compressed
 * pages are placed only at their turn, once their encoded size is known. finish() flushes every
 * writer's gathered bytes and then lets the stack complete and publish its parts.
 */
#include "stack_output.h"

#include <new>
#include <string>
#include <vector>

#include "deflate.h"
#include "tiff_writer.h"

namespace frameburst {
namespace {

class PageWriter final : public FrameWriter {
  public:
    PageWriter(Stack& stack, const WaitTurn& wait_turn, int compress_level, bool gather)
        : pages_(stack, gather), wait_turn_(wait_turn) {
        if (compress_level > 0) {
            deflater_ = std::make_unique<Deflater>(compress_level);
            // A Deflater that reports itself unusable surfaces as an allocation failure, so the
            // writer is never made.
            if (!deflater_->usable()) {
                throw std::bad_alloc();
            }
        }
    }
    // Uncompressed pages are placed at their claim; compressed ones at their turns, once their
    // size is known.
    Failure place(Stack& stack, const OutputFrame& f) {
        const StackSettings& s = stack.settings();
        // Each page is one strip of 16-bit samples, sized in 64 bits to avoid int32 overflow: 256
        // x 256 gives 2 * 65536 = 131072 bytes.
        const std::uint64_t bytes = std::uint64_t{2} * static_cast<std::uint64_t>(s.width) *
                                    static_cast<std::uint64_t>(s.height);
        Failure failed = stack.place(bytes, 1, f.comment.size(), place_);
        placed_ = !failed;
        return failed;
    }
    Failure begin(const OutputFrame& f) override {
        const std::uint64_t turn = f.turn;
        // The place is used by one begin() only; clearing it makes a later begin() without a fresh
        // place() pass null, so that page is placed at its turn.
        const bool placed = placed_;
        placed_ = false;
        return pages_.begin(placed ? &place_ : nullptr, f.comment.size(),
                            TiffCompression{deflater_.get(), COMPRESSED_STRIP_BYTES},
                            [this, turn] { return wait_turn_(turn); });
    }
    Failure write_rows(const std::uint16_t* const* rows, std::uint64_t count) override {
        return pages_.write_rows(rows, static_cast<std::int32_t>(count));
    }
    Failure finish() override { return {}; }  // the stack is synced as a whole
    Failure settle(const OutputFrame& f, bool& kept) override {
        kept = false;
        return pages_.settle(f.comment);
    }
    void discard() noexcept override { pages_.discard(); }
    bool flush() { return pages_.flush(); }
    std::string_view file() const override { return Stack::part_name(pages_.place()); }
    std::uint64_t page() const override { return pages_.place().page; }

  private:
    StackPageWriter pages_;
    WaitTurn wait_turn_;
    std::unique_ptr<Deflater> deflater_;
    StackPlace place_;
    bool placed_ = false;
};

class StackPages final : public FrameOutput {
  public:
    StackPages(StackSettings settings, int compress_level, bool gather)
        : stack_(std::move(settings)), compress_level_(compress_level), gather_(gather) {}
    std::unique_ptr<FrameWriter> make_writer(const WaitTurn& wait_turn) override {
        auto writer = std::make_unique<PageWriter>(stack_, wait_turn, compress_level_,
                                                   gather_ && compress_level_ == 0);
        writers_.push_back(writer.get());
        return writer;
    }
    Failure place(FrameWriter& writer, const OutputFrame& f) override {
        if (compress_level_ > 0) {
            return {};  // at its turn, once its size is known
        }
        return static_cast<PageWriter&>(writer).place(stack_, f);
    }
    Failure finish() override {
        // The pages the workers gathered go to the file before the parts are completed; a write
        // that fails breaks the stack.
        for (PageWriter* w : writers_) {
            // The result is ignored because a failed write breaks the stack, and stack_.finish()
            // then reports it.
            w->flush();
        }
        return stack_.finish();
    }
    bool paged() const override { return true; }

  private:
    Stack stack_;
    int compress_level_;
    bool gather_;
    std::vector<PageWriter*> writers_;  // the workers', which outlive the run
};

}  // namespace

std::unique_ptr<FrameOutput> make_stack_pages(StackSettings settings, int compress_level,
                                              bool gather) {
    // Uncompressed pixels start on their own memory page (STACK_PIXELS_AT); 0 lets compressed
    // pages start right after the header.
    settings.pixels_at = compress_level > 0 ? 0 : STACK_PIXELS_AT;
    return std::make_unique<StackPages>(std::move(settings), compress_level, gather);
}

}  // namespace frameburst
