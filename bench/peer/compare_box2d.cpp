// Side by side with Box2D: one box robot, 20 cm long and 15 cm wide, driven
// forward at 0.27 m/s while turning at 0.3 rad/s, stepped by 0.05 s among
// static wall segments, so that it meets walls and slides along them. Box2D
// runs 8 velocity and 3 position iterations per step. Three workloads: one
// long drive from the scene's start (in clutter both robots soon end wedged
// in a pocket, pressing on); pinned, the same drive timed only once both
// robots are pressed into the walls of the 996-wall maze and of a
// 1,000-segment random table; and roaming, short drives from many clear
// places. The two simulators run in alternated rounds and are timed by the
// CPU time of this thread; the tables give the median of the rounds in
// nanoseconds per step, and the cost of one range ray in the maze against
// Box2D's ray cast.
//
// Usage: tarvik_bench_box2d [rounds=5] [steps=20000]

#include <box2d/box2d.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "PeerScenes.hpp"
#include "SimWorld.hpp"
#include "WallGrid.hpp"
#include "collision.hpp"
#include "sensors.hpp"

namespace {

using tarvik::bench::PeerScene;

// The CPU time of the calling thread: other work on the machine does not
// count against either simulator.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
    }
};

constexpr float kStep = 0.05F;     // s
constexpr float kSpeed = 0.27F;    // m/s
constexpr float kTurnRate = 0.3F;  // rad/s
// Steps driven before the pinned workload is timed: by then both robots
// are pressed into the walls of the pinned scenes.
constexpr int kStepsToPin = 2000;
constexpr float kRayRange = 80.0F;  // cm

