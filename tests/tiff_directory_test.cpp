// The directory builder: pages whose directories chain one to the next make one file of several
// pages that libtiff reads page by page, each with its own size, strips and description; arrays
// of values lie in their entries whenever they fit, in classic TIFF and BigTIFF alike.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"
#include "tiff_directory.h"

namespace {

using frameburst::TiffPage;
using test_support::TempDir;

// Pixel data of page p: width x height 16-bit samples, sample i of value p * 1000 + i.
std::vector<std::uint8_t> page_pixels(int p, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < width * height; ++i) {
        frameburst::tiff_put16(bytes, static_cast<std::uint32_t>(p * 1000) + i);
    }
    return bytes;
}

TEST(TiffDirectory, ChainedPagesReadOneByOne) {
    struct Shape {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t rows_per_strip;
        const char* description;  // null: none
    };
    // One strip, several strips with a short last one, an inline and an outside description.
    const Shape shapes[] = {{5, 3, 3, nullptr}, {7, 5, 2, "abc"}, {4, 4, 1, "page three"}};
    std::vector<std::uint8_t> file;
    frameburst::tiff_append_header(frameburst::TiffForm::classic, 0,
                                   file);  // the first directory's offset follows
    std::vector<std::uint32_t> first_directory_at;
    std::uint64_t previous_next_field = 4;  // where the offset of the next directory goes
    for (int p = 0; p < 3; ++p) {
        const Shape& s = shapes[p];
        std::uint32_t description_offset = 0;
        if (s.description != nullptr && std::string(s.description).size() + 1 > 4) {
            description_offset = static_cast<std::uint32_t>(file.size());
            file.insert(file.end(), s.description,
                        s.description + std::string(s.description).size() + 1);
        }
        // Strips, each padded to an even size.
        const std::vector<std::uint8_t> pixels = page_pixels(p, s.width, s.height);
        std::vector<std::uint64_t> offsets;
        std::vector<std::uint32_t> counts;
        for (std::uint32_t row = 0; row < s.height; row += s.rows_per_strip) {
            const std::uint32_t rows = std::min(s.rows_per_strip, s.height - row);
            offsets.push_back(static_cast<std::uint32_t>(file.size()));
            counts.push_back(rows * s.width * 2);
            file.insert(file.end(), pixels.begin() + row * s.width * 2,
                        pixels.begin() + (row + rows) * s.width * 2);
        }
        if (file.size() % 2 != 0) {
            file.push_back(0);
        }
        TiffPage page;
        page.width = s.width;
        page.height = s.height;
        page.rows_per_strip = s.rows_per_strip;
        page.strip_offsets = offsets.data();
        page.strip_counts = counts.data();
        page.strip_count = static_cast<std::uint32_t>(offsets.size());
        page.has_description = s.description != nullptr;
        page.description = s.description != nullptr ? s.description : "";
        page.description_offset = description_offset;
        const std::uint64_t at = file.size();
        std::vector<std::uint8_t> directory;
        const std::uint64_t ifd = frameburst::tiff_append_directory(page, at, 0, directory);
        EXPECT_EQ(directory.size(), frameburst::tiff_directory_bytes(page));
        file.insert(file.end(), directory.begin(), directory.end());
        // The previous directory (or the header) points here.
        for (int b = 0; b < 4; ++b) {
            file[previous_next_field + static_cast<std::size_t>(b)] =
                static_cast<std::uint8_t>(ifd >> (8 * b));
        }
        previous_next_field = file.size() - 4;
    }

    TempDir dir;
    const std::string path = dir.file("pages.tif");
    test_support::write_file(path, file);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 3);
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        ASSERT_EQ(TIFFSetDirectory(tif, static_cast<tdir_t>(p)), 1);
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        EXPECT_EQ(width, shapes[p].width);
        EXPECT_EQ(height, shapes[p].height);
        char* text = nullptr;
        const bool described = TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1;
        EXPECT_EQ(described, shapes[p].description != nullptr);
        if (described) {
            EXPECT_EQ(std::string(text), shapes[p].description);
        }
        std::vector<std::uint8_t> read(static_cast<std::size_t>(width) * height * 2);
        for (std::uint32_t row = 0; row < height; ++row) {
            ASSERT_EQ(TIFFReadScanline(tif, read.data() + row * width * 2, row, 0), 1);
        }
        EXPECT_EQ(read, page_pixels(p, width, height));
    }
    TIFFClose(tif);
}

// `bytes` as one zlib-wrapped Deflate stream, made by zlib itself.
std::vector<std::uint8_t> zlib_deflate(const std::vector<std::uint8_t>& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<std::uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 6),
              Z_OK);
    out.resize(size);
    return out;
}

