// Building HIS files for tests, the demo and the benchmark: headers, packed 12-bit data and
// whole frames with a reproducible sample pattern, or with camera-like images (see camera()).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace his_synth {

struct Header {
    char id[2] = {'I', 'M'};
    std::int16_t comment_length = 0;
    std::int16_t width = 0;
    std::int16_t height = 0;
    std::int16_t pixel_type = 2;
    std::uint32_t frame_count = 1;
};

inline void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// The 64 header bytes, little-endian; the bytes the format leaves uninterpreted hold a pattern
// so that readers cannot rely on them being 0.
inline std::vector<std::uint8_t> encode_header(const Header& h) {
    std::vector<std::uint8_t> v;
    v.reserve(64);
    v.push_back(static_cast<std::uint8_t>(h.id[0]));
    v.push_back(static_cast<std::uint8_t>(h.id[1]));
    put16(v, static_cast<std::uint16_t>(h.comment_length));
    put16(v, static_cast<std::uint16_t>(h.width));
    put16(v, static_cast<std::uint16_t>(h.height));
    for (int i = 0; i < 4; ++i) {
        v.push_back(static_cast<std::uint8_t>(0xA0 + i));
    }
    put16(v, static_cast<std::uint16_t>(h.pixel_type));
    put16(v, static_cast<std::uint16_t>(h.frame_count & 0xFFFF));
    put16(v, static_cast<std::uint16_t>(h.frame_count >> 16));
    while (v.size() < 64) {
        v.push_back(static_cast<std::uint8_t>(v.size()));
    }
    return v;
}

// Packs 12-bit samples, two into three bytes (AB CD EF for 0xABC, 0xDEF). An odd last sample
// takes (3n - 1) / 2 bytes in all: only its high 8 bits are stored.
inline std::vector<std::uint8_t> pack_12bit(const std::vector<std::uint16_t>& s) {
    std::vector<std::uint8_t> v;
    v.reserve(s.size() * 3 / 2 + 1);
    std::size_t i = 0;
    for (; i + 1 < s.size(); i += 2) {
        v.push_back(static_cast<std::uint8_t>(s[i] >> 4));
        v.push_back(static_cast<std::uint8_t>(((s[i] & 0xF) << 4) | ((s[i + 1] >> 8) & 0xF)));
        v.push_back(static_cast<std::uint8_t>(s[i + 1] & 0xFF));
    }
    if (i < s.size()) {
        v.push_back(static_cast<std::uint8_t>(s[i] >> 4));
    }
    return v;
}

// The pixel bytes of a frame: 16-bit little-endian for pixel type 2, packed 12-bit for type 6.
inline std::vector<std::uint8_t> encode_pixels(std::int16_t pixel_type,
                                               const std::vector<std::uint16_t>& samples) {
    if (pixel_type == 6) {
        return pack_12bit(samples);
    }
    std::vector<std::uint8_t> v;
    v.reserve(samples.size() * 2);
    for (std::uint16_t x : samples) {
        put16(v, x);
    }
    return v;
}

// A whole frame: header, comment (its length set from the text) and pixel bytes.
inline std::vector<std::uint8_t> encode_frame(Header h, const std::string& comment,
                                              const std::vector<std::uint16_t>& samples) {
    h.comment_length = static_cast<std::int16_t>(comment.size());
    std::vector<std::uint8_t> v = encode_header(h);
    v.insert(v.end(), comment.begin(), comment.end());
    const std::vector<std::uint8_t> pixels = encode_pixels(h.pixel_type, samples);
    v.insert(v.end(), pixels.begin(), pixels.end());
    return v;
}

// A reproducible pattern for frame `index`: a diagonal ramp that moves from frame to frame, in
// 0..4095 for 12-bit frames and over the whole 16-bit range otherwise.
inline std::vector<std::uint16_t> pattern(int width, int height, std::uint32_t index,
                                          bool twelve_bit) {
    std::vector<std::uint16_t> s(static_cast<std::size_t>(width) *
                                 static_cast<std::size_t>(height));
    const std::uint32_t mask = twelve_bit ? 0x0FFF : 0xFFFF;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t v = static_cast<std::uint32_t>(x) * 257u +
                                    static_cast<std::uint32_t>(y) * 4099u + index * 7919u;
            s[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
              static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(v & mask);
        }
    }
    return s;
}

