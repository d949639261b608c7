// libtiff_peer: the same conversion done with libtiff, to compare compressed output with: every
// frame of an HIS file becomes one 16-bit, one-sample, min-is-black TIFF file PREFIX0001.tif,
// PREFIX0002.tif, ... with the compression and predictor given.
//
//   libtiff_peer INPUT.his PREFIX deflate|lzw|none [--predictor 1|2] [--level N]
//                [--rows-per-strip N] [--scanlines]
//
// Strips have libtiff's default size (TIFFDefaultStripSize(tif, 0)) unless --rows-per-strip sets
// it; --level sets Deflate's level (TIFFTAG_ZIPQUALITY), which otherwise stays libtiff's default.
// Each strip is handed over whole (TIFFWriteEncodedStrip), which lets a libtiff built with
// libdeflate compress it with libdeflate; --scanlines writes row by row (TIFFWriteScanline)
// instead, which a libtiff compresses with zlib.
#include <tiffio.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "his_frames.h"

namespace {

void usage() {
    std::fputs(
        "usage: libtiff_peer INPUT.his PREFIX deflate|lzw|none [--predictor 1|2] [--level N]"
        " [--rows-per-strip N] [--scanlines]\n",
        stderr);
}

bool parse_number(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) {
        return false;
    }
    value = v;
    return true;
}

struct Settings {
    std::uint16_t compression = COMPRESSION_NONE;
    long predictor = 0;       // 0: not set
    long level = -2;          // -2: not set
    long rows_per_strip = 0;  // 0: libtiff's default
    bool scanlines = false;
};

// Writes one frame of `width` x `height` samples to `name`; false after an error, which libtiff
// has reported.
bool write_frame(const std::string& name, const std::uint16_t* samples, std::uint32_t width,
                 std::uint32_t height, const Settings& s) {
    TIFF* tif = TIFFOpen(name.c_str(), "w");
    if (tif == nullptr) {
        return false;
    }
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1 &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression) == 1;
    if (ok && s.predictor != 0) {
        ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, static_cast<int>(s.predictor)) == 1;
    }
    if (ok && s.level != -2) {
        ok = TIFFSetField(tif, TIFFTAG_ZIPQUALITY, static_cast<int>(s.level)) == 1;
    }
    const std::uint32_t rows = s.rows_per_strip > 0 ? static_cast<std::uint32_t>(s.rows_per_strip)
                                                    : TIFFDefaultStripSize(tif, 0);
    ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows) == 1;
    if (s.scanlines) {
        for (std::uint32_t y = 0; ok && y < height; ++y) {
            // libtiff takes a non-const buffer; with a predictor it works on a copy.
            ok = TIFFWriteScanline(
                     tif, const_cast<std::uint16_t*>(samples) + std::size_t{y} * width, y, 0) == 1;
        }
    } else {
        for (std::uint32_t y = 0, strip = 0; ok && y < height; y += rows, ++strip) {
            const std::uint32_t n = height - y < rows ? height - y : rows;
            ok = TIFFWriteEncodedStrip(tif, strip,
                                       const_cast<std::uint16_t*>(samples) + std::size_t{y} * width,
                                       static_cast<tmsize_t>(std::size_t{n} * width * 2)) >= 0;
        }
    }
    if (!ok) {
        TIFFClose(tif);
        return false;
    }
    // TIFFClose reports no failure; TIFFFlush does.
    ok = TIFFFlush(tif) == 1;
    TIFFClose(tif);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace frameburst;
    if (argc < 4) {
        usage();
        return 2;
    }
    Settings s;
    const std::string method = argv[3];
    if (method == "deflate") {
        s.compression = COMPRESSION_ADOBE_DEFLATE;
    } else if (method == "lzw") {
        s.compression = COMPRESSION_LZW;
    } else if (method != "none") {
        usage();
        return 2;
    }
    for (int i = 4; i < argc; ++i) {
        const std::string opt = argv[i];
        bool ok = true;
        if (opt == "--scanlines") {
            s.scanlines = true;
        } else if (i + 1 >= argc) {
            ok = false;
        } else if (opt == "--predictor") {
            ok = parse_number(argv[++i], 1, 2, s.predictor) && s.compression != COMPRESSION_NONE;
        } else if (opt == "--level") {
            ok = parse_number(argv[++i], 0, 12, s.level) &&
                 s.compression == COMPRESSION_ADOBE_DEFLATE;
        } else if (opt == "--rows-per-strip") {
            ok = parse_number(argv[++i], 1, 65535, s.rows_per_strip);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "libtiff_peer: bad option %s\n", opt.c_str());
            usage();
            return 2;
        }
    }

    HisInput input;
    if (!input.open(argv[1], false)) {
        std::fprintf(stderr, "libtiff_peer: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    unsigned long frame = 0;
    bool written = true;
    const Failure failed =
        his_frames::for_each_frame(input, argv[1], [&](const his_frames::Frame& f) {
            char digits[32];
            std::snprintf(digits, sizeof digits, "%04lu", ++frame);
            const std::string name = std::string(argv[2]) + digits + ".tif";
            written =
                write_frame(name, f.samples.data(), static_cast<std::uint32_t>(f.head.header.width),
                            static_cast<std::uint32_t>(f.head.header.height), s);
            if (!written) {
                std::fprintf(stderr, "libtiff_peer: cannot write %s\n", name.c_str());
            }
            return written;
        });
    if (failed) {
        print_failure(failed, stderr, stderr);
        return 1;
    }
    return written ? 0 : 1;
}
