/*
 * Answers a repeated motion question from the last result and runs the resolver only when a pose,
 * the footprint or the grid differs.
 */
#include "MotionMemo.hpp"

#include <bit>
#include <cstdint>

#include "SimWorld.hpp"
#include "WallGrid.hpp"
#include "collision.hpp"

namespace libzel::sim {

namespace {

// Unlike ==, this tells 0.0 from -0.0 and lets a NaN match itself.
bool sameBits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

bool sameBits(SimPose a, SimPose b) {
    return sameBits(a.x, b.x) && sameBits(a.y, b.y) && sameBits(a.heading, b.heading);
}

}  // namespace

bool MotionMemo::Question::sameAs(const Question& other) const {
    return walls == other.walls && sameBits(start, other.start) && sameBits(target, other.target) &&
           sameBits(footprintWidth, other.footprintWidth) && sameBits(footprintLength, other.footprintLength) &&
           sameBits(poseOffsetX, other.poseOffsetX) && sameBits(poseOffsetY, other.poseOffsetY);
}

MotionResult MotionMemo::resolve(SimPose start, SimPose target, const SimWorld& world,
                                 const std::shared_ptr<const WallGrid>& walls) {
    Question question{start, target, world.footprintWidth, world.footprintLength, world.poseOffsetX, world.poseOffsetY,
                      walls};
    if (last_ && last_->sameAs(question)) {
        return answer_;
    }
    answer_ = resolveMotion(start, target, world, *walls, near_);
    // Replaced only after the resolver returns: until then last_ keeps alive the grid near_ was
    // fetched from, and a throw leaves last_ paired with its own answer_.
    last_ = std::move(question);
    return answer_;
}

}  // namespace libzel::sim
