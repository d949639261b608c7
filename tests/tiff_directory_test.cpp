// The directory builder: pages whose directories chain one to the next make one file of several
// pages that libtiff reads page by page, each with its own size, strips and description.
#include <gtest/gtest.h>
#include <tiffio.h>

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

}  // namespace
