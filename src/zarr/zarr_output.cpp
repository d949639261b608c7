/*
 * Writes each converted frame as one plane of a Zarr store's array. ZarrPlanes hands every frame
 * its own PlaneWriter over one shared ZarrStore. Each writer maps the frame to its plane t,
 * streams its rows through its own ZarrFiller, settles the store up to t, and writes completed
 * bands after its turn. ZarrPlanes::finish then lets the store complete and commit.
 */
#include "zarr_output.h"

#include <string_view>
#include <utility>

namespace frameburst {
namespace {

class PlaneWriter final : public FrameWriter {
  public:
    explicit PlaneWriter(ZarrStore& store) : store_(store), filler_(store) {}
    Failure begin(const OutputFrame& f) override {
        if (Failure failed = store_.deferred()) {
            return failed;
        }
        const ZarrConversion& c = store_.settings().conversion;
        // Frame k counts from 0 and first counts from 1: with first 3 and every 2, frame 6 gives
        // (6 + 1 - 3) / 2 = 2.
        t_ = (f.k + 1 - c.first) / c.every;
        filler_.begin(t_);
        return {};
    }
    Failure write_rows(const std::uint16_t* const* rows, std::uint64_t count) override {
        return filler_.write_rows(rows, count);
    }
    Failure finish() override { return {}; }
    Failure settle(const OutputFrame&, bool& kept) override {
        kept = false;
        store_.settle(t_);
        return {};
    }
    void discard() noexcept override {}  // rows of a frame that does not stand are zeroed
    // Failures here cannot be returned, so the store keeps the first one and the next begin
    // reports it.
    void after_turn() noexcept override { store_.write_ready(filler_); }
    std::string_view file() const override { return store_.settings().given; }
    std::uint64_t page() const override { return t_ + 1; }

  private:
    ZarrStore& store_;
    ZarrFiller filler_;
    std::uint64_t t_ = 0;
};

class ZarrPlanes final : public FrameOutput {
  public:
    explicit ZarrPlanes(std::unique_ptr<ZarrStore> store) : store_(std::move(store)) {}
    std::unique_ptr<FrameWriter> make_writer(const WaitTurn&) override {
        return std::make_unique<PlaneWriter>(*store_);
    }
    Failure place(FrameWriter&, const OutputFrame&) override { return {}; }
    Failure finish() override {
        bool committed = false;
        return store_->finish(committed);
    }
    bool paged() const override { return true; }

  private:
    std::unique_ptr<ZarrStore> store_;
};

}  // namespace

std::unique_ptr<FrameOutput> make_zarr_planes(std::unique_ptr<ZarrStore> store) {
    return std::make_unique<ZarrPlanes>(std::move(store));
}

}  // namespace frameburst
