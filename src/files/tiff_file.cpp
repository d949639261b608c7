/*
 * Writes one TIFF file in pieces by feeding the TIFF encoder's output into a file that gets its
 * name only when it is published. TiffPieceWriter keeps the path, the file, the sink and the
 * encoder together in a State on the heap. begin creates the temporary file once the encoder
 * accepts the arguments, and write_rows feeds the encoder, whose bytes reach the file through
 * PublishedSink. finish or publish then ends the file. A failure at any step discards the file,
 * and write_tiff runs the whole sequence for an image held in memory.
 */
#include "tiff_file.h"

#include <new>
#include <string>
#include <vector>

#include "tiff_sink.h"

namespace frameburst {
namespace {

// A file being published, as the sink of an encoder.
class PublishedSink : public TiffSink {
  public:
    explicit PublishedSink(PublishedFile& file) : file_(file) {}
    // Repacks the encoder's buffers as OutputBuffers so the whole list goes to the file in one
    // write call. Returns false when the list cannot be stored or the write fails.
    bool append(TiffBuffer* buffers, std::size_t count) override {
        try {
            pieces_.resize(count);  // allocates only for more pieces than ever before
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            pieces_[i] = OutputBuffer{buffers[i].data, buffers[i].size};
        }
        return file_.write(pieces_.data(), count);
    }
    bool write_at(std::uint64_t offset, const void* data, std::size_t size) override {
        return file_.write_at(offset, data, size);
    }

  private:
    PublishedFile& file_;
    std::vector<OutputBuffer> pieces_;
};

}  // namespace

// Members are built in the order declared, so sink is built after the file it refers to and
// destroyed before it.
struct TiffPieceWriter::State {
    std::string path;
    PublishedFile file;
    PublishedSink sink{file};
    TiffEncoder encoder;
};

TiffPieceWriter::TiffPieceWriter() : state_(std::make_unique<State>()) {}

TiffPieceWriter::~TiffPieceWriter() = default;

void TiffPieceWriter::discard() noexcept {
    state_->encoder.stop();
    state_->file.discard();
}

Failure TiffPieceWriter::begin(const char* path, std::int32_t width, std::int32_t height,
                               std::int32_t bits_per_sample, const char* description,
                               const TiffCompression& compression) {
    State& s = *state_;
    // A reused writer first drops any file still held from an earlier begin.
    s.file.discard();
    // Arguments that cannot make a TIFF file, and buffers that cannot be had, are refused before
    // any file is created or replaced: the encoder writes nothing before the first rows.
    if (Failure refused = s.encoder.begin(s.sink, path, width, height, bits_per_sample, description,
                                          compression)) {
        return refused;
    }
    try {
        s.path.assign(path);
    } catch (const std::bad_alloc&) {
        s.encoder.stop();
        return failure(Fault::file_memory, path);
    }
    // On each failure after the encoder's begin, the encoder is stopped, so the writer holds no
    // half-started image.
    if (!s.file.create(s.path)) {
        s.encoder.stop();
        return failure(Fault::not_stored, path);
    }
    return {};
}

Failure TiffPieceWriter::write_rows(const std::uint16_t* const* rows, std::int32_t count) {
    Failure failed = state_->encoder.write_rows(rows, count);
    if (failed) {
        state_->file.discard();
    }
    return failed;
}

Failure TiffPieceWriter::finish(bool sync) {
    State& s = *state_;
    // An image that is missing rows is discarded rather than closed. s.path is still set, so the
    // failure can name it.
    if (!s.encoder.complete() || !s.file.finish(sync)) {
        discard();
        return failure(Fault::not_stored, s.path);
    }
    return {};
}

Failure TiffPieceWriter::publish(PublishMode mode, bool durable, bool& kept) {
    State& s = *state_;
    kept = false;
    if (!s.encoder.complete()) {
        discard();
        return failure(Fault::not_stored, s.path);
    }
    // The encoder is stopped before the rename. From here on, only the file's publish status
    // decides the result.
    s.encoder.stop();
    switch (s.file.publish(mode, durable)) {
        case PublishStatus::published:
            return {};
        case PublishStatus::kept:
            kept = true;
            return {};
        case PublishStatus::failed:
            break;
    }
    return failure(Fault::not_stored, s.path);
}

Failure TiffPieceWriter::publish() {
    bool kept = false;
    return publish(PublishMode::replace, false, kept);
}

Failure write_tiff(const char* path, std::int32_t width, std::int32_t height,
                   std::int32_t bits_per_sample, const std::uint16_t* const* rows,
                   const char* description) {
    TiffPieceWriter writer;
    // Each step runs only if the one before it succeeded, and the first failure is returned.
    Failure failed = writer.begin(path, width, height, bits_per_sample, description);
    if (!failed) {
        failed = writer.write_rows(rows, height);
    }
    if (!failed) {
        failed = writer.publish();
    }
    return failed;
}

}  // namespace frameburst