double nanosecondsPer(Clock::duration elapsed, int count) {
    return std::chrono::duration<double, std::nano>(elapsed).count() / count;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

libzel::sim::SimMap mapOf(const PeerScene& scene) {
    libzel::sim::SimMap map{scene.tableWidth, scene.tableHeight, {}};
    for (const auto& w : scene.walls) {
        map.elements.push_back({libzel::sim::MapElementKind::Wall, w.x1, w.y1, w.x2, w.y2, w.width});
    }
    return map;
}

// The turn rate of step i: steady, or varied by the share either way from
// one step to the next, so that a pinned robot never asks for the same
// motion twice in a row.
float turnRateAt(int i, float share) { return kTurnRate * (1.0F + (i % 2 == 0 ? -share : share)); }

// --- tarvik ---

// Sets the wheels of the robot to the speeds that drive it forward at the
// benchmark's speed while turning at turnRate.
void commandTarvik(libzel::sim::SimWorld& w, float turnRate) {
    const float sum = 2.0F * kSpeed / w.wheelRadius;                   // w0 + w1
    const float difference = turnRate * w.trackWidth / w.wheelRadius;  // w1 - w0
    w.wheelTarget = {(sum - difference) / 2.0F, (sum + difference) / 2.0F, 0.0F, 0.0F};
    w.wheelSpeed = w.wheelTarget;
}

// A differential robot whose wheels already turn at the speeds that give
// the benchmark's motion, with no friction: every tick moves and turns it
// the same.
std::unique_ptr<libzel::sim::SimWorld> tarvikRobot(const PeerScene& scene) {
    auto w = std::make_unique<libzel::sim::SimWorld>(mapOf(scene));
    w->footprintWidth = 15.0F;
    w->footprintLength = 20.0F;
    w->wheelRadius = 0.03F;
    w->trackWidth = 0.15F;
    w->maxWheelSpeed = 15.0F;
    w->motorTimeConstant = 0.1F;
    w->ticksToRad = libzel::sim::kTwoPi / 1440.0F;
    w->bemfToTicksPerSec = 1.0F;
    commandTarvik(*w, kTurnRate);
    w->pose = {scene.startX, scene.startY, scene.startHeading};
    return w;
}

struct Run {
    double nsPerStep;
    double travelled;  // cm, the length of the path driven
};

// How a drive is timed: after `untimed` steady steps, `steps` steps whose
// turn rate varies by `share` (0: steady).
struct Timing {
    int steps;
    int untimed = 0;
    float share = 0.0F;
};

Run runTarvik(const PeerScene& scene, Timing timing) {
    const auto w = tarvikRobot(scene);
    for (int i = 0; i < timing.untimed; ++i) {
        w->tick(kStep);
    }
    const int steps = timing.steps;
    double travelled = 0.0;
    const auto t0 = Clock::now();
    for (int i = 0; i < steps; ++i) {
        const libzel::sim::SimPose before = w->pose;
        if (timing.share != 0.0F) {
            commandTarvik(*w, turnRateAt(i, timing.share));
        }
        w->tick(kStep);
        travelled += std::hypot(w->pose.x - before.x, w->pose.y - before.y);
    }
    const auto t1 = Clock::now();
    return {nanosecondsPer(t1 - t0, steps), travelled};
}

// --- Box2D, in metres ---

void addEdge(b2Body* ground, float x1, float y1, float x2, float y2) {
    b2EdgeShape edge;
    edge.SetTwoSided(b2Vec2(x1 / 100.0F, y1 / 100.0F), b2Vec2(x2 / 100.0F, y2 / 100.0F));
    ground->CreateFixture(&edge, 0.0F);
}

// The same outline tarvik builds: one edge per thin wall, four per thick
// one, then the border.
std::unique_ptr<b2World> box2dWorld(const PeerScene& scene, int& edges) {
    auto world = std::make_unique<b2World>(b2Vec2(0.0F, 0.0F));
    b2BodyDef groundDef;
    b2Body* ground = world->CreateBody(&groundDef);
    edges = 0;
    for (const auto& outline : libzel::sim::buildWallSegments(mapOf(scene))) {
        addEdge(ground, outline.x1, outline.y1, outline.x2, outline.y2);
        ++edges;
    }
    return world;
}

// Drives the robot forward while turning slowly for `steps` steps (8
// velocity and 3 position iterations), the turn rate varied by `share`;
// returns the distance driven, cm.
double driveBox2d(b2World& world, b2Body& robot, int steps, float share = 0.0F) {
    double travelled = 0.0;
    for (int i = 0; i < steps; ++i) {
        const b2Vec2 before = robot.GetPosition();
        const float h = robot.GetAngle();
        robot.SetLinearVelocity(b2Vec2(kSpeed * std::cos(h), kSpeed * std::sin(h)));
        robot.SetAngularVelocity(turnRateAt(i, share));
        world.Step(kStep, 8, 3);
        const b2Vec2 after = robot.GetPosition();
        travelled += 100.0 * std::hypot(after.x - before.x, after.y - before.y);
    }
    return travelled;
}

Run runBox2d(const PeerScene& scene, Timing timing) {
    int edges = 0;
    const auto world = box2dWorld(scene, edges);
    b2BodyDef bodyDef;
    bodyDef.type = b2_dynamicBody;
    bodyDef.position.Set(scene.startX / 100.0F, scene.startY / 100.0F);
    bodyDef.angle = scene.startHeading;
    b2Body* robot = world->CreateBody(&bodyDef);
    b2PolygonShape box;
    box.SetAsBox(0.10F, 0.075F);  // half of 20 cm along the heading, of 15 cm across
    robot->CreateFixture(&box, 1.0F);
    driveBox2d(*world, *robot, timing.untimed);

    const auto t0 = Clock::now();
    const double travelled = driveBox2d(*world, *robot, timing.steps, timing.share);
    const auto t1 = Clock::now();
    return {nanosecondsPer(t1 - t0, timing.steps), travelled};
}

// --- roaming: many short drives from clear places all over the table ---

constexpr int kStepsPerStart = 20;

// Poses spread over the table where the footprint touches no wall, so that
// the robot keeps meeting new walls instead of staying wedged in one place.
std::vector<libzel::sim::SimPose> clearStarts(const PeerScene& scene, int count) {
    const auto w = tarvikRobot(scene);
    std::vector<libzel::sim::SimPose> starts;
    std::uint32_t state = 4242U;
    auto next = [&] {
        state = state * 1664525U + 1013904223U;
        return static_cast<float>(state >> 8) * (1.0F / 16777216.0F);
    };
    while (static_cast<int>(starts.size()) < count) {
        const libzel::sim::SimPose p{scene.tableWidth * (0.05F + 0.9F * next()),
                                     scene.tableHeight * (0.05F + 0.9F * next()), 6.2831855F * next() - 3.1415927F};
        bool clear = true;
        for (const auto& segment : w->walls()) {
            if (libzel::sim::contactWithWall(p, *w, segment).hit) {
                clear = false;
                break;
            }
        }
        if (clear) {
            starts.push_back(p);
        }
    }
    return starts;
}

Run roamTarvik(const PeerScene& scene, const std::vector<libzel::sim::SimPose>& starts) {
    const auto w = tarvikRobot(scene);
    double travelled = 0.0;
    const auto t0 = Clock::now();
    for (const libzel::sim::SimPose& start : starts) {
        w->pose = start;
        for (int i = 0; i < kStepsPerStart; ++i) {
            const libzel::sim::SimPose before = w->pose;
            w->tick(kStep);
            travelled += std::hypot(w->pose.x - before.x, w->pose.y - before.y);
        }
    }
    const auto t1 = Clock::now();
    return {nanosecondsPer(t1 - t0, kStepsPerStart * static_cast<int>(starts.size())), travelled};
}

Run roamBox2d(const PeerScene& scene, const std::vector<libzel::sim::SimPose>& starts) {
    int edges = 0;
    const auto world = box2dWorld(scene, edges);
    b2BodyDef bodyDef;
    bodyDef.type = b2_dynamicBody;
    b2Body* robot = world->CreateBody(&bodyDef);
    b2PolygonShape box;
    box.SetAsBox(0.10F, 0.075F);
    robot->CreateFixture(&box, 1.0F);
    double travelled = 0.0;
    const auto t0 = Clock::now();
    for (const libzel::sim::SimPose& start : starts) {
        robot->SetTransform(b2Vec2(start.x / 100.0F, start.y / 100.0F), start.heading);
        travelled += driveBox2d(*world, *robot, kStepsPerStart);
    }
    const auto t1 = Clock::now();
    return {nanosecondsPer(t1 - t0, kStepsPerStart * static_cast<int>(starts.size())), travelled};
}

// --- rays ---

struct Ray {
    float x, y, angle;
};

// Rays from random points of the table's middle in random directions.
std::vector<Ray> raysIn(const PeerScene& scene, int count) {
    std::vector<Ray> rays;
    std::uint32_t state = 99U;
    auto next = [&] {
        state = state * 1664525U + 1013904223U;
        return static_cast<float>(state >> 8) * (1.0F / 16777216.0F);
    };
    for (int i = 0; i < count; ++i) {
        rays.push_back({scene.tableWidth * (0.1F + 0.8F * next()), scene.tableHeight * (0.1F + 0.8F * next()),
                        6.2831855F * next()});
    }
    return rays;
}

class ClosestHit : public b2RayCastCallback {
public:
    float ReportFixture(b2Fixture*, const b2Vec2&, const b2Vec2&, float fraction) override {
        closest = std::min(closest, fraction);
        return fraction;  // clip the ray here: only nearer hits matter
    }
    float closest = 1.0F;
};

struct RayRun {
    double nsPerRay;
    double sum;  // sum of the distances, cm, to compare the two
};

RayRun raysTarvik(const libzel::sim::WallGrid& grid, const std::vector<Ray>& rays, int repeats) {
    double sum = 0.0;
    const auto t0 = Clock::now();
    for (int r = 0; r < repeats; ++r) {
        for (const Ray& ray : rays) {
            sum += libzel::sim::castRay(ray.x, ray.y, ray.angle, kRayRange, grid);
        }
    }
    const auto t1 = Clock::now();
    return {nanosecondsPer(t1 - t0, repeats * static_cast<int>(rays.size())), sum / repeats};
}

RayRun raysBox2d(const b2World& world, const std::vector<Ray>& rays, int repeats) {
    double sum = 0.0;
    const auto t0 = Clock::now();
    for (int r = 0; r < repeats; ++r) {
        for (const Ray& ray : rays) {
            const b2Vec2 from(ray.x / 100.0F, ray.y / 100.0F);
            const b2Vec2 to = from + (kRayRange / 100.0F) * b2Vec2(std::cos(ray.angle), std::sin(ray.angle));
            ClosestHit hit;
            world.RayCast(&hit, from, to);
            sum += hit.closest * kRayRange;
        }
    }
    const auto t1 = Clock::now();
    return {nanosecondsPer(t1 - t0, repeats * static_cast<int>(rays.size())), sum / repeats};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int steps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;

    const std::vector<PeerScene> scenes = {
        tarvik::bench::arenaScene(),
        tarvik::bench::mazeScene(),
        tarvik::bench::randomThinWalls("random 10", 10, 7U),
        tarvik::bench::randomThinWalls("random 100", 100, 7U),
        tarvik::bench::randomThinWalls("random 10000", 10000, 7U),
    };

    // One table of one workload: the median of the alternated rounds.
    auto table = [&](const char* title, const std::vector<PeerScene>& list, auto&& tarvikRun, auto&& box2dRun) {
        std::printf("\n%s\n", title);
        std::printf("%-20s %9s %14s %14s %8s\n", "scene", "segments", "tarvik ns", "box2d ns", "ratio");
        double mazeTick = 0.0;
        double tenThousandTick = 0.0;
        for (const PeerScene& scene : list) {
            std::vector<double> tarvik;
            std::vector<double> box2d;
            Run lastTarvik{};
            Run lastBox2d{};
            for (int r = 0; r < rounds; ++r) {
                lastTarvik = tarvikRun(scene);
                tarvik.push_back(lastTarvik.nsPerStep);
                lastBox2d = box2dRun(scene);
                box2d.push_back(lastBox2d.nsPerStep);
            }
            const std::size_t segments = libzel::sim::buildWallSegments(mapOf(scene)).size();
            const double t = median(tarvik);
            const double b = median(box2d);
            std::printf("%-20s %9zu %14.0f %14.0f %8.2f   (driven: tarvik %.2f m, box2d %.2f m)\n", scene.name.c_str(),
                        segments, t, b, t / b, lastTarvik.travelled / 100.0, lastBox2d.travelled / 100.0);
            if (scene.name == "maze") {
                mazeTick = t;
            }
            if (scene.name == "random 10000") {
                tenThousandTick = t;
            }
        }
        if (mazeTick > 0.0 && tenThousandTick > 0.0) {
            std::printf("tarvik tick cost, 10000 random walls against the 1000-segment maze: %.2fx\n",
                        tenThousandTick / mazeTick);
        }
    };

    std::printf("ns per step of %.2f s, median of %d alternated rounds\n", static_cast<double>(kStep), rounds);
    table(("One drive of " + std::to_string(steps) + " steps from the start").c_str(), scenes,
          [&](const PeerScene& scene) { return runTarvik(scene, {steps}); },
          [&](const PeerScene& scene) { return runBox2d(scene, {steps}); });

    // Pressed into the walls: the same drive, timed from the step both
    // robots are pinned in a pocket of the clutter.
    std::vector<PeerScene> pinned = {tarvik::bench::mazeScene(), tarvik::bench::randomTableScene()};
    for (PeerScene& scene : pinned) {
        scene.name += " pinned";
    }
    const Timing steady{steps, kStepsToPin};
    table(("Pinned: " + std::to_string(steps) + " steps after " + std::to_string(kStepsToPin) +
           " untimed ones, the command steady")
              .c_str(),
          pinned, [&](const PeerScene& scene) { return runTarvik(scene, steady); },
          [&](const PeerScene& scene) { return runBox2d(scene, steady); });
    // A steady command asks for the same motion from the same pose on every
    // pinned step, which tarvik answers from the last step; with the turn
    // rate varied by 0.1% from step to step every pinned step is worked out.
    const Timing varied{steps, kStepsToPin, 0.001F};
    table(
        "Pinned, the turn rate varied by 0.1% from step to step", pinned,
        [&](const PeerScene& scene) { return runTarvik(scene, varied); },
        [&](const PeerScene& scene) { return runBox2d(scene, varied); });
    std::vector<std::vector<libzel::sim::SimPose>> starts;
    for (const PeerScene& scene : scenes) {
        starts.push_back(clearStarts(scene, std::max(1, steps / kStepsPerStart)));
    }
    auto startsOf = [&](const PeerScene& scene) -> const std::vector<libzel::sim::SimPose>& {
        return starts[static_cast<std::size_t>(&scene - scenes.data())];
    };
    table(("Roaming: " + std::to_string(kStepsPerStart) + " steps from each of " +
           std::to_string(std::max(1, steps / kStepsPerStart)) + " clear places")
              .c_str(),
          scenes, [&](const PeerScene& scene) { return roamTarvik(scene, startsOf(scene)); },
          [&](const PeerScene& scene) { return roamBox2d(scene, startsOf(scene)); });

    // Range rays in the maze.
    const PeerScene maze = tarvik::bench::mazeScene();
    const libzel::sim::SimWorld mazeWorld(mapOf(maze));
    int edges = 0;
    const auto mazeBox2d = box2dWorld(maze, edges);
    const std::vector<Ray> rays = raysIn(maze, 1000);
    std::vector<double> tarvikRays;
    std::vector<double> box2dRays;
    RayRun lastTarvik{};
    RayRun lastBox2d{};
    for (int r = 0; r < rounds; ++r) {
        lastTarvik = raysTarvik(mazeWorld.wallGrid(), rays, 50);
        tarvikRays.push_back(lastTarvik.nsPerRay);
        lastBox2d = raysBox2d(*mazeBox2d, rays, 50);
        box2dRays.push_back(lastBox2d.nsPerRay);
    }
    const double t = median(tarvikRays);
    const double b = median(box2dRays);
    std::printf("\nRange rays of 80 cm from 1000 places in the maze\n");
    std::printf("%-20s %9d %14.0f %14.0f %8.2f   (mean distance: tarvik %.2f cm, box2d %.2f cm)\n", "maze ray", edges,
                t, b, t / b, lastTarvik.sum / static_cast<double>(rays.size()),
                lastBox2d.sum / static_cast<double>(rays.size()));
    return 0;
}
