// The camera-like images of the generator (his_synth::camera, hisgen --pixels camera): the Poisson
// sampler against the distribution it draws from, the noise of a frame against its expected
// signal, and hisgen's files against the header's frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "his_file.h"
#include "his_synth.h"
#include "test_support.h"

namespace {

using test_support::Bytes;

// The probability of k events for mean `lambda`.
double poisson_pmf(double lambda, int k) {
    return std::exp(k * std::log(lambda) - lambda - std::lgamma(k + 1.0));
}

struct Moments {
    double mean = 0;
    double variance = 0;
    std::vector<std::uint64_t> histogram;  // counts of 0..histogram.size()-1
};

Moments draw(std::int64_t mean256, int n, std::size_t bins) {
    his_synth::Rng rng(12345 + static_cast<std::uint64_t>(mean256));
    Moments m;
    m.histogram.assign(bins, 0);
    double sum = 0, sum2 = 0;
    for (int i = 0; i < n; ++i) {
        const double k = his_synth::poisson(rng, mean256);
        sum += k;
        sum2 += k * k;
        if (k < static_cast<double>(bins)) {
            ++m.histogram[static_cast<std::size_t>(k)];
        }
    }
    m.mean = sum / n;
    m.variance = sum2 / n - m.mean * m.mean;
    return m;
}

// Means on both sides of the switch from counting to the normal approximation: the sample mean and
// variance lie within 5 standard errors of lambda.
TEST(SynthCamera, PoissonMeanAndVarianceMatchTheMean) {
    const int n = 200000;
    for (std::int64_t mean256 : {std::int64_t{77}, std::int64_t{1152}, std::int64_t{7679},
                                 std::int64_t{7680}, std::int64_t{38400}, std::int64_t{742400}}) {
        const double lambda = mean256 / 256.0;
        const Moments m = draw(mean256, n, 1);
        EXPECT_NEAR(m.mean, lambda, 5 * std::sqrt(lambda / n)) << "lambda " << lambda;
        // The variance of the sample variance of a Poisson variable: (lambda + 2 lambda^2) / n.
        EXPECT_NEAR(m.variance, lambda, 5 * std::sqrt((lambda + 2 * lambda * lambda) / n))
            << "lambda " << lambda;
    }
}

// The counts of 0, 1, 2, ... events follow the Poisson probabilities (within 5 standard errors of
// a binomial count each), for means counted event by event and drawn from the normal
// approximation.
TEST(SynthCamera, PoissonHistogramMatchesTheDistribution) {
    const int n = 200000;
    for (std::int64_t mean256 : {std::int64_t{77}, std::int64_t{1152}, std::int64_t{7000}}) {
        const double lambda = mean256 / 256.0;
        const Moments m = draw(mean256, n, 60);
        for (int k = 0; k < 60; ++k) {
            const double p = poisson_pmf(lambda, k);
            const double expected = n * p;
            if (expected < 20) {
                continue;
            }
            EXPECT_NEAR(static_cast<double>(m.histogram[static_cast<std::size_t>(k)]), expected,
                        5 * std::sqrt(n * p * (1 - p)))
                << "lambda " << lambda << ", k = " << k;
        }
    }
    // At a large mean the normal approximation has the bell of the Poisson law within 1.5
    // standard deviations of the mean (where the approximation is good to a few percent).
    const double lambda = 38400 / 256.0;
    const Moments m = draw(38400, n, 220);
    for (int k = 132; k <= 168; k += 4) {
        const double p = poisson_pmf(lambda, k);
        EXPECT_NEAR(static_cast<double>(m.histogram[static_cast<std::size_t>(k)]), n * p,
                    5 * std::sqrt(n * p) + 0.04 * n * p)
            << "k = " << k;
    }
}

// A frame is the offset plus Poisson noise around its expected signal: the residuals, scaled by
// the square root of the mean, average 0 with variance 1 over the frame, within the dark
// background as within the spots; every value is a 12-bit value at or above the offset.
TEST(SynthCamera, FrameIsOffsetPlusNoiseAroundTheExpectedSignal) {
    const int w = 256, h = 192;
    for (std::uint32_t index : {0u, 57u}) {
        const std::vector<std::int64_t> mean = his_synth::camera_mean(w, h, index);
        const std::vector<std::uint16_t> s = his_synth::camera(w, h, index);
        ASSERT_EQ(s.size(), static_cast<std::size_t>(w * h));
        double z_dark = 0, z2_dark = 0, z_bright = 0, z2_bright = 0;
        int dark = 0, bright = 0;
        std::int64_t peak = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            ASSERT_GE(s[i], his_synth::CAMERA_OFFSET);
            ASSERT_LE(s[i], 4095);
            const double lambda = mean[i] / 256.0;
            const double z = (s[i] - his_synth::CAMERA_OFFSET - lambda) / std::sqrt(lambda);
            if (lambda < 30) {
                z_dark += z;
                z2_dark += z * z;
                ++dark;
            } else {
                z_bright += z;
                z2_bright += z * z;
                ++bright;
            }
            peak = std::max(peak, mean[i]);
        }
        ASSERT_GT(dark, 1000);
        ASSERT_GT(bright, 1000);
        EXPECT_NEAR(z_dark / dark, 0, 5 / std::sqrt(dark));
        EXPECT_NEAR(z2_dark / dark, 1, 0.05);
        EXPECT_NEAR(z_bright / bright, 0, 5 / std::sqrt(bright));
        EXPECT_NEAR(z2_bright / bright, 1, 0.05);
        // The brightest spot reaches about 2900 counts over a dark level of a few counts.
        EXPECT_GT(peak, 2800 * 256);
        EXPECT_LT(peak, 3100 * 256);
    }
}

// The same frame twice is the same; the spots drift from one frame to the next, a little.
TEST(SynthCamera, FramesAreReproducibleAndDrift) {
    const int w = 128, h = 128;
    EXPECT_EQ(his_synth::camera(w, h, 9), his_synth::camera(w, h, 9));
    const std::vector<std::int64_t> a = his_synth::camera_mean(w, h, 9);
    const std::vector<std::int64_t> b = his_synth::camera_mean(w, h, 10);
    const std::vector<std::int64_t> c = his_synth::camera_mean(w, h, 60);
    double total = 0, step = 0, far = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        total += static_cast<double>(a[i]);
        step += std::abs(static_cast<double>(b[i] - a[i]));
        far += std::abs(static_cast<double>(c[i] - a[i]));
    }
    EXPECT_GT(step, 0);
    EXPECT_LT(step, 0.05 * total);
    EXPECT_GT(far, 4 * step);
    EXPECT_NE(his_synth::camera(w, h, 9), his_synth::camera(w, h, 10));
}

// hisgen --pixels camera writes the header's camera frames, for both pixel types.
TEST(SynthCamera, HisgenWritesTheCameraFrames) {
    test_support::TempDir dir;
    const int w = 37, h = 11;
    const int frames = 3;
    for (int type : {2, 6}) {
        const std::string path = dir.file("camera" + std::to_string(type) + ".his");
        const test_support::ProcessResult r = test_support::run_program(
            HISGEN_BINARY,
            {path, "--frames", "3", "--width", std::to_string(w), "--height", std::to_string(h),
             "--type", std::to_string(type), "--pixels", "camera", "--comment", "cam"},
            dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        test_support::HisFile expected = test_support::his_sequence(w, h, type, frames, "cam");
        expected.samples = [&](std::uint32_t k) { return his_synth::camera(w, h, k); };
        EXPECT_EQ(test_support::read_file(path), expected.bytes()) << "type " << type;
    }
}

}  // namespace
