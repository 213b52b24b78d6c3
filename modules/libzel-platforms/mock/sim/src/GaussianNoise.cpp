#include "GaussianNoise.hpp"

#include <array>
#include <cmath>
#include <cstddef>

namespace libzel::sim {

namespace {

constexpr std::size_t kLayers = Ziggurat::kLayers;
constexpr double kTail = Ziggurat::kTail;

double density(double x) { return std::exp(-0.5 * x * x); }

}  // namespace

Ziggurat Ziggurat::workedOut() {
    std::array<double, kLayers + 1> edge{};  // right edges, edge[kLayers] = 0
    edge[0] = kArea / density(kTail);
    edge[1] = kTail;
    for (std::size_t i = 1; i + 1 < kLayers; ++i) {
        edge[i + 1] = std::sqrt(-2.0 * std::log(kArea / edge[i] + density(edge[i])));
    }
    Ziggurat t;
    for (std::size_t i = 0; i < kLayers; ++i) {
        t.step[i] = static_cast<float>(edge[i] * 0x1.0p-24);
        t.inner[i] = static_cast<std::uint32_t>(edge[i + 1] / edge[i] * 0x1.0p24);
        t.height[i] = static_cast<float>(i == 0 ? 0.0 : density(edge[i]));
    }
    t.height[kLayers] = 1.0F;
    return t;
}

GaussianNoise::GaussianNoise(std::uint32_t seed, float mean, float sigma) : rng_(seed), mean_(mean), sigma_(sigma) {}

float GaussianNoise::standard() {
    if (hasCached_) {
        hasCached_ = false;
        return cached_;
    }
    float p = 0.0F;
    float q = 0.0F;
    float s = 0.0F;
    do {
        p = 2.0F * uniform() - 1.0F;
        q = 2.0F * uniform() - 1.0F;
        s = p * p + q * q;
    } while (s >= 1.0F || p == 0.0F || q == 0.0F);
    // Computed in double so that a tiny s cannot underflow the logarithm's
    // quotient; the result is the same quantity.
    const double sd = static_cast<double>(s);
    const auto f = static_cast<float>(std::sqrt(-2.0 * std::log(sd) / sd));
    cached_ = q * f;
    hasCached_ = true;
    return p * f;
}

float GaussianNoise::normalOutside(std::uint32_t bits) {
    const Ziggurat& z = Ziggurat::layers();
    while (true) {
        const std::size_t layer = bits & (kLayers - 1);
        const std::uint32_t across = bits >> 8U;
        const float x = static_cast<float>(across) * z.step[layer];
        if (across < z.inner[layer]) {
            return withSign(x, bits);
        }
        if (layer == 0) {
            // Beyond the tail's start: Marsaglia's method for the tail,
            // from uniforms in (0, 1].
            const auto open = [this] { return (static_cast<float>(rng_() >> 8U) + 1.0F) * 0x1.0p-24F; };
            float a = 0.0F;
            float b = 0.0F;
            do {
                a = -std::log(open()) / static_cast<float>(kTail);
                b = -std::log(open());
            } while (b + b < a * a);
            return withSign(static_cast<float>(kTail) + a, bits);
        }
        // In the layer's wedge: under the density, or drawn afresh.
        const float y = z.height[layer] + uniform() * (z.height[layer + 1] - z.height[layer]);
        if (y < std::exp(-0.5F * x * x)) {
            return withSign(x, bits);
        }
        bits = rng_();
    }
}

float GaussianNoise::offset() {
    const float z = standard();
    return mean_ + sigma_ * z;
}

void GaussianNoise::reseed(std::uint32_t seed) {
    rng_.seed(seed);
    hasCached_ = false;
    cached_ = 0.0F;
}

void GaussianNoise::setShape(float mean, float sigma) {
    mean_ = mean;
    sigma_ = sigma;
}

}  // namespace libzel::sim
