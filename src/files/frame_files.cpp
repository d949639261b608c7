/*
 * Turns each frame of a run into a TIFF file of its own. make_frame_files yields a FrameFiles
 * output, and its make_writer gives every caller a new FileWriter built from the same settings. A
 * FileWriter takes one frame through begin, write_rows, finish and settle, passing each step to a
 * TiffPieceWriter, and the frame is published under its own name.
 */
#include "frame_files.h"

#include <cstdio>
#include <new>
#include <string>

#include "deflate.h"
#include "tiff_file.h"

namespace frameburst {

// Keeps only the low 32 bits and reads them as signed: 0xFFFFFFFF shows as -1, and 0x100000005
// shows as 5.
long as_signed32(std::uint64_t value) {
    return static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
}

// description must hold DESCRIPTION_BYTES. snprintf cuts a longer text to fit and always ends it
// with a NUL.
void frame_description(std::uint32_t frame_count, std::uint64_t k, char* description) {
    std::snprintf(description, DESCRIPTION_BYTES, "frameburst\t%ld\t/\t%ld", as_signed32(k),
                  as_signed32(frame_count));
}

namespace {

class FileWriter final : public FrameWriter {
  public:
    explicit FileWriter(const FrameFilesSettings& settings) : settings_(settings) {
        // Each writer owns its Deflater; a level of 0 leaves it null, and the null pointer goes
        // into every TiffCompression. A Deflater that is not usable is reported as a failed
        // allocation.
        if (settings.compress_level > 0) {
            deflater_ = std::make_unique<Deflater>(settings.compress_level);
            if (!deflater_->usable()) {
                throw std::bad_alloc();
            }
        }
    }
    Failure begin(const OutputFrame& f) override {
        name_ = f.name;
        char description[DESCRIPTION_BYTES];
        frame_description(f.count, f.k, description);
        return writer_.begin(name_.c_str(), settings_.width, settings_.height, 16, description,
                             TiffCompression{deflater_.get(), COMPRESSED_STRIP_BYTES});
    }
    Failure write_rows(const std::uint16_t* const* rows, std::uint64_t count) override {
        return writer_.write_rows(rows, static_cast<std::int32_t>(count));
    }
    Failure finish() override { return writer_.finish(settings_.sync); }
    Failure settle(const OutputFrame& f, bool& kept) override {
        return writer_.publish(f.mode, settings_.sync, kept);
    }
    void discard() noexcept override { writer_.discard(); }
    std::string_view file() const override { return name_; }
    std::uint64_t page() const override { return 0; }

  private:
    FrameFilesSettings settings_;
    std::unique_ptr<Deflater> deflater_;
    TiffPieceWriter writer_;
    std::string name_;
};

class FrameFiles final : public FrameOutput {
  public:
    explicit FrameFiles(const FrameFilesSettings& settings) : settings_(settings) {}
    std::unique_ptr<FrameWriter> make_writer(const WaitTurn&) override {
        return std::make_unique<FileWriter>(settings_);
    }
    // There is nothing to place or finish here, since each writer published its own file in
    // settle.
    Failure place(FrameWriter&, const OutputFrame&) override { return {}; }
    Failure finish() override { return {}; }
    bool paged() const override { return false; }

  private:
    FrameFilesSettings settings_;
};

}  // namespace

std::unique_ptr<FrameOutput> make_frame_files(const FrameFilesSettings& settings) {
    return std::make_unique<FrameFiles>(settings);
}

}  // namespace frameburst
