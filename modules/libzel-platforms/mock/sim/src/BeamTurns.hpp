#pragma once

#include <array>

namespace libzel::sim {

// The turns of a beam's rays off its axis: the cosines and sines of a
// quarter and a half of its width, worked out once for a beam rather than
// once a reading.
struct BeamTurns {
    float beam = 0.0F;
    std::array<float, 2> cosine{1.0F, 1.0F};
    std::array<float, 2> sine{0.0F, 0.0F};

    static BeamTurns of(float beam);
};

}  // namespace libzel::sim
