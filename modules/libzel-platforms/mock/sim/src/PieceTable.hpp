#pragma once

// The pieces on the table (discs and boxes the robot pushes), moved by a 2D
// rigid-body engine: the walls and the border stand still, the floor holds
// each piece back by dry friction, and the robot's body sweeps through them
// from one tick's pose to the next.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimPose.hpp"
#include "WorldDef.hpp"
#include "grippers.hpp"

namespace libzel::sim {

struct MapElement;
struct FootprintBox;
struct Aabb;
class WallGrid;

// Standard gravity, m/s^2: a piece of mass m and floor friction mu needs
// mu * m * kGravity newtons to slide.
inline constexpr float kGravity = 9.81F;

// A piece as the world keeps it (single precision) and where it is.
struct SimPiece {
    std::string name;
    PieceShape shape = PieceShape::Disc;
    float radius = 0.0F;  // disc, cm
    float width = 0.0F;   // box: across its heading, cm
    float length = 0.0F;  // box: along its heading, cm
    float mass = 0.0F;    // kg
    float friction = 0.0F;
    SimPose pose;  // its centre and heading
};

// A convex outline on the table: a disc (centre and radius) or a polygon
// of 2 (a segment) to 4 corners, counter-clockwise.
struct Outline {
    bool disc = false;
    float cx = 0.0F;
    float cy = 0.0F;
    float radius = 0.0F;
    std::array<std::array<float, 2>, 4> corners{};
    std::size_t count = 0;
};

Outline outlineOf(const SimPiece& piece);
Outline outlineOf(const FootprintBox& box);
Outline outlineOf(const MapElement& segment);

// The rectangle around an outline.
Aabb boundsOf(const Outline& outline);

// How deep two outlines overlap, cm: the shortest move that parts them; 0
// or less when they are apart.
float penetration(const Outline& a, const Outline& b);

// The wall segments of a piece's outline (a disc's as a polygon around
// it), for the robot's resolver to stop at: grown by the gap the engine
// keeps between bodies at rest, under 0.02 cm. With `clearOf` (the robot
// where its motion starts) grown no further than keeps it clear of them,
// and shrunk where it overlaps the piece already: the resolver lets a
// footprint through walls it starts in.
std::vector<MapElement> outlineWalls(const SimPiece& piece, const Outline* clearOf = nullptr);

// What one tick did to the pieces.
struct PieceStep {
    // Pieces that could not make way: pressed into a wall, another piece or
    // the robot's footprint deeper than kPinchDepth, or pushed with more
    // force than the drive has. Indices, ascending.
    std::vector<std::size_t> blocked;
    // The force the robot pushed with, N: the floor friction of every piece
    // it pressed on, directly or through others.
    float load = 0.0F;
};

// Where a piece is in the engine and how it moves: what a match's robots
// pass on to each other's tables after each tick.
struct PieceMotion {
    float x = 0.0F;
    float y = 0.0F;
    float angle = 0.0F;  // rad, as the engine keeps it
    float vx = 0.0F;     // cm/s
    float vy = 0.0F;
    float spin = 0.0F;  // rad/s
    bool awake = false;
    bool operator==(const PieceMotion&) const = default;
};

// Everything on the table but the robot: the pieces, the wall outline they
// hit, and the engine that moves them. Without pieces there is no engine
// and nothing to do. A copy holds an engine of its own, built from the
// pieces as they stand and move.
class PieceTable {
public:
    // How deep a piece may be pressed into anything before it counts as
    // unable to make way, cm.
    static constexpr float kPinchDepth = 0.02F;

    PieceTable();
    // The pieces of a checked description on a table with this wall outline
    // (the border among it).
    PieceTable(const std::vector<PieceDef>& pieces, const std::vector<MapElement>& walls);
    PieceTable(const PieceTable& other);
    PieceTable& operator=(const PieceTable& other);
    PieceTable(PieceTable&&) noexcept;
    PieceTable& operator=(PieceTable&&) noexcept;
    ~PieceTable();

    // The table's wall outline changed: the pieces stay where they are, at
    // rest.
    void setWalls(const std::vector<MapElement>& walls);

    // Segments that block the pieces as the walls do besides them (in a
    // match, the other robots' footprints where they stand), until the
    // next call.
    void setObstacles(const std::vector<MapElement>& segments);

    // Every piece's motion, by piece; and the pieces moved to it (as
    // another table of the same pieces left them). A piece this table
    // carries keeps its own.
    std::vector<PieceMotion> motion() const;
    void setMotion(const std::vector<PieceMotion>& motion);

    bool empty() const { return pieces_.empty(); }
    std::size_t size() const { return pieces_.size(); }
    // The pieces with their poses after the last step.
    const std::vector<SimPiece>& pieces() const { return pieces_; }

    // Whether every piece is at rest and clear of `area` (the robot's body
    // swept through a tick, or more): a step would move nothing.
    bool restsClearOf(const Aabb& area) const;

    // Sweeps the robot's body from `from` to `to` over dt seconds and moves
    // the pieces for that time. The pieces in `fixed` stand still through
    // it, as walls. `walls` finds the wall segments near a piece. Pieces all
    // at rest and out of the robot's way cost nothing.
    PieceStep step(const FootprintBox& from, const FootprintBox& to, float dt, const WallGrid& walls, float stallForce,
                   const std::vector<std::size_t>& fixed);
    // Takes back everything since the last mark(): the pieces' poses and
    // motion and the robot's body.
    void mark();
    void restore();

    // Distance along the ray from (ox, oy) in direction angle to the
    // nearest piece's outline, or limit when none is nearer.
    float castRay(float ox, float oy, float angle, float limit) const;

    // Holds piece i at `inBody`, its pose in the frame of the robot's body
    // (its footprint's centre, heading along the body): from now on each
    // step carries it with the body, pushing other pieces as the body does;
    // it drags on the floor, its friction part of the step's load, and is
    // never among the blocked. nullopt lets it go, at rest where it is.
    // With `body` (where the body stands) it is put where it is held at once.
    void carry(std::size_t i, std::optional<SimPose> inBody, std::optional<SimPose> body = std::nullopt);
    // Piece i's pose in the body's frame while it is carried.
    std::optional<SimPose> carried(std::size_t i) const { return i < carried_.size() ? carried_[i] : std::nullopt; }

    // The claws' jaws, in the body's frame, where they are to stand at the
    // end of the next step: through it they move there from where they
    // stood (each along its own line, across the body), pushing pieces as
    // the body does; a piece pressed into one cannot make way.
    void setJaws(const std::vector<BodySegment>& jaws);
    // They stand there already: a tick that needs no step moved them.
    void placeJaws() { jawsFrom_ = jaws_; }

private:
    struct Engine;
    struct Saved;

    void build();
    void buildObstacles();
    void noteBounds();

    std::vector<SimPiece> pieces_;
    std::vector<MapElement> walls_;
    std::vector<MapElement> obstacles_;
    std::vector<std::optional<SimPose>> carried_;  // by piece
    std::vector<BodySegment> jaws_;
    std::vector<BodySegment> jawsFrom_;  // where they stood after the last step
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<Saved> saved_;
    bool anyAwake_ = true;              // whether a piece moved, or may move, in the engine
    std::array<float, 4> allBounds_{};  // around every piece after the last step: min x, min y, max x, max y
};

}  // namespace libzel::sim
