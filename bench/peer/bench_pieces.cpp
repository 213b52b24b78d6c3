// What pieces on the table cost a tick. A robot drives straight down a
// 1000 x 100 cm table at half speed in ticks of 10 ms:
//
// - resting: 20 discs lie at rest along the table's far side, out of its
//   way, against the same drive on the table without them;
// - moving: the robot pushes a pack of 20 discs (4 across, 5 deep) ahead of
//   it, against Box2D stepping the same bodies alone (the same discs, floor
//   friction joints, walls, and a kinematic box moved along the robot's
//   recorded path, with the same sub-steps and iterations) plus the tick
//   without pieces.
//
// The runs alternate in rounds timed by this thread's CPU time; the table
// gives the median of the rounds in nanoseconds per tick and the ratios,
// with the most each may be.
//
// Usage: tarvik_bench_pieces [rounds=7] [ticks=3000]

#include <box2d/box2d.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "SimWorld.hpp"
#include "collision.hpp"

namespace {

using libzel::sim::FootprintBox;
using libzel::sim::PieceDef;
using libzel::sim::PieceShape;
using libzel::sim::SimWorld;
using libzel::sim::WorldDef;

double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

constexpr float kDt = 0.01F;
constexpr float kRadius = 1.5F;
constexpr float kMass = 0.05F;
constexpr float kFriction = 0.3F;
// The engine settings the simulation steps pieces with (PieceTable.cpp).
constexpr float kSubStep = 0.004F;
constexpr int kVelocityIterations = 8;
constexpr int kPositionIterations = 10;

PieceDef disc(int i, double x, double y) {
    PieceDef piece;
    char name[16];
    std::snprintf(name, sizeof name, "d%d", i);
    piece.name = name;
    piece.shape = PieceShape::Disc;
    piece.radius = kRadius;
    piece.x = x;
    piece.y = y;
    piece.mass = kMass;
    piece.friction = kFriction;
    return piece;
}

WorldDef table() {
    WorldDef def = libzel::sim::defaultWorldDef();
    def.table = {1000.0, 100.0};
    def.start = {30.0, 50.0, 0.0};
    return def;
}

std::vector<PieceDef> resting() {
    std::vector<PieceDef> pieces;
    for (int i = 0; i < 20; ++i) {
        pieces.push_back(disc(i, 40.0 + 20.0 * i, 90.0));
    }
    return pieces;
}

std::vector<PieceDef> pack() {
    std::vector<PieceDef> pieces;
    for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 4; ++col) {
            pieces.push_back(disc(row * 4 + col, 45.0 + 3.2 * row, 45.2 + 3.2 * col));
        }
    }
    return pieces;
}

SimWorld driving(std::vector<PieceDef> pieces) {
    WorldDef def = table();
    def.pieces = std::move(pieces);
    SimWorld world(def);
    world.setMotorPercent(world.diffPorts[0], 50);
    world.setMotorPercent(world.diffPorts[1], 50);
    return world;
}

double timeTicks(const SimWorld& start, int ticks) {
    SimWorld world = start;
    const double begin = cpuNow();
    for (int i = 0; i < ticks; ++i) {
        world.tick(kDt);
    }
    return (cpuNow() - begin) / ticks;
}

