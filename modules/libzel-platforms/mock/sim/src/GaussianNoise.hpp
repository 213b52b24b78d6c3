#pragma once

#include <cstdint>
#include <random>

namespace libzel::sim {

// Normal-distributed noise over single-precision floats, drawn from a
// 32-bit Mersenne Twister by the Marsaglia polar method. Each accepted pair
// yields two values: one is returned, the other is cached for the next draw.
// Not synchronised: callers serialise access.
class GaussianNoise {
public:
    explicit GaussianNoise(std::uint32_t seed = std::mt19937::default_seed, float mean = 0.0F, float sigma = 0.01F);

    // One standard normal value (mean 0, sigma 1).
    float standard();
    // mean + sigma * standard(): the offset added to a noisy reading.
    float offset();

    // Reseeds the generator and drops any cached value.
    void reseed(std::uint32_t seed);

    float mean() const { return mean_; }
    float sigma() const { return sigma_; }
    void setShape(float mean, float sigma);

    // Uniform in [0, 1) from the top 24 bits of one generator output.
    float uniform() { return static_cast<float>(rng_() >> 8U) * 0x1.0p-24F; }

private:
    std::mt19937 rng_;
    float mean_;
    float sigma_;
    bool hasCached_ = false;
    float cached_ = 0.0F;
};

}  // namespace libzel::sim
