#pragma once

#include <memory>
#include <optional>

#include "MotionResult.hpp"
#include "NearWalls.hpp"
#include "SimPose.hpp"

namespace libzel::sim {

class SimWorld;
class WallGrid;

// The last motion resolved for a world, and where it ended. A robot pressed
// into walls with a steady command asks for the same motion from the same
// pose tick after tick; the resolver is a pure function of the two poses,
// the footprint and the walls, so the answer is given again at once instead
// of retrying pushes that cannot succeed.
class MotionMemo {
public:
    // The same as resolveMotion(start, target, world, *walls).
    MotionResult resolve(SimPose start, SimPose target, const SimWorld& world,
                         const std::shared_ptr<const WallGrid>& walls);

private:
    // Everything the resolver's answer depends on, compared bit for bit.
    struct Question {
        SimPose start;
        SimPose target;
        float footprintWidth = 0.0F;
        float footprintLength = 0.0F;
        float poseOffsetX = 0.0F;
        float poseOffsetY = 0.0F;
        // Held, so that a new grid can never take the address of this one.
        std::shared_ptr<const WallGrid> walls;

        bool sameAs(const Question& other) const;
    };

    std::optional<Question> last_;
    MotionResult answer_;
    // The segments the resolver fetched last, from the grid that last_
    // holds.
    NearWalls near_;
};

}  // namespace libzel::sim
