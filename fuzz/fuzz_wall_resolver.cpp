// Random tables, walls, footprints and motions through the wall outline and
// the collision resolver. Whatever the input: every pose reached is finite,
// the resolver gives up after its pass limit (at most one pose per pass), and
// a footprint that starts clear of every wall is clear of every wall where
// the motion ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "SimWorld.hpp"
#include "collision.hpp"

using namespace libzel::sim;

namespace {

constexpr float kReach = 1000.0F;  // cm: coordinates stay within a large table

bool clearOfWalls(SimPose pose, const SimWorld& world) {
    for (const MapElement& segment : world.walls()) {
        if (contactWithWall(pose, world, segment).hit) {
            return false;
        }
    }
    return true;
}

bool isFinite(SimPose p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.heading); }

// Prints the whole case, so a broken invariant can be reproduced by hand.
[[noreturn]] void fail(const char* what, const SimWorld& world, SimPose start, SimPose target, SimPose end) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::fprintf(stderr, "  table %.9g x %.9g; footprint width %.9g length %.9g; pose offset (%.9g, %.9g)\n",
                 world.map().width, world.map().height, world.footprintWidth, world.footprintLength, world.poseOffsetX,
                 world.poseOffsetY);
    for (const MapElement& e : world.map().elements) {
        std::fprintf(stderr, "  %s (%.9g, %.9g)-(%.9g, %.9g) width %.9g\n",
                     e.kind == MapElementKind::Wall ? "wall" : "line", e.x1, e.y1, e.x2, e.y2, e.width);
    }
    std::fprintf(stderr, "  start (%.9g, %.9g, %.9g) target (%.9g, %.9g, %.9g) end (%.9g, %.9g, %.9g)\n", start.x,
                 start.y, start.heading, target.x, target.y, target.heading, end.x, end.y, end.heading);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto coordinate = [&] { return in.ConsumeFloatingPointInRange(-kReach, kReach); };

    SimMap map;
    if (in.ConsumeBool()) {
        map.width = in.ConsumeFloatingPointInRange(0.0F, kReach);
        map.height = in.ConsumeFloatingPointInRange(0.0F, kReach);
    }
    const int walls = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < walls; ++i) {
        MapElement e;
        e.kind = in.ConsumeBool() ? MapElementKind::Wall : MapElementKind::Line;
        e.x1 = coordinate();
        e.y1 = coordinate();
        // Short walls as often as long ones: their ends are where footprints
        // catch.
        if (in.ConsumeBool()) {
            e.x2 = e.x1 + in.ConsumeFloatingPointInRange(-30.0F, 30.0F);
            e.y2 = e.y1 + in.ConsumeFloatingPointInRange(-30.0F, 30.0F);
        } else {
            e.x2 = coordinate();
            e.y2 = coordinate();
        }
        e.width = in.ConsumeFloatingPointInRange(0.0F, 20.0F);
        map.elements.push_back(e);
    }

    SimWorld world{map};
    world.footprintWidth = in.ConsumeFloatingPointInRange(0.0F, 60.0F);
    world.footprintLength = in.ConsumeFloatingPointInRange(0.0F, 60.0F);
    world.poseOffsetX = in.ConsumeFloatingPointInRange(-20.0F, 20.0F);
    world.poseOffsetY = in.ConsumeFloatingPointInRange(-20.0F, 20.0F);

    const SimPose start{coordinate(), coordinate(), in.ConsumeFloatingPointInRange(-kPi, kPi)};
    const SimPose target{start.x + in.ConsumeFloatingPointInRange(-200.0F, 200.0F),
                         start.y + in.ConsumeFloatingPointInRange(-200.0F, 200.0F),
                         start.heading + in.ConsumeFloatingPointInRange(-7.0F, 7.0F)};

    const bool startedClear = clearOfWalls(start, world);
    const std::vector<SimPose> reached = simulateSegment(start, target, world, world.walls());
    const SimPose end = reached.empty() ? start : reached.back();

    for (const SimPose& p : reached) {
        if (!isFinite(p)) {
            fail("a pose is not finite", world, start, target, p);
        }
    }
    if (reached.size() > static_cast<std::size_t>(kMaxResolvePasses)) {
        fail("more poses than passes allowed", world, start, target, end);
    }
    if (startedClear && !clearOfWalls(end, world)) {
        fail("a footprint that started clear ended in a wall", world, start, target, end);
    }
    return 0;
}
