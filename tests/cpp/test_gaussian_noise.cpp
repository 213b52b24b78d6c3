#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "GaussianNoise.hpp"

namespace libzel::sim {
namespace {

std::vector<float> draws(GaussianNoise& noise, int count) {
    std::vector<float> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(noise.standard());
    }
    return values;
}

// The next pair (p, q) the polar method accepts from this generator: two
// uniforms from the top 24 bits of two outputs, mapped to [-1, 1).
struct Pair {
    float p, q, s;
};
Pair nextAcceptedPair(std::mt19937& rng) {
    const auto uniform = [&rng] { return static_cast<float>(rng() >> 8U) * 0x1.0p-24F; };
    while (true) {
        const float p = 2.0F * uniform() - 1.0F;
        const float q = 2.0F * uniform() - 1.0F;
        const float s = p * p + q * q;
        if (s < 1.0F && p != 0.0F && q != 0.0F) {
            return {p, q, s};
        }
    }
}

TEST(GaussianNoise, SameSeedSameSequenceAndReseedRestartsIt) {
    GaussianNoise a(1234);
    GaussianNoise b(1234);
    const std::vector<float> first = draws(a, 1001);  // odd: leaves a cached value
    EXPECT_EQ(first, draws(b, 1001));

    GaussianNoise c(1235);
    EXPECT_NE(first, draws(c, 1001));

    a.reseed(1234);
    EXPECT_EQ(draws(a, 1001), first);
}

TEST(GaussianNoise, ReseedDropsTheCachedValue) {
    GaussianNoise noise(5);
    noise.standard();  // the pair's second value is now cached
    noise.reseed(9);
    GaussianNoise fresh(9);
    EXPECT_EQ(draws(noise, 4), draws(fresh, 4));
}

TEST(GaussianNoise, DrawsComeInPairsFromOneAcceptedPoint) {
    // Each accepted point (p, q) gives z1 = p f and then z2 = q f, with
    // f = sqrt(-2 ln s / s), so z1^2 + z2^2 = -2 ln s.
    for (const std::uint32_t seed : {1U, 42U, 5489U, 0xDEADBEEFU}) {
        SCOPED_TRACE(seed);
        GaussianNoise noise(seed);
        std::mt19937 reference(seed);
        for (int pair = 0; pair < 50; ++pair) {
            const Pair expected = nextAcceptedPair(reference);
            const float z1 = noise.standard();
            const float z2 = noise.standard();
            const float f = std::sqrt(-2.0F * std::log(expected.s) / expected.s);
            EXPECT_NEAR(z1, expected.p * f, 1e-5F * f);
            EXPECT_NEAR(z2, expected.q * f, 1e-5F * f);
        }
    }
}

TEST(GaussianNoise, OffsetsHaveTheConfiguredMeanAndSigma) {
    struct Case {
        float mean, sigma;
    };
    for (const Case& c : {Case{0.0F, 0.01F}, Case{5.0F, 2.0F}, Case{-1.0F, 0.5F}}) {
        SCOPED_TRACE(testing::Message() << c.mean << " " << c.sigma);
        GaussianNoise noise(77, c.mean, c.sigma);
        EXPECT_EQ(noise.mean(), c.mean);
        EXPECT_EQ(noise.sigma(), c.sigma);
        constexpr int kCount = 200'000;
        double sum = 0.0;
        double sumSq = 0.0;
        for (int i = 0; i < kCount; ++i) {
            const double v = noise.offset();
            sum += v;
            sumSq += v * v;
        }
        const double mean = sum / kCount;
        const double sd = std::sqrt(sumSq / kCount - mean * mean);
        // Standard error of the mean is sigma / 447; allow about 5 of them.
        EXPECT_NEAR(mean, c.mean, 0.012 * c.sigma);
        EXPECT_NEAR(sd, c.sigma, 0.01 * c.sigma);
    }
}

TEST(GaussianNoise, SetShapeRescalesTheSameStandardDraws) {
    GaussianNoise shaped(3);
    GaussianNoise plain(3);
    shaped.setShape(2.0F, 3.0F);
    for (int i = 0; i < 10; ++i) {
        EXPECT_FLOAT_EQ(shaped.offset(), 2.0F + 3.0F * plain.standard());
    }
}

}  // namespace
}  // namespace libzel::sim