// A header for frames of `width` x `height` samples of `pixel_type`, announcing `frame_count`.
inline Header make_header(int width, int height, int pixel_type, std::uint32_t frame_count) {
    Header h;
    h.width = static_cast<std::int16_t>(width);
    h.height = static_cast<std::int16_t>(height);
    h.pixel_type = static_cast<std::int16_t>(pixel_type);
    h.frame_count = frame_count;
    return h;
}

// `frames` frames with header `h` and `comment`, frame k holding the pattern for index k.
inline std::vector<std::uint8_t> encode_sequence(const Header& h, const std::string& comment,
                                                 std::uint32_t frames) {
    std::vector<std::uint8_t> v;
    for (std::uint32_t k = 0; k < frames; ++k) {
        const auto f = encode_frame(h, comment, pattern(h.width, h.height, k, h.pixel_type == 6));
        v.insert(v.end(), f.begin(), f.end());
    }
    return v;
}

// The samples a reader delivers for frame `index` of such a sequence: packed 12-bit data of an
// odd sample count keeps only the high 8 bits of the last sample, the rest reads as 0.
inline std::vector<std::uint16_t> delivered_pattern(const Header& h, std::uint32_t index) {
    auto s = pattern(h.width, h.height, index, h.pixel_type == 6);
    if (h.pixel_type == 6 && s.size() % 2 == 1) {
        s.back() &= 0xFF0;
    }
    return s;
}

// Camera-like images. Everything below uses integer arithmetic and single IEEE operations only
// (products, comparisons, a square root), never a library function whose last bit may differ
// between systems, so every build on every system makes the same bytes.

// splitmix64: a small, fast generator of 64-bit values with a fixed sequence for each seed.
struct Rng {
    std::uint64_t state = 0;
    explicit Rng(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1), in steps of 2^-53.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Means are given in 1/256 counts.
inline constexpr std::int64_t MEAN_ONE = 256;

// Below this mean (30 counts) poisson() counts events (Knuth); from it on it draws from the normal
// approximation.
inline constexpr std::int64_t POISSON_KNUTH_LIMIT = 30 * MEAN_ONE;

// exp(-mean) for a mean in 1/256 counts below POISSON_KNUTH_LIMIT, as exp(-whole) * exp(-fraction)
// from two tables, each built by repeated multiplication from one constant.
inline double poisson_exp_minus(std::int64_t mean) {
    struct Tables {
        std::array<double, POISSON_KNUTH_LIMIT / MEAN_ONE + 1> whole{};
        std::array<double, MEAN_ONE> fraction{};
        Tables() {
            const double step = 0.99610137758665730;  // exp(-1/256)
            fraction[0] = 1.0;
            for (std::size_t i = 1; i < fraction.size(); ++i) {
                fraction[i] = fraction[i - 1] * step;
            }
            const double e_minus_one = 0.36787944117144233;  // exp(-1)
            whole[0] = 1.0;
            for (std::size_t i = 1; i < whole.size(); ++i) {
                whole[i] = whole[i - 1] * e_minus_one;
            }
        }
    };
    static const Tables tables;
    return tables.whole[static_cast<std::size_t>(mean / MEAN_ONE)] *
           tables.fraction[static_cast<std::size_t>(mean % MEAN_ONE)];
}

// A standard normal deviate in units of 2^-17: the sum of twelve uniform 16-bit values, centred
// and doubled (mean 0, standard deviation 1 to within 10^-10, limited to +-6).
inline std::int64_t normal_2p17(Rng& rng) {
    std::int64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t r = rng.next();
        sum += static_cast<std::int64_t>((r & 0xFFFF) + ((r >> 16) & 0xFFFF) +
                                         ((r >> 32) & 0xFFFF) + (r >> 48));
    }
    return 2 * sum - 12 * 65535;
}

// A Poisson-distributed count of `mean` / 256 expected events (mean >= 0): Knuth's method (uniforms
// multiplied until their product falls to exp(-mean)) below POISSON_KNUTH_LIMIT, the normal
// approximation mean + sqrt(mean) * z rounded to the nearest count, at least 0, from it on.
inline std::uint32_t poisson(Rng& rng, std::int64_t mean) {
    if (mean < POISSON_KNUTH_LIMIT) {
        const double limit = poisson_exp_minus(mean);
        std::uint32_t k = 0;
        for (double p = rng.uniform(); p > limit; p *= rng.uniform()) {
            ++k;
        }
        return k;
    }
    // 256 * sqrt(mean / 256) = sqrt(256 * mean), rounded down; the square root is exact to the
    // last bit in IEEE arithmetic, and the means here lie far below 2^53.
    const auto root = static_cast<std::int64_t>(std::sqrt(static_cast<double>(mean * MEAN_ONE)));
    // In units of 2^-25 counts: (mean in 2^-8) * 2^17 + (sqrt in 2^-8) * (z in 2^-17).
    const std::int64_t scaled = mean * (std::int64_t{1} << 17) + root * normal_2p17(rng);
    if (scaled <= 0) {
        return 0;
    }
    return static_cast<std::uint32_t>((scaled + (std::int64_t{1} << 24)) >> 25);
}

