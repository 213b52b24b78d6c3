#include "GaussianNoise.hpp"

#include <cmath>

namespace libzel::sim {

GaussianNoise::GaussianNoise(std::uint32_t seed, float mean, float sigma) : rng_(seed), mean_(mean), sigma_(sigma) {}

float GaussianNoise::standard() {
    if (hasCached_) {
        hasCached_ = false;
        return cached_;
    }
    float p = 0.0F;
    float q = 0.0F;
    float s = 0.0F;
    // Rejecting zeros also rules out s == 0, which would divide by zero below.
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

float GaussianNoise::offset() {
    const float z = standard();
    return mean_ + sigma_ * z;
}

void GaussianNoise::reseed(std::uint32_t seed) {
    rng_.seed(seed);
    // A leftover value would make the first draw after reseeding depend on the old seed.
    hasCached_ = false;
    cached_ = 0.0F;
}

void GaussianNoise::setShape(float mean, float sigma) {
    mean_ = mean;
    sigma_ = sigma;
}

}  // namespace libzel::sim
