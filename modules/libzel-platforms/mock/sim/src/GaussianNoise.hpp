#pragma once

#include <bit>
#include <cstdint>

#include "MersenneTwister.hpp"
#include "Ziggurat.hpp"

namespace libzel::sim {

// Normal-distributed noise over single-precision floats, drawn from a
// 32-bit Mersenne Twister, in two ways that share the generator: standard()
// by the Marsaglia polar method (each accepted pair yields two values: one
// is returned, the other is cached for the next draw), normal() by the
// ziggurat method, which most often takes one generator output and neither
// a logarithm nor a root. Not synchronised: callers serialise access.
class GaussianNoise {
public:
    explicit GaussianNoise(std::uint32_t seed = MersenneTwister::default_seed, float mean = 0.0F, float sigma = 0.01F);

    // One standard normal value (mean 0, sigma 1).
    float standard();
    // One standard normal value by the ziggurat method: a sequence of its
    // own, which leaves standard()'s cached value where it is. One output
    // gives the layer (its low 7 bits), the sign (the next) and the point
    // across the layer (the top 24); most points lie wholly under the
    // density and are taken at once.
    float normal() {
        const Ziggurat& z = Ziggurat::layers();
        const std::uint32_t bits = rng_();
        const std::uint32_t layer = bits & (Ziggurat::kLayers - 1);
        const std::uint32_t across = bits >> 8U;
        if (across < z.inner[layer]) [[likely]] {
            return withSign(static_cast<float>(across) * z.step[layer], bits);
        }
        return normalOutside(bits);
    }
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
    // The point of `bits` given its sign bit (bit 7), as the float's own.
    static float withSign(float x, std::uint32_t bits) {
        return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) | ((bits & 0x80U) << 24U));
    }
    // normal() for a point that does not lie wholly under the density: in
    // a wedge, taken or drawn afresh, or in the tail.
    float normalOutside(std::uint32_t bits);

    MersenneTwister rng_;
    float mean_;
    float sigma_;
    bool hasCached_ = false;
    float cached_ = 0.0F;
};

}  // namespace libzel::sim