// The dark level of camera(): a bias every sample carries.
inline constexpr std::uint16_t CAMERA_OFFSET = 100;

// The expected signal (in 1/256 counts, above CAMERA_OFFSET) at every sample of camera frame
// `index`: a dark current of 4 counts, uneven illumination rising to 40 counts more across the
// frame, and four broad bell-shaped spots, (1 - r^2 / R^2)^4 within radius R, of 2900, 1600, 900
// and 500 counts at their centres, which drift by a few percent of the frame from frame to frame.
inline std::vector<std::int64_t> camera_mean(int width, int height, std::uint32_t index) {
    const std::int64_t w = width;
    const std::int64_t h = height;
    const std::int64_t size = w < h ? w : h;
    std::vector<std::int64_t> mean(static_cast<std::size_t>(w * h));
    // Illumination: 4 counts, plus up to 40 along the diagonal.
    for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x) {
            mean[static_cast<std::size_t>(y * w + x)] =
                4 * MEAN_ONE + 40 * MEAN_ONE * (x + y) / (w + h);
        }
    }
    // Spots: centre (fraction of the frame, in 1/64), radius (fraction of the smaller side, in
    // 1/64), peak in counts, and the period of the drift in frames. Positions below are in 1/16
    // sample.
    struct Spot {
        std::int64_t cx64, cy64, radius64, peak, period;
    };
    constexpr Spot spots[] = {{22, 26, 18, 2900, 240},
                              {46, 18, 14, 1600, 170},
                              {40, 46, 22, 900, 310},
                              {14, 50, 10, 500, 130}};
    std::int64_t phase = 0;
    for (const Spot& s : spots) {
        // A triangle wave in -period/2..period/2 moves the centre by up to 3/64 of the frame.
        const std::int64_t t = (static_cast<std::int64_t>(index) + phase) % s.period;
        const std::int64_t wave = (t < s.period / 2 ? t : s.period - t) - s.period / 4;
        const std::int64_t cx = 16 * w * s.cx64 / 64 + 16 * 3 * w * wave / (64 * (s.period / 4));
        const std::int64_t cy = 16 * h * s.cy64 / 64 - 16 * 2 * h * wave / (64 * (s.period / 4));
        const std::int64_t radius = 16 * size * s.radius64 / 64 + 16;
        const std::int64_t r2 = radius * radius;
        phase += 37;
        for (std::int64_t y = 0; y < h; ++y) {
            const std::int64_t dy = 16 * y + 8 - cy;
            if (dy * dy >= r2) {
                continue;
            }
            for (std::int64_t x = 0; x < w; ++x) {
                const std::int64_t dx = 16 * x + 8 - cx;
                const std::int64_t d2 = dx * dx + dy * dy;
                if (d2 >= r2) {
                    continue;
                }
                // (1 - d2 / r2)^4 in units of 2^-16.
                const std::int64_t q = ((r2 - d2) << 16) / r2;
                const std::int64_t q2 = (q * q) >> 16;
                const std::int64_t q4 = (q2 * q2) >> 16;
                mean[static_cast<std::size_t>(y * w + x)] += (s.peak * MEAN_ONE * q4) >> 16;
            }
        }
    }
    return mean;
}

// Camera frame `index`: CAMERA_OFFSET plus a Poisson count of camera_mean()'s expected signal at
// every sample, at most 4095 (12 bits) whatever the pixel type. Each frame has its own noise,
// seeded from its index alone, so any frame can be made without the others.
inline std::vector<std::uint16_t> camera(int width, int height, std::uint32_t index) {
    const std::vector<std::int64_t> mean = camera_mean(width, height, index);
    std::vector<std::uint16_t> s(mean.size());
    Rng seeder(0x6672616D65ull ^ index);
    Rng rng(seeder.next());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::uint32_t v = CAMERA_OFFSET + poisson(rng, mean[i]);
        s[i] = static_cast<std::uint16_t>(v < 4095 ? v : 4095);
    }
    return s;
}

}  // namespace his_synth