// The pieces of `pieces` with the walls of `world`'s table in a Box2D world
// of their own, and a kinematic box moved along `path` (the robot's body).
double timeBox2d(const SimWorld& world, const std::vector<PieceDef>& pieces, const std::vector<FootprintBox>& path) {
    b2World engine(b2Vec2(0.0F, 0.0F));
    b2BodyDef groundDef;
    b2Body* ground = engine.CreateBody(&groundDef);
    for (const auto& wall : world.walls()) {
        b2EdgeShape edge;
        edge.SetTwoSided(b2Vec2(wall.x1, wall.y1), b2Vec2(wall.x2, wall.y2));
        ground->CreateFixture(&edge, 0.0F);
    }
    b2BodyDef robotDef;
    robotDef.type = b2_kinematicBody;
    robotDef.position = b2Vec2(path.front().centreX, path.front().centreY);
    b2Body* robot = engine.CreateBody(&robotDef);
    b2PolygonShape body;
    body.SetAsBox(path.front().halfLength, path.front().halfWidth);
    robot->CreateFixture(&body, 0.0F);
    for (const auto& piece : pieces) {
        b2BodyDef def;
        def.type = b2_dynamicBody;
        def.position = b2Vec2(static_cast<float>(piece.x), static_cast<float>(piece.y));
        b2Body* disc = engine.CreateBody(&def);
        b2CircleShape circle;
        circle.m_radius = kRadius;
        b2FixtureDef fixture;
        fixture.shape = &circle;
        fixture.density = kMass / (3.1415927F * kRadius * kRadius);
        fixture.friction = 0.3F;
        disc->CreateFixture(&fixture);
        b2FrictionJointDef joint;
        joint.Initialize(ground, disc, disc->GetWorldCenter());
        joint.maxForce = kFriction * kMass * 981.0F;
        joint.maxTorque = joint.maxForce * kRadius * 2.0F / 3.0F;
        engine.CreateJoint(&joint);
    }
    const int steps = static_cast<int>(std::ceil(kDt / kSubStep - 1e-4F));
    const float h = kDt / static_cast<float>(steps);
    const double begin = cpuNow();
    for (std::size_t i = 1; i < path.size(); ++i) {
        const FootprintBox& a = path[i - 1];
        const FootprintBox& b = path[i];
        robot->SetLinearVelocity(b2Vec2((b.centreX - a.centreX) / kDt, (b.centreY - a.centreY) / kDt));
        for (int k = 0; k < steps; ++k) {
            engine.Step(h, kVelocityIterations, kPositionIterations);
        }
    }
    return (cpuNow() - begin) / static_cast<double>(path.size() - 1);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const int ticks = argc > 2 ? std::atoi(argv[2]) : 3000;

    const SimWorld bare = driving({});
    SimWorld still = driving(resting());
    for (int i = 0; i < 100; ++i) {
        still.tick(kDt);  // the pieces fall asleep; the robot drives on
    }
    const SimWorld bareFromThere = [&] {
        SimWorld world = bare;
        world.pose = still.pose;
        world.wheelSpeed = still.wheelSpeed;
        return world;
    }();
    const SimWorld pushing = driving(pack());
    std::vector<FootprintBox> path;
    {
        SimWorld world = pushing;
        path.push_back(libzel::sim::footprintBox(world.pose, world));
        for (int i = 0; i < ticks; ++i) {
            world.tick(kDt);
            path.push_back(libzel::sim::footprintBox(world.pose, world));
        }
        int moved = 0;
        for (const auto& piece : world.pieces.pieces()) {
            moved += piece.pose.x > 100.0F ? 1 : 0;
        }
        std::printf("pieces pushed more than 50 cm: %d of 20\n", moved);
    }

    std::vector<double> plain;
    std::vector<double> amongResting;
    std::vector<double> withMoving;
    std::vector<double> engineOnly;
    for (int r = 0; r < rounds; ++r) {
        plain.push_back(timeTicks(bareFromThere, ticks));
        amongResting.push_back(timeTicks(still, ticks));
        withMoving.push_back(timeTicks(pushing, ticks));
        engineOnly.push_back(timeBox2d(pushing, pack(), path));
    }
    const double tick = median(plain);
    const double resting = median(amongResting);
    const double moving = median(withMoving);
    const double engine = median(engineOnly);
    std::printf("%-44s %10s\n", "ns per tick (median of rounds)", "ns");
    std::printf("%-44s %10.0f\n", "tick without pieces", tick);
    std::printf("%-44s %10.0f\n", "tick among 20 resting pieces", resting);
    std::printf("%-44s %10.0f\n", "tick pushing 20 pieces", moving);
    std::printf("%-44s %10.0f\n", "Box2D's own step of the same bodies", engine);
    std::printf("resting / without:              %.2fx (at most 1.20x)\n", resting / tick);
    std::printf("moving / (Box2D + without):     %.2fx (at most 1.20x)\n", moving / (engine + tick));
    return 0;
}
