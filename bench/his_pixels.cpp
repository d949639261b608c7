// his_pixels: writes the 16-bit little-endian samples of every frame of an HIS file, frame after
// frame, with nothing between them: exactly the pixel bytes that the converter stores in its TIFF
// files. The benchmark cuts this file into one piece per frame as the cost floor to compare with.
//
//   his_pixels INPUT.his OUTPUT
#include <cstdio>
#include <memory>
#include <vector>

#include "his_frames.h"

int main(int argc, char** argv) {
    using namespace frameburst;
    if (argc != 3) {
        std::fputs("usage: his_pixels INPUT.his OUTPUT\n", stderr);
        return 2;
    }
    HisInput input;
    if (!input.open(argv[1], false)) {
        std::fprintf(stderr, "his_pixels: cannot open %s\n", argv[1]);
        return 1;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(argv[2], "wb"), &std::fclose);
    if (!out) {
        std::fprintf(stderr, "his_pixels: cannot open %s\n", argv[2]);
        return 1;
    }
    std::vector<unsigned char> bytes;
    bool written = true;
    const Failure failed =
        his_frames::for_each_frame(input, argv[1], [&](const his_frames::Frame& f) {
            bytes.resize(2 * f.samples.size());
            for (std::size_t i = 0; i < f.samples.size(); ++i) {
                bytes[2 * i] = static_cast<unsigned char>(f.samples[i] & 0xFF);
                bytes[2 * i + 1] = static_cast<unsigned char>(f.samples[i] >> 8);
            }
            written = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
            return written;
        });
    if (failed) {
        print_failure(failed, stderr, stderr);
        return 1;
    }
    if (!written || std::fclose(out.release()) != 0) {
        std::fputs("his_pixels: cannot write the output\n", stderr);
        return 1;
    }
    return 0;
}
