/*
 * Builds the three outputs the frame loop can write into: one TIFF file per frame, one page per
 * frame of a shared stack, or one plane per frame of a Zarr array. Each output gives every worker
 * its own FrameWriter through make_writer. That writer carries one frame at a time through begin,
 * write_rows and finish, then settles it at its turn or discards it. The stack or store is shared
 * by reference among an output's writers. Each writer keeps only its current frame's state: the
 * file name, stack place or plane index.
 */
#include "frame_output.h"

#include <string>

namespace frameburst {
namespace {

class FileWriter final : public FrameWriter {
  public:
    TiffResult begin(const OutputFrame& f, std::int32_t width, std::int32_t height,
                     const char* description, const TiffCompression& compression) override {
        // f.name is a string_view that need not end in a null; the copy gives begin a terminated
        // name and keeps file() valid once f is gone.
        name_ = f.name;
        return writer_.begin(name_.c_str(), width, height, 16, description, compression);
    }
    TiffResult write_rows(const std::uint16_t* const* rows, std::int32_t count) override {
        return writer_.write_rows(rows, count);
    }
    TiffResult finish(bool sync) override { return writer_.finish(sync); }
    TiffResult settle(const OutputFrame& f, std::string_view, bool sync) override {
        // Publishing at the turn is what makes the file stand; with PublishMode::keep_existing
        // from plan_frame, it is published only if the name is still free.
        return writer_.publish(f.mode, sync);
    }
    void discard() noexcept override { writer_.discard(); }
    std::string_view file() const override { return name_; }
    std::uint64_t page() const override { return 0; }

  private:
    TiffPieceWriter writer_;
    std::string name_;
};

class FrameFiles final : public FrameOutput {
  public:
    std::unique_ptr<FrameWriter> make_writer(Turns&) override {
        return std::make_unique<FileWriter>();
    }
    bool place(OutputFrame&, Failure&) override { return true; }
    bool finish(Failure&) override { return true; }
    // A frame's file is known from its claim, so the loop need not wait for it to stand to learn
    // where it went.
    bool paged() const override { return false; }
};

class PageWriter final : public FrameWriter {
  public:
    PageWriter(Stack& stack, Turns& turns, bool gather) : pages_(stack, gather), turns_(turns) {}
    TiffResult begin(const OutputFrame& f, std::int32_t, std::int32_t, const char*,
                     const TiffCompression& compression) override {
        const std::uint64_t turn = f.turn;
        // A page placed at its claim (uncompressed) passes its place; a compressed one passes
        // none, and the callback, holding a copy of the turn rather than a reference into f, lets
        // the page writer wait for this frame's turn.
        return pages_.begin(f.placed ? &f.place : nullptr, f.comment_bytes, compression,
                            [this, turn] { return turns_.wait(turn); });
    }
    TiffResult write_rows(const std::uint16_t* const* rows, std::int32_t count) override {
        return pages_.write_rows(rows, count);
    }
    TiffResult finish(bool) override { return {}; }  // the stack is synced as a whole
    TiffResult settle(const OutputFrame&, std::string_view comment, bool) override {
        return pages_.settle(comment);
    }
    void discard() noexcept override { pages_.discard(); }
    bool flush() { return pages_.flush(); }
    std::string_view file() const override { return Stack::part_name(pages_.place()); }
    std::uint64_t page() const override { return pages_.place().page; }

