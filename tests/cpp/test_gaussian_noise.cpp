#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "GaussianNoise.hpp"
#include "MersenneTwister.hpp"
#include "Ziggurat.hpp"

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

TEST(MersenneTwister, GivesTheStandardLibrarysSequenceForEverySeed) {
    for (const std::uint32_t seed : {0U, 1U, 42U, 5489U, 0xDEADBEEFU, 0xFFFFFFFFU}) {
        SCOPED_TRACE(seed);
        MersenneTwister ours(seed);
        std::mt19937 theirs(seed);
        for (int i = 0; i < 3000; ++i) {  // several refills of the state
            ASSERT_EQ(ours(), theirs()) << i;
        }
        ours.seed(seed + 1);
        theirs.seed(seed + 1);
        for (int i = 0; i < 700; ++i) {
            ASSERT_EQ(ours(), theirs()) << i;
        }
    }
    // The standard's check: the 10000th output of a default-seeded engine.
    MersenneTwister byDefault;
    for (int i = 1; i < 10000; ++i) {
        byDefault();
    }
    EXPECT_EQ(byDefault(), 4123659995U);
}

TEST(Ziggurat, EveryLayerCoversTheSameAreaAndTheTopReachesThePeak) {
    const Ziggurat& z = Ziggurat::layers();
    const auto edge = [&z](std::size_t i) { return static_cast<double>(z.step[i]) * 0x1.0p24; };
    const auto density = [](double x) { return std::exp(-0.5 * x * x); };
    // The base: its rectangle up to the tail's start and the tail beyond.
    const double tail = std::sqrt(std::numbers::pi / 2.0) * std::erfc(Ziggurat::kTail / std::numbers::sqrt2);
    EXPECT_NEAR(edge(0) * density(Ziggurat::kTail), Ziggurat::kArea, 1e-7 * Ziggurat::kArea);
    EXPECT_NEAR(Ziggurat::kTail * density(Ziggurat::kTail) + tail, Ziggurat::kArea, 1e-7 * Ziggurat::kArea);
    for (std::size_t i = 1; i < Ziggurat::kLayers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(edge(i) * (z.height[i + 1] - z.height[i]), Ziggurat::kArea, 1e-5 * Ziggurat::kArea);
        EXPECT_LT(edge(i), edge(i - 1));
    }
    EXPECT_EQ(z.height[Ziggurat::kLayers], 1.0F);
}

std::vector<float> normals(GaussianNoise& noise, int count) {
    std::vector<float> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(noise.normal());
    }
    return values;
}

TEST(GaussianNoise, ZigguratDrawsRepeatForOneSeedAndLeaveThePolarPairAlone) {
    GaussianNoise a(1234);
    GaussianNoise b(1234);
    const std::vector<float> first = normals(a, 1000);
    EXPECT_EQ(first, normals(b, 1000));
    GaussianNoise c(1235);
    EXPECT_NE(first, normals(c, 1000));
    a.reseed(1234);
    EXPECT_EQ(normals(a, 1000), first);

    // A ziggurat draw between the two values of a polar pair takes the
    // generator on but leaves the cached second value.
    GaussianNoise mixed(5);
    GaussianNoise polar(5);
    mixed.standard();
    const float second = (polar.standard(), polar.standard());
    mixed.normal();
    EXPECT_EQ(mixed.standard(), second);
}

TEST(GaussianNoise, ZigguratDrawsFollowTheNormalDistributionIntoItsTails) {
    constexpr int kCount = 2'000'000;
    GaussianNoise noise(20240601);
    std::vector<double> values(kCount);
    double sum = 0.0;
    double sumSq = 0.0;
    double sumFourth = 0.0;
    for (double& v : values) {
        v = noise.normal();
        sum += v;
        sumSq += v * v;
        sumFourth += v * v * v * v;
    }
    EXPECT_NEAR(sum / kCount, 0.0, 0.003);  // 4 standard errors
    EXPECT_NEAR(sumSq / kCount, 1.0, 0.005);
    EXPECT_NEAR(sumFourth / kCount, 3.0, 0.035);
    // Kolmogorov-Smirnov against the normal distribution function: the
    // critical value at 1 % is 1.63 / sqrt(n).
    std::sort(values.begin(), values.end());
    double largest = 0.0;
    for (int i = 0; i < kCount; ++i) {
        const double cdf = 0.5 * std::erfc(-values[i] / std::numbers::sqrt2);
        largest = std::max({largest, std::fabs(cdf - static_cast<double>(i) / kCount),
                            std::fabs(cdf - static_cast<double>(i + 1) / kCount)});
    }
    EXPECT_LT(largest, 1.63 / std::sqrt(static_cast<double>(kCount)));
    // Both tails, inside and beyond the base layer's tail, as often as the
    // distribution has them (within 5 standard errors of the count).
    for (const double t : {1.0, 2.0, 3.0, Ziggurat::kTail, 4.0}) {
        SCOPED_TRACE(t);
        const auto beyond = std::count_if(values.begin(), values.end(), [t](double v) { return v > t; });
        const auto below = std::count_if(values.begin(), values.end(), [t](double v) { return v < -t; });
        const double expected = 0.5 * std::erfc(t / std::numbers::sqrt2) * kCount;
        EXPECT_NEAR(static_cast<double>(beyond), expected, 5.0 * std::sqrt(expected));
        EXPECT_NEAR(static_cast<double>(below), expected, 5.0 * std::sqrt(expected));
    }
}

}  // namespace
}  // namespace libzel::sim
