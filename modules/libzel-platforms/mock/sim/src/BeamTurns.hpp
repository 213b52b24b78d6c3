#pragma once

#include <array>

namespace libzel::sim {

// The turns of a beam's rays off its axis: the cosines and sines of a
// quarter and a half of its width, and those of the sensor's mount angle
// (its axis off the robot's heading), worked out once for a beam rather
// than once a reading.
struct BeamTurns {
    float beam = 0.0F;
    std::array<float, 2> cosine{1.0F, 1.0F};
    std::array<float, 2> sine{0.0F, 0.0F};
    float mount = 0.0F;
    float mountCosine = 1.0F;
    float mountSine = 0.0F;

    static BeamTurns of(float beam, float mount = 0.0F);
};

}  // namespace libzel::sim