  private:
    StackPageWriter pages_;
    Turns& turns_;
};

class StackPages final : public FrameOutput {
  public:
    StackPages(Stack& stack, bool compressed, bool gather)
        : stack_(stack), compressed_(compressed), gather_(gather) {}
    std::unique_ptr<FrameWriter> make_writer(Turns& turns) override {
        // Gathering into large writes is used only for uncompressed pages, whose places are fixed
        // at claim.
        auto writer = std::make_unique<PageWriter>(stack_, turns, gather_ && !compressed_);
        writers_.push_back(writer.get());
        return writer;
    }
    bool place(OutputFrame& f, Failure& failed) override {
        if (compressed_) {
            return true;  // at its turn, once its size is known
        }
        const StackSettings& s = stack_.settings();
        // Pages hold 16-bit samples, two bytes each: a 2048 x 2048 frame takes 2 * 2048 * 2048 =
        // 8,388,608 bytes; widening to 64 bits before multiplying keeps large frames from
        // overflowing.
        const std::uint64_t bytes = std::uint64_t{2} * static_cast<std::uint64_t>(s.width) *
                                    static_cast<std::uint64_t>(s.height);
        // Called in claim order under the input lock, so pages are placed in frame order; on
        // failure placed stays false and failed says why.
        f.placed = stack_.place(bytes, 1, f.comment_bytes, f.place, failed);
        return f.placed;
    }
    bool finish(Failure& failed) override {
        // The pages the workers gathered go to the file before the parts are completed; a write
        // that fails breaks the stack.
        for (PageWriter* w : writers_) {
            w->flush();
        }
        return stack_.finish(failed);
    }

  private:
    Stack& stack_;
    bool compressed_;
    bool gather_;
    std::vector<PageWriter*> writers_;  // the workers', which outlive the run
};

class PlaneWriter final : public FrameWriter {
  public:
    PlaneWriter(ZarrStore& store, std::uint64_t first, std::uint64_t every)
        : store_(store), filler_(store), first_(first), every_(every) {}
    TiffResult begin(const OutputFrame& f, std::int32_t, std::int32_t, const char*,
                     const TiffCompression&) override {
        // With first counted from 1 like k + 1, this is the distance from the first selected frame
        // in steps of every: with first 3 and every 2, frame k = 4 goes to plane (5 - 3) / 2 = 1.
        t_ = (f.k + 1 - first_) / every_;
        filler_.begin(t_);
        return {};
    }
    TiffResult write_rows(const std::uint16_t* const* rows, std::int32_t count) override {
        return TiffResult{filler_.write_rows(rows, static_cast<std::uint64_t>(count))};
    }
    TiffResult finish(bool) override { return {}; }
    TiffResult settle(const OutputFrame&, std::string_view, bool) override {
        store_.settle(t_);
        return {};
    }
    void discard() noexcept override {}  // rows of a frame that does not stand are zeroed
    std::string_view file() const override { return store_.settings().given; }
    // t_ counts from 0 and the reported page from 1, so plane 1 is reported as page 2.
    std::uint64_t page() const override { return t_ + 1; }

  private:
    ZarrStore& store_;
    ZarrFiller filler_;
    std::uint64_t first_;
    std::uint64_t every_;
    std::uint64_t t_ = 0;
};

class ZarrPlanes final : public FrameOutput {
  public:
    ZarrPlanes(ZarrStore& store, std::uint64_t first, std::uint64_t every)
        : store_(store), first_(first), every_(every) {}
    std::unique_ptr<FrameWriter> make_writer(Turns&) override {
        return std::make_unique<PlaneWriter>(store_, first_, every_);
    }
    bool place(OutputFrame&, Failure&) override { return true; }
    bool finish(Failure& failed) override {
        bool committed = false;
        // The store's failure becomes the output's; an empty one makes finish return true.
        failed = store_.finish(committed);
        return !failed;
    }

  private:
    ZarrStore& store_;
    std::uint64_t first_;
    std::uint64_t every_;
};

}  // namespace

std::unique_ptr<FrameOutput> make_zarr_planes(ZarrStore& store, std::uint64_t first,
                                              std::uint64_t every) {
    return std::make_unique<ZarrPlanes>(store, first, every);
}

std::unique_ptr<FrameOutput> make_frame_files() {
    return std::make_unique<FrameFiles>();
}

std::unique_ptr<FrameOutput> make_stack_pages(Stack& stack, bool compressed, bool gather) {
    return std::make_unique<StackPages>(stack, compressed, gather);
}

}  // namespace frameburst
