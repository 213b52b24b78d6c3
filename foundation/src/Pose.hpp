#pragma once

namespace libzel::foundation {

// Robot pose: position in metres, heading in radians.
struct Pose {
    float x = 0.0F;
    float y = 0.0F;
    float z = 0.0F;
    float heading = 0.0F;

    friend bool operator==(const Pose&, const Pose&) = default;
};

}  // namespace libzel::foundation
