// One grayscale image as a TIFF file of its own, published under its name once it is complete
// (publish.h): the encoder (tiff_writer.h) with a file being published as its sink. Every call
// that can fail returns its failure, empty for success.
#pragma once

#include <cstdint>
#include <memory>

#include "failure.h"
#include "publish.h"
#include "tiff_writer.h"

namespace frameburst {

// Stores `height` rows of `width` 16-bit cells (rows[0] first) as the TIFF file `path` with
// `bits_per_sample` bits per sample (1 to 32; each cell gives its low bits) and the optional
// NUL-terminated `description`. A width or height below 1, bits outside 1..32 or an image too
// large for TIFF's 32-bit offsets are refused before any file is touched. The file appears under
// `path` only once it is complete (it is published, see publish.h); on any failure nothing is left
// and an existing file of that name stays as it was. Returns the failure, empty for success.
[[nodiscard]] Failure write_tiff(const char* path, std::int32_t width, std::int32_t height,
                                 std::int32_t bits_per_sample, const std::uint16_t* const* rows,
                                 const char* description);

// One TIFF file written in pieces: an encoder whose sink is a file being published. begin()
// checks the arguments and creates the file (see publish.h), write_rows() hands over the rows in as
// many calls as the caller likes (each call's rows may be reused once it returns), and publish()
// gives the complete file its name. Until then nothing stands under the name but what stood there;
// a writer destroyed or discarded before publishing removes its file. A writer can be used for one
// file after another.
class TiffPieceWriter {
  public:
    TiffPieceWriter();
    ~TiffPieceWriter();
    TiffPieceWriter(const TiffPieceWriter&) = delete;
    TiffPieceWriter& operator=(const TiffPieceWriter&) = delete;

    // Starts the file `path`, as TiffEncoder::begin starts an image; arguments write_tiff refuses
    // are refused here, before any file is touched.
    [[nodiscard]] Failure begin(const char* path, std::int32_t width, std::int32_t height,
                                std::int32_t bits_per_sample, const char* description,
                                const TiffCompression& compression = {});

    // Writes the next `count` rows (rows[0] first); with the last row of the image the file is
    // complete. After a failure the file is gone and the writer refuses further rows.
    [[nodiscard]] Failure write_rows(const std::uint16_t* const* rows, std::int32_t count);

    // Closes the complete file; with `sync` its data is on stable storage first. publish() does
    // it when it has not been done. On failure the temporary file is removed.
    [[nodiscard]] Failure finish(bool sync);

    // Renames the complete file to its name; on failure the temporary file is removed. With
    // PublishMode::keep_existing a file that stands under the name by then stays, the new one is
    // removed, and `kept` says so (it is false otherwise). `durable` as for
    // PublishedFile::publish.
    [[nodiscard]] Failure publish(PublishMode mode, bool durable, bool& kept);
    // As publish(PublishMode::replace, false, kept): whatever stands under the name is replaced.
    [[nodiscard]] Failure publish();

    // Removes the temporary file, if there is one, and forgets the file.
    void discard() noexcept;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace frameburst
