#include "MersenneTwister.hpp"

namespace libzel::sim {

namespace {

constexpr std::size_t kShift = 397;  // the recurrence's middle word
constexpr std::uint32_t kMatrix = 0x9908B0DFU;

// One word of the recurrence: the top bit of `word` and the low 31 of
// `following`, shifted, the matrix added where that pair's low bit is set
// (by a mask, not a branch), against `middle`.
std::uint32_t twist(std::uint32_t word, std::uint32_t following, std::uint32_t middle) {
    const std::uint32_t y = (word & 0x80000000U) | (following & 0x7FFFFFFFU);
    return middle ^ (y >> 1U) ^ ((0U - (y & 1U)) & kMatrix);
}

}  // namespace

void MersenneTwister::seed(result_type seed) {
    state_[0] = seed;
    for (std::size_t i = 1; i < kWords; ++i) {
        state_[i] = 1812433253U * (state_[i - 1] ^ (state_[i - 1] >> 30U)) + static_cast<std::uint32_t>(i);
    }
    next_ = kWords;
}

void MersenneTwister::refill() {
    std::size_t k = 0;
    for (; k < kWords - kShift; ++k) {
        state_[k] = twist(state_[k], state_[k + 1], state_[k + kShift]);
    }
    for (; k < kWords - 1; ++k) {
        state_[k] = twist(state_[k], state_[k + 1], state_[k + kShift - kWords]);
    }
    state_[kWords - 1] = twist(state_[kWords - 1], state_[0], state_[kShift - 1]);
    next_ = 0;
}

}  // namespace libzel::sim
