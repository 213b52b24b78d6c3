#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace libzel::sim {

// The 32-bit Mersenne Twister (MT19937): for every seed the very sequence
// std::mt19937 gives, seeded the same way. Its state is refilled without a
// branch on the low bit of each word, which a CPU cannot predict, so a draw
// costs a fraction of what the standard library's takes.
class MersenneTwister {
public:
    using result_type = std::uint32_t;
    static constexpr result_type default_seed = 5489U;

    explicit MersenneTwister(result_type seed = default_seed) { this->seed(seed); }

    void seed(result_type seed);

    result_type operator()() {
        if (next_ >= kWords) {
            refill();
        }
        result_type y = state_[next_++];
        y ^= y >> 11U;
        y ^= (y << 7U) & 0x9D2C5680U;
        y ^= (y << 15U) & 0xEFC60000U;
        y ^= y >> 18U;
        return y;
    }

    static constexpr result_type min() { return 0U; }
    static constexpr result_type max() { return 0xFFFFFFFFU; }

private:
    static constexpr std::size_t kWords = 624;

    // Works out the next kWords words of the state.
    void refill();

    std::array<result_type, kWords> state_{};
    std::size_t next_ = kWords;
};

}  // namespace libzel::sim