// A page's strip offsets and byte counts lie in their entries when they fit there (4 bytes in
// classic TIFF, 8 in BigTIFF: one offset, or one count, or two counts in BigTIFF) and in tables
// just before the directory otherwise; libtiff reads every sample back without a word, raw or
// Deflate, for every strip count up to the first that needs both tables in both forms.
TEST(TiffDirectory, EveryStripCountReadsBack) {
    const std::uint32_t width = 5;
    const std::uint32_t rows_per_strip = 2;
    for (const frameburst::TiffForm form :
         {frameburst::TiffForm::classic, frameburst::TiffForm::big}) {
        const bool big = form == frameburst::TiffForm::big;
        for (const std::uint16_t compression : {std::uint16_t{1}, std::uint16_t{8}}) {
            for (std::uint32_t strips = 1; strips <= 4; ++strips) {
                SCOPED_TRACE(std::string(big ? "BigTIFF" : "classic") + ", compression " +
                             std::to_string(compression) + ", " + std::to_string(strips) +
                             " strips");
                const std::uint32_t height = rows_per_strip * strips - 1;  // the last strip short
                const std::vector<std::uint8_t> pixels =
                    page_pixels(static_cast<int>(strips), width, height);
                std::vector<std::uint8_t> file;
                frameburst::tiff_append_header(form, 0, file);
                std::vector<std::uint64_t> offsets;
                std::vector<std::uint32_t> counts;
                for (std::uint32_t row = 0; row < height; row += rows_per_strip) {
                    const std::uint32_t rows = std::min(rows_per_strip, height - row);
                    std::vector<std::uint8_t> strip(pixels.begin() + row * width * 2,
                                                    pixels.begin() + (row + rows) * width * 2);
                    if (compression == 8) {
                        strip = zlib_deflate(strip);
                    }
                    offsets.push_back(file.size());
                    counts.push_back(static_cast<std::uint32_t>(strip.size()));
                    file.insert(file.end(), strip.begin(), strip.end());
                    if (file.size() % 2 != 0) {
                        file.push_back(0);
                    }
                }
                TiffPage page;
                page.form = form;
                page.width = width;
                page.height = height;
                page.compression = compression;
                page.rows_per_strip = rows_per_strip;
                page.strip_offsets = offsets.data();
                page.strip_counts = counts.data();
                page.strip_count = strips;
                const std::uint64_t at = file.size();
                std::vector<std::uint8_t> directory;
                const std::uint64_t ifd = frameburst::tiff_append_directory(page, at, 0, directory);
                EXPECT_EQ(directory.size(), frameburst::tiff_directory_bytes(page));
                EXPECT_EQ(ifd, at + frameburst::tiff_strip_tables_bytes(form, strips));
                file.insert(file.end(), directory.begin(), directory.end());
                const std::uint64_t field = frameburst::tiff_first_directory_field(form);
                for (std::uint64_t b = 0; b < (big ? 8 : 4); ++b) {
                    file[static_cast<std::size_t>(field + b)] =
                        static_cast<std::uint8_t>(ifd >> (8 * b));
                }

                TempDir dir;
                const std::string path = dir.file("page.tif");
                test_support::write_file(path, file);
                const test_support::TiffImage image = test_support::read_tiff(path);
                ASSERT_TRUE(image.opened);
                EXPECT_EQ(image.messages, std::vector<std::string>{});
                EXPECT_EQ(image.compression, compression);
                EXPECT_EQ(image.strip_count, strips);
                std::vector<std::uint16_t> want;
                for (std::size_t i = 0; i < pixels.size(); i += 2) {
                    want.push_back(static_cast<std::uint16_t>(pixels[i] | pixels[i + 1] << 8));
                }
                EXPECT_EQ(image.samples, want);
                EXPECT_LE(directory.size(), frameburst::tiff_directory_bound(form, strips));

                // The same page's directory twice, the first chained to the second right after
                // it: past the second's strip tables.
                std::vector<std::uint8_t> twice = file;
                twice.resize(static_cast<std::size_t>(at));
                frameburst::tiff_append_directory(page, at, strips, twice);
                frameburst::tiff_append_directory(page, twice.size(), 0, twice);
                test_support::write_file(path, twice);
                TIFF* tif = TIFFOpen(path.c_str(), "r");
                ASSERT_NE(tif, nullptr);
                EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
                ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
                EXPECT_EQ(TIFFNumberOfStrips(tif), strips);
                for (std::uint32_t i = 0; i < strips; ++i) {
                    EXPECT_EQ(TIFFGetStrileOffset(tif, i), offsets[i]);
                    EXPECT_EQ(TIFFGetStrileByteCount(tif, i), counts[i]);
                }
                TIFFClose(tif);
            }
        }
    }
}

}  // namespace
