// Random rays against random wall segments. The distance is finite, between
// 0 and the limit; a shorter limit only cuts it off; dropping a wall never
// brings the nearest hit closer.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "SimWorld.hpp"
#include "sensors.hpp"

using namespace libzel::sim;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto coordinate = [&] { return in.ConsumeFloatingPointInRange(-1000.0F, 1000.0F); };

    const float ox = coordinate();
    const float oy = coordinate();
    const float angle = in.ConsumeFloatingPointInRange(-10.0F, 10.0F);
    const float limit = in.ConsumeFloatingPointInRange(0.0F, 2000.0F);
    std::vector<MapElement> walls(in.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (MapElement& w : walls) {
        w = MapElement{MapElementKind::Wall, coordinate(), coordinate(), coordinate(), coordinate(), 0.0F};
        if (in.ConsumeBool()) {  // through or near the origin of the ray
            w.x1 = ox + in.ConsumeFloatingPointInRange(-5.0F, 5.0F);
            w.y1 = oy + in.ConsumeFloatingPointInRange(-5.0F, 5.0F);
        }
    }

    const float distance = castRay(ox, oy, angle, limit, walls);
    check(std::isfinite(distance));
    check(distance >= 0.0F && distance <= limit);

    const float shorter = in.ConsumeFloatingPointInRange(0.0F, limit);
    check(castRay(ox, oy, angle, shorter, walls) == std::min(distance, shorter));

    if (!walls.empty()) {
        walls.erase(walls.begin() +
                    static_cast<std::ptrdiff_t>(in.ConsumeIntegralInRange<std::size_t>(0, walls.size() - 1)));
        check(castRay(ox, oy, angle, limit, walls) >= distance);
    }
    return 0;
}
