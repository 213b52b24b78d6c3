/*
 * Simulates discs and boxes pushed about on a table seen from above: a Box2D world without gravity
 * holds the pieces as dynamic bodies, and the robot, its jaws and carried pieces are driven
 * through it as kinematic ones. The engine's bodies and bounds run parallel to pieces_ by index,
 * and step() copies the resulting poses back into pieces_, which castRay() and callers read. The
 * outline functions work without the engine; step() uses them afterwards to judge which pieces
 * ended up pinched. build() makes a new engine from the poses and drops carries and the mark, so
 * these have to be set again after it. mark() before a step and restore() after it allow the step
 * to be tried and taken back.
 */
#include "PieceTable.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <box2d/box2d.h>

#include "SimWorld.hpp"
#include "WallGrid.hpp"
#include "collision.hpp"

namespace libzel::sim {

namespace {

// The engine works in cm, kg and s: a piece of a few cm is well inside the
// sizes it is made for, and its contact slop (0.005 cm) far below what the
// table tolerates.
constexpr float kGravityCm = kGravity * 100.0F;  // cm/s^2
constexpr float kNewtonsPerUnit = 0.01F;         // kg cm/s^2 in N
constexpr float kSubStep = 0.004F;               // s, the longest engine step
constexpr int kVelocityIterations = 8;
constexpr int kPositionIterations = 10;
constexpr float kContactFriction = 0.3F;  // between pieces, and pieces and the robot
constexpr std::size_t kDiscSides = 32;    // of the polygon a disc's outline is as walls
constexpr float kSweepMargin = 0.5F;      // cm around the robot's path that wakes a piece

float single(double value) { return static_cast<float>(value); }

// The mean distance from the centre of a width x length rectangle to its
// points: a box's friction torque is mu * m * g times this.
float meanRadius(float width, float length) {
    // A sum over the middles of 64 x 64 equal cells stands in for the integral. A 10 x 10 cm box
    // gives about 3.83 cm.
    constexpr int kCells = 64;
    double sum = 0.0;
    for (int i = 0; i < kCells; ++i) {
        for (int j = 0; j < kCells; ++j) {
            const double u = ((i + 0.5) / kCells - 0.5) * width;
            const double v = ((j + 0.5) / kCells - 0.5) * length;
            sum += std::hypot(u, v);
        }
    }
    return static_cast<float>(sum / (kCells * kCells));
}

// Boxes that merely touch count as overlapping, so a piece right at the edge of a searched area is
// still looked at.
bool overlaps(const Aabb& a, const Aabb& b) {
    return a.minX <= b.maxX && b.minX <= a.maxX && a.minY <= b.maxY && b.minY <= a.maxY;
}

Aabb grown(Aabb box, float margin) {
    return Aabb{box.minX - margin, box.minY - margin, box.maxX + margin, box.maxY + margin};
}

Aabb joined(const Aabb& a, const Aabb& b) {
    return Aabb{std::min(a.minX, b.minX), std::min(a.minY, b.minY), std::max(a.maxX, b.maxX), std::max(a.maxY, b.maxY)};
}

// The interval of an outline along a unit axis.
std::pair<float, float> project(const Outline& o, float ax, float ay) {
    // A disc reaches its radius to both sides of its centre along whatever axis is given, which
    // holds only if (ax, ay) has length 1.
    if (o.disc) {
        const float c = o.cx * ax + o.cy * ay;
        return {c - o.radius, c + o.radius};
    }
    // The interval starts inside out, so the first corner sets both ends.
    float lo = std::numeric_limits<float>::max();
    float hi = std::numeric_limits<float>::lowest();
    for (std::size_t i = 0; i < o.count; ++i) {
        const float p = o.corners[i][0] * ax + o.corners[i][1] * ay;
        lo = std::min(lo, p);
        hi = std::max(hi, p);
    }
    return {lo, hi};
}

// Adds the axes an outline's sides give: each side's normal (a segment's
// direction too), or, for a disc against a polygon, the line from its
// centre to each corner.
void addAxes(const Outline& o, const Outline& other, std::vector<std::array<float, 2>>& axes) {
    const auto add = [&](float x, float y) {
        const float n = std::hypot(x, y);
        // A side of no length, or a corner lying on the disc's centre, has no direction. It adds
        // no axis, which also avoids dividing by 0.
        if (n > 1e-9F) {
            axes.push_back({x / n, y / n});
        }
    };
    if (o.disc) {
        if (other.disc) {
            add(other.cx - o.cx, other.cy - o.cy);
        } else {
            // These are the disc's axes alone; the polygon's side normals come from the second
            // call, with the outlines swapped.
            for (std::size_t i = 0; i < other.count; ++i) {
                add(other.corners[i][0] - o.cx, other.corners[i][1] - o.cy);
            }
        }
        return;
    }
    // Going round a segment's two corners would visit its one side twice, there and back.
    const std::size_t sides = o.count == 2 ? 1 : o.count;
    for (std::size_t i = 0; i < sides; ++i) {
        const auto& p = o.corners[i];
        const auto& q = o.corners[(i + 1) % o.count];
        // The side turned a quarter clockwise, which points outwards for counter-clockwise
        // corners. The sign does not matter to penetration(), which tries both directions along an
        // axis.
        add(q[1] - p[1], p[0] - q[0]);
        if (o.count == 2) {
            // Without this axis a segment would seem to overlap anything that lies on its line
            // beyond its ends.
            add(q[0] - p[0], q[1] - p[1]);
        }
    }
}

b2Vec2 toB2(float x, float y) { return b2Vec2(x, y); }

// Puts each segment of `segments` on `body` as a frictionless two-sided
// edge; a segment of no length is left out.
void addEdges(b2Body& body, const std::vector<MapElement>& segments) {
    for (const MapElement& segment : segments) {
        if (segment.x1 == segment.x2 && segment.y1 == segment.y2) {
            continue;
        }
        b2EdgeShape edge;
        // A two-sided edge stops pieces from either side, so the order of a segment's end points
        // does not matter here.
        edge.SetTwoSided(toB2(segment.x1, segment.y1), toB2(segment.x2, segment.y2));
        b2FixtureDef fixture;
        fixture.shape = &edge;
        // Box2D mixes the friction of two fixtures as the root of their product, so 0 here makes
        // the contact frictionless whatever the piece's own value is.
        fixture.friction = 0.0F;
        body.CreateFixture(&fixture);
    }
}

}  // namespace

// A polygon must have at least one corner, since the box starts from the first one.
Aabb boundsOf(const Outline& o) {
    if (o.disc) {
        return Aabb{o.cx - o.radius, o.cy - o.radius, o.cx + o.radius, o.cy + o.radius};
    }
    Aabb box{o.corners[0][0], o.corners[0][1], o.corners[0][0], o.corners[0][1]};
    for (std::size_t i = 1; i < o.count; ++i) {
        box.minX = std::min(box.minX, o.corners[i][0]);
        box.minY = std::min(box.minY, o.corners[i][1]);
        box.maxX = std::max(box.maxX, o.corners[i][0]);
        box.maxY = std::max(box.maxY, o.corners[i][1]);
    }
    return box;
}

Outline outlineOf(const SimPiece& piece) {
    Outline o;
    if (piece.shape == PieceShape::Disc) {
        o.disc = true;
        o.cx = piece.pose.x;
        o.cy = piece.pose.y;
        o.radius = piece.radius;
        return o;
    }
    const float c = std::cos(piece.pose.heading);
    const float s = std::sin(piece.pose.heading);
    const float hl = piece.length * 0.5F;
    const float hw = piece.width * 0.5F;
    // In the piece's own frame x runs along the heading and y to its left. A box of length 6 and
    // width 2 at the origin with heading 0 gets (3, -1), (3, 1), (-3, 1), (-3, -1), which is
    // counter-clockwise.
    const std::array<std::array<float, 2>, 4> local{{{hl, -hw}, {hl, hw}, {-hl, hw}, {-hl, -hw}}};
    for (std::size_t i = 0; i < 4; ++i) {
        o.corners[i] = {piece.pose.x + c * local[i][0] - s * local[i][1],
                        piece.pose.y + s * local[i][0] + c * local[i][1]};
    }
    o.count = 4;
    return o;
}

Outline outlineOf(const FootprintBox& box) {
    Outline o;
    // The same corner order as for a piece, front right first, but the footprint gives half sizes
    // and its own forward and left directions, so no angle is needed.
    const std::array<std::array<float, 2>, 4> signs{{{1, -1}, {1, 1}, {-1, 1}, {-1, -1}}};
    for (std::size_t i = 0; i < 4; ++i) {
        const float f = signs[i][0] * box.halfLength;
        const float l = signs[i][1] * box.halfWidth;
        o.corners[i] = {box.centreX + box.forwardX * f + box.leftX * l, box.centreY + box.forwardY * f + box.leftY * l};
    }
    o.count = 4;
    return o;
}

Outline outlineOf(const MapElement& segment) {
    Outline o;
    o.corners[0] = {segment.x1, segment.y1};
    o.corners[1] = {segment.x2, segment.y2};
    o.count = 2;
    return o;
}

float penetration(const Outline& a, const Outline& b) {
    // Two discs need no axes: with radii 3 and 2 and centres 4.5 apart they overlap by 0.5. Discs
    // with the same centre give the sum of the radii.
    if (a.disc && b.disc) {
        return a.radius + b.radius - std::hypot(b.cx - a.cx, b.cy - a.cy);
    }
    std::vector<std::array<float, 2>> axes;
    axes.reserve(10);
    addAxes(a, b, axes);
    addAxes(b, a, axes);
    // Two convex outlines are apart exactly when some side normal, or here a line from the disc's
    // centre to a corner, shows a gap between their intervals. Otherwise the smallest overlap
    // found is the shortest way out.
    float least = std::numeric_limits<float>::max();
    for (const auto& axis : axes) {
        const auto [aLo, aHi] = project(a, axis[0], axis[1]);
        const auto [bLo, bHi] = project(b, axis[0], axis[1]);
        // The outlines can be parted in two directions along an axis, and the shorter one counts.
        // Intervals 0 to 5 and 4 to 10 give 1 and 10, so 1.
        least = std::min(least, std::min(aHi - bLo, bHi - aLo));
        // One axis with a gap settles it. The value returned is then the gap on that axis, not the
        // distance between the outlines, so callers may rely on its sign but not on its size.
        if (least <= 0.0F) {
            return least;
        }
    }
    // Without an axis, as between two segments of no length, the outlines count as not
    // overlapping.
    return axes.empty() ? 0.0F : least;
}

namespace {

// The outline's walls grown by `gap` (less than 0: shrunk).
std::vector<MapElement> grownOutlineWalls(const SimPiece& piece, float gap) {
    std::vector<std::array<float, 2>> corners;
    if (piece.shape == PieceShape::Disc) {
        // A polygon around the disc: its sides touch the grown circle.
        const float reach = (piece.radius + gap) / std::cos(std::numbers::pi_v<float> / kDiscSides);
        // The corners lie further out than the circle by 1 / cos(pi / 32), about 0.5 percent: a
        // circle of radius 3 gets corners at about 3.014, while the middles of the sides are at 3.
        for (std::size_t i = 0; i < kDiscSides; ++i) {
            const float a = piece.pose.heading + 2.0F * std::numbers::pi_v<float> * static_cast<float>(i) / kDiscSides;
            corners.push_back({piece.pose.x + reach * std::cos(a), piece.pose.y + reach * std::sin(a)});
        }
    } else {
        SimPiece grownBox = piece;
        // The gap is added on both sides, hence twice. A negative gap must stay smaller than half
        // the narrower size, or the box would turn inside out; outlineWalls() stops at a quarter.
        grownBox.width += 2.0F * gap;
        grownBox.length += 2.0F * gap;
        const Outline o = outlineOf(grownBox);
        corners.assign(o.corners.begin(), o.corners.end());
    }
    std::vector<MapElement> walls;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const auto& p = corners[i];
        const auto& q = corners[(i + 1) % corners.size()];
        walls.push_back(MapElement{MapElementKind::Wall, p[0], p[1], q[0], q[1], 0.0F});
    }
    return walls;
}

}  // namespace

// The first gap is 0.005 cm for a disc and 0.015 cm for a box. A Box2D polygon carries a skin of
// 0.01 cm around it, while a circle's radius is its true one, so two skins lie between a box and
// the robot but one between a disc and the robot.
std::vector<MapElement> outlineWalls(const SimPiece& piece, const Outline* clearOf) {
    // Grown by the gap the engine keeps between a resting piece and the
    // robot's body (their skins less the slop it allows), so that a robot
    // stopped at these walls does not press on the piece.
    float gap = (piece.shape == PieceShape::Disc ? b2_polygonRadius : 2.0F * b2_polygonRadius) - b2_linearSlop;
    std::vector<MapElement> walls = grownOutlineWalls(piece, gap);
    if (clearOf == nullptr) {
        return walls;
    }
    // The engine lets the robot come closer than that gap, and a robot may
    // end a tick a little into a piece: then the outline gives way to the
    // footprint by as much, to a quarter of the piece's size at most.
    constexpr int kMostShrinks = 8;
    constexpr float kClearance = 1e-4F;  // cm the footprint stays clear by
    // The limit leaves at least half of the narrower size standing: a 4 x 6 box may shrink by 1 on
    // each side, to 2 x 4, and a disc of radius 3 to radius 1.5.
    const float deepest =
        -0.25F * (piece.shape == PieceShape::Disc ? 2.0F * piece.radius : std::min(piece.width, piece.length));
    // One round may not be enough, because the depth is the shortest way out in any direction and
    // not along the side's normal. When the rounds or the limit run out, the walls may still
    // overlap the footprint.
    for (int k = 0; k < kMostShrinks && gap > deepest; ++k) {
        float depth = 0.0F;
        for (const MapElement& side : walls) {
            // The sides are measured as segments, not the piece as a filled shape, since it is the
            // walls that would stop the robot. A footprint that crosses no side causes no
            // shrinking.
            depth = std::max(depth, penetration(*clearOf, outlineOf(side)));
        }
        if (depth <= 0.0F) {
            break;
        }
        // A gap of 0.015 with a depth of 0.01 becomes 0.0049. The extra 0.0001 keeps rounding from
        // leaving the side just touching the footprint.
        gap = std::max(deepest, gap - depth - kClearance);
        walls = grownOutlineWalls(piece, gap);
    }
    return walls;
}

// The world owns the bodies and fixtures these pointers name, and frees them when it goes, so none
// of them may be kept beyond a rebuild.
struct PieceTable::Engine {
    // Gravity would act in the table's plane, so it is 0; the weight of a piece enters through its
    // friction joint instead.
    b2World world{b2Vec2(0.0F, 0.0F)};
    b2Body* ground = nullptr;
    b2Body* obstacles = nullptr;  // the obstacles' segments, rebuilt as they change
    b2Body* robot = nullptr;
    b2Fixture* robotFixture = nullptr;
    std::vector<b2Body*> jaws;  // one each: its line from its first end point
    // Both hold the half sizes the robot's fixture was made for. -1 matches no footprint, so the
    // first step that gets that far makes the fixture.
    float robotWidth = -1.0F;
    float robotLength = -1.0F;
    std::vector<b2Body*> bodies;  // by piece
    std::vector<Aabb> bounds;     // by piece, after the last step
};

// What restore() puts back. Carries, obstacles and the jaws' target places are not in it and stay
// as they are at the time of the call.
struct PieceTable::Saved {
    struct Motion {
        b2Transform transform;
        b2Vec2 velocity;
        float spin = 0.0F;
        bool awake = false;
    };
    std::vector<Motion> pieces;
    b2Transform robot;
    std::vector<SimPiece> poses;
    std::vector<BodySegment> jawsFrom;
};

PieceTable::PieceTable() = default;

PieceTable::PieceTable(const std::vector<PieceDef>& pieces, const std::vector<MapElement>& walls) : walls_(walls) {
    pieces_.reserve(pieces.size());
    for (const auto& def : pieces) {
        SimPiece piece;
        piece.name = def.name;
        piece.shape = def.shape;
        piece.radius = single(def.radius);
        // The first size is across the heading and the second along it; outlineOf() and build()
        // depend on this.
        piece.width = single(def.size[0]);
        piece.length = single(def.size[1]);
        piece.mass = single(def.mass);
        piece.friction = single(def.friction);
        piece.pose = SimPose{single(def.x), single(def.y), wrapAngle(single(def.heading))};
        pieces_.push_back(std::move(piece));
    }
    build();
}

PieceTable::PieceTable(const PieceTable& other)
    : pieces_(other.pieces_),
      walls_(other.walls_),
      obstacles_(other.obstacles_),
      jaws_(other.jaws_),
      jawsFrom_(other.jawsFrom_) {
    // An engine cannot be copied, so a new one is made from the copied poses. The mark is not
    // taken over: restore() does nothing on the copy until it has called mark() itself.
    build();
    // This must come after build(), which clears the carries, and before the velocities are set
    // below, which carry() puts to 0.
    for (std::size_t i = 0; i < other.carried_.size(); ++i) {
        carry(i, other.carried_[i]);
    }
    if (engine_ && other.engine_) {
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            const b2Body* from = other.engine_->bodies[i];
            engine_->bodies[i]->SetLinearVelocity(from->GetLinearVelocity());
            engine_->bodies[i]->SetAngularVelocity(from->GetAngularVelocity());
            // Set last: giving a body a velocity wakes it, and putting it to sleep clears its
            // velocity.
            engine_->bodies[i]->SetAwake(from->IsAwake());
        }
        anyAwake_ = other.anyAwake_;
        // The robot's shape and the jaws' bodies are left out, as step() makes them when it first
        // needs them.
        engine_->robot->SetTransform(other.engine_->robot->GetPosition(), other.engine_->robot->GetAngle());
    }
}

void PieceTable::setWalls(const std::vector<MapElement>& walls) {
    // Equal walls must not lead to a rebuild, which would stop every moving piece.
    if (walls == walls_) {
        return;
    }
    walls_ = walls;
    // Besides stopping the pieces this ends all carries and drops the mark, so a caller that still
    // holds a piece has to call carry() again.
    build();
}

void PieceTable::setObstacles(const std::vector<MapElement>& segments) {
    if (segments == obstacles_) {
        return;
    }
    obstacles_ = segments;
    // Only the obstacles' own body is replaced, so moving pieces, carries and the mark survive
    // this call, unlike a change of walls.
    buildObstacles();
}

std::vector<PieceMotion> PieceTable::motion() const {
    std::vector<PieceMotion> out;
    if (!engine_) {
        return out;
    }
    out.reserve(engine_->bodies.size());
    for (const b2Body* body : engine_->bodies) {
        // The angle is passed on as the engine holds it, not wrapped, so that another table's body
        // can be set to exactly the same value.
        out.push_back(PieceMotion{body->GetPosition().x, body->GetPosition().y, body->GetAngle(),
                                  body->GetLinearVelocity().x, body->GetLinearVelocity().y, body->GetAngularVelocity(),
                                  body->IsAwake()});
    }
    return out;
}

void PieceTable::setMotion(const std::vector<PieceMotion>& motion) {
    if (!engine_) {
        return;
    }
    // The shorter of the two lists decides; pieces without an entry keep their motion.
    for (std::size_t i = 0; i < engine_->bodies.size() && i < motion.size(); ++i) {
        if (i < carried_.size() && carried_[i]) {
            continue;
        }
        const PieceMotion& m = motion[i];
        b2Body* body = engine_->bodies[i];
        body->SetTransform(b2Vec2(m.x, m.y), m.angle);
        // This comes before the velocities because putting a body to sleep sets them to 0. A
        // sleeping piece is thus left at rest, even if its entry has a velocity.
        body->SetAwake(m.awake);  // asleep: at rest
        if (m.awake) {
            body->SetLinearVelocity(b2Vec2(m.vx, m.vy));
            body->SetAngularVelocity(m.spin);
        }
        pieces_[i].pose = SimPose{m.x, m.y, wrapAngle(m.angle)};
        engine_->bounds[i] = boundsOf(outlineOf(pieces_[i]));
    }
    anyAwake_ =
        std::any_of(engine_->bodies.begin(), engine_->bodies.end(), [](const b2Body* b) { return b->IsAwake(); });
    noteBounds();
}

PieceTable& PieceTable::operator=(const PieceTable& other) {
    if (this != &other) {
        // The copy is made in full first, so if making it throws, this table is unchanged. The
        // move then just hands over its contents.
        PieceTable copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// These are defaulted here and not in the class because the unique_ptr members need Engine and
// Saved to be complete types to destroy them.
PieceTable::PieceTable(PieceTable&&) noexcept = default;
PieceTable& PieceTable::operator=(PieceTable&&) noexcept = default;
PieceTable::~PieceTable() = default;

void PieceTable::carry(std::size_t i, std::optional<SimPose> inBody, std::optional<SimPose> body) {
    if (i >= pieces_.size()) {
        return;
    }
    carried_.resize(pieces_.size());
    carried_[i] = inBody;
    // Without the body's pose the piece stays where it is for now, and the next step() puts it in
    // its place at the robot.
    if (inBody && body) {
        const SimPose at = composePose(*body, inBody->x, inBody->y, inBody->heading);
        pieces_[i].pose = SimPose{at.x, at.y, wrapAngle(at.heading)};
        if (engine_) {
            engine_->bodies[i]->SetTransform(toB2(at.x, at.y), pieces_[i].pose.heading);
            engine_->bounds[i] = boundsOf(outlineOf(pieces_[i]));
            noteBounds();
        }
    }
    if (engine_) {
        b2Body* body = engine_->bodies[i];
        // A kinematic body follows the velocity it is given and is not pushed back by contacts.
        // Box2D makes no contact between two bodies unless one is dynamic, so a carried piece does
        // not collide with the robot, the jaws or the walls.
        body->SetType(inBody ? b2_kinematicBody : b2_dynamicBody);
        body->SetLinearVelocity(b2Vec2_zero);
        body->SetAngularVelocity(0.0F);
        // step() asks the bodies whether they are awake, so a piece just let go is simulated even
        // if nothing is near it.
        body->SetAwake(true);
    }
}

void PieceTable::setJaws(const std::vector<BodySegment>& jaws) {
    jaws_ = jaws;
    // Jaws are matched by index. When their number changes there is no earlier place to move from,
    // so they start where they are to stand.
    if (jawsFrom_.size() != jaws_.size()) {
        jawsFrom_ = jaws_;
    }
}

void PieceTable::build() {
    // This frees the old world, and with it all bodies. The mark goes too, so restore() cannot
    // meet a list of another length than the bodies.
    engine_.reset();
    saved_.reset();
    carried_.assign(pieces_.size(), std::nullopt);
    // A null engine_ is how the other methods know that there are no pieces.
    if (pieces_.empty()) {
        return;
    }
    engine_ = std::make_unique<Engine>();
    Engine& e = *engine_;
    b2BodyDef groundDef;
    // A default definition is a static body at the origin, so walls can be added in table
    // coordinates. It has to exist before the pieces, whose friction joints are tied to it.
    e.ground = e.world.CreateBody(&groundDef);
    addEdges(*e.ground, walls_);
    // This needs engine_ to be set already, as it returns at once without one.
    buildObstacles();
    b2BodyDef robotDef;
    robotDef.type = b2_kinematicBody;
    e.robot = e.world.CreateBody(&robotDef);

    for (const SimPiece& piece : pieces_) {
        b2BodyDef def;
        def.type = b2_dynamicBody;
        def.position = toB2(piece.pose.x, piece.pose.y);
        def.angle = piece.pose.heading;
        b2Body* body = e.world.CreateBody(&def);
        b2FixtureDef fixture;
        fixture.friction = kContactFriction;
        fixture.restitution = 0.0F;
        b2CircleShape circle;
        b2PolygonShape box;
        float reach = 0.0F;  // mean distance of the piece's area from its centre
        if (piece.shape == PieceShape::Disc) {
            circle.m_radius = piece.radius;
            fixture.shape = &circle;
            // The engine takes the mass as density times area, so dividing by the area gives
            // piece.mass back. The sizes must be above 0 here and for a box.
            fixture.density = piece.mass / (std::numbers::pi_v<float> * piece.radius * piece.radius);
            // The mean distance of a full disc's points from its centre is two thirds of the
            // radius, so no sum is needed.
            reach = 2.0F / 3.0F * piece.radius;
        } else {
            // SetAsBox takes half sizes, x first, and the body's x axis is the heading, so length
            // comes before width.
            box.SetAsBox(piece.length * 0.5F, piece.width * 0.5F);
            fixture.shape = &box;
            fixture.density = piece.mass / (piece.length * piece.width);
            reach = meanRadius(piece.width, piece.length);
        }
        body->CreateFixture(&fixture);

        // Dry friction against the floor: at most mu m g against sliding,
        // and the torque of that force spread over the piece's area.
        b2FrictionJointDef joint;
        // The centre of mass is known once the fixture is on the body, so the joint has to be made
        // after it.
        joint.Initialize(e.ground, body, body->GetWorldCenter());
        // With friction 0.5 and 0.1 kg this is 0.5 * 0.1 * 981 = 49.05 kg cm/s^2, or 0.49 N. For a
        // disc of radius 3 the reach is 2, and the torque limit below becomes 98.1.
        joint.maxForce = piece.friction * piece.mass * kGravityCm;
        joint.maxTorque = joint.maxForce * reach;
        e.world.CreateJoint(&joint);
        // Bodies are added in the order of pieces_, which is what lets an index stand for both.
        e.bodies.push_back(body);
        e.bounds.push_back(boundsOf(outlineOf(piece)));
    }
    noteBounds();
}

void PieceTable::buildObstacles() {
    if (!engine_) {
        return;
    }
    Engine& e = *engine_;
    if (e.obstacles != nullptr) {
        // Destroying the body takes its edges and their contacts along. The pointer is cleared
        // right after, as the list may be empty and no new body made.
        e.world.DestroyBody(e.obstacles);
        e.obstacles = nullptr;
    }
    if (obstacles_.empty()) {
        return;
    }
    b2BodyDef def;
    e.obstacles = e.world.CreateBody(&def);
    addEdges(*e.obstacles, obstacles_);
}

void PieceTable::noteBounds() {
    if (!engine_ || engine_->bounds.empty()) {
        return;
    }
    Aabb all = engine_->bounds.front();
    for (const Aabb& b : engine_->bounds) {
        all = joined(all, b);
    }
    allBounds_ = {all.minX, all.minY, all.maxX, all.maxY};
}

void PieceTable::mark() {
    if (!engine_) {
        return;
    }
    if (!saved_) {
        saved_ = std::make_unique<Saved>();
    }
    // There is one mark at a time: a new one overwrites the last, reusing its storage.
    saved_->pieces.clear();
    for (const b2Body* body : engine_->bodies) {
        saved_->pieces.push_back(
            {body->GetTransform(), body->GetLinearVelocity(), body->GetAngularVelocity(), body->IsAwake()});
    }
    saved_->robot = engine_->robot->GetTransform();
    saved_->poses = pieces_;
    saved_->jawsFrom = jawsFrom_;
}

void PieceTable::restore() {
    // The mark is kept after use, so the same state can be restored several times.
    if (!engine_ || !saved_) {
        return;
    }
    for (std::size_t i = 0; i < engine_->bodies.size(); ++i) {
        b2Body* body = engine_->bodies[i];
        const auto& m = saved_->pieces[i];
        body->SetTransform(m.transform.p, m.transform.q.GetAngle());
        body->SetLinearVelocity(m.velocity);
        body->SetAngularVelocity(m.spin);
        // Sleep comes last for the same reason as in the copy: a velocity wakes the body, and
        // sleep clears the velocity.
        body->SetAwake(m.awake);
        engine_->bounds[i] = boundsOf(outlineOf(saved_->poses[i]));
    }
    engine_->robot->SetTransform(saved_->robot.p, saved_->robot.q.GetAngle());
    pieces_ = saved_->poses;
    jawsFrom_ = saved_->jawsFrom;
    // The cautious answer: restsClearOf() says no until a step or setMotion() has looked at the
    // bodies again.
    anyAwake_ = true;
    noteBounds();
}

bool PieceTable::restsClearOf(const Aabb& area) const {
    if (!engine_) {
        return true;
    }
    if (anyAwake_ || std::any_of(carried_.begin(), carried_.end(), [](const auto& c) { return c.has_value(); })) {
        return false;  // something moves, or moves with the robot
    }
    // The margin is the one step() uses, so both judge nearness alike.
    const Aabb swept = grown(area, kSweepMargin);
    if (!overlaps(Aabb{allBounds_[0], allBounds_[1], allBounds_[2], allBounds_[3]}, swept)) {
        return true;
    }
    return std::none_of(engine_->bounds.begin(), engine_->bounds.end(),
                        [&](const Aabb& b) { return overlaps(b, swept); });
}

PieceStep PieceTable::step(const FootprintBox& from, const FootprintBox& to, float dt, const WallGrid& walls,
                           float stallForce, const std::vector<std::size_t>& fixed) {
    PieceStep result;
    // Written this way round so that a NaN dt is turned away too, along with 0 and negative times.
    if (!engine_ || !(dt > 0.0F)) {
        return result;
    }
    Engine& e = *engine_;
    const Outline robotFrom = outlineOf(from);
    const Outline robotTo = outlineOf(to);
    Aabb reached = joined(boundsOf(robotFrom), boundsOf(robotTo));
    std::vector<Outline> jawsTo;
    for (const BodySegment& jaw : jaws_) {
        jawsTo.push_back(outlineOf(placedOn(jaw, to)));
        reached = joined(reached, boundsOf(jawsTo.back()));
    }
    // The jaws' old places count as well, seen from the pose the robot starts at, since they sweep
    // from there.
    for (const BodySegment& jaw : jawsFrom_) {
        reached = joined(reached, boundsOf(outlineOf(placedOn(jaw, from))));
    }
    const Aabb swept = grown(reached, kSweepMargin);
    const bool anyAwake = std::any_of(e.bodies.begin(), e.bodies.end(), [](const b2Body* b) { return b->IsAwake(); });
    const bool anyNear =
        std::any_of(e.bounds.begin(), e.bounds.end(), [&](const Aabb& b) { return overlaps(b, swept); });
    const bool anyCarried = std::any_of(carried_.begin(), carried_.end(), [](const auto& c) { return c.has_value(); });
    if (!anyAwake && !anyNear && !anyCarried) {
        // The jaws have moved even though no piece did. Without this the next step would sweep
        // them from an outdated place.
        placeJaws();
        return result;  // everything at rest and out of the way: nothing moves
    }

    // The robot's body: the footprint, centred on the box's centre.
    if (e.robotWidth != from.halfWidth || e.robotLength != from.halfLength) {
        if (e.robotFixture != nullptr) {
            e.robot->DestroyFixture(e.robotFixture);
        }
        b2PolygonShape shape;
        // A footprint without extent would make an invalid polygon, hence the lower limit on both
        // half sizes.
        shape.SetAsBox(std::max(from.halfLength, 0.01F), std::max(from.halfWidth, 0.01F));
        b2FixtureDef fixture;
        fixture.shape = &shape;
        fixture.friction = kContactFriction;
        e.robotFixture = e.robot->CreateFixture(&fixture);
        e.robotWidth = from.halfWidth;
        e.robotLength = from.halfLength;
    }
    // The bodies are made anew only when the number of jaws changes, so a jaw must keep its length
    // and direction in the body's frame while the number stays the same.
    if (e.jaws.size() != jaws_.size()) {
        for (b2Body* jaw : e.jaws) {
            e.world.DestroyBody(jaw);
        }
        e.jaws.clear();
        for (const BodySegment& jaw : jaws_) {
            b2BodyDef def;
            def.type = b2_kinematicBody;
            b2Body* body = e.world.CreateBody(&def);
            b2EdgeShape edge;
            // The edge starts at the body's origin, which step() places on the jaw's first end
            // point: a jaw from (5, -2) to (8, -2) becomes an edge from (0, 0) to (3, 0).
            edge.SetTwoSided(b2Vec2_zero, toB2(jaw[2] - jaw[0], jaw[3] - jaw[1]));
            b2FixtureDef fixture;
            fixture.shape = &edge;
            fixture.friction = kContactFriction;
            body->CreateFixture(&fixture);
            e.jaws.push_back(body);
        }
    }
    const float fromAngle = std::atan2(from.forwardY, from.forwardX);
    const float toAngle = std::atan2(to.forwardY, to.forwardX);
    // The robot is put at its start and given the velocity that brings it to the end in dt.
    // Placing it at the end directly would give the contacts no motion to push the pieces with.
    e.robot->SetTransform(toB2(from.centreX, from.centreY), fromAngle);
    e.robot->SetLinearVelocity(toB2((to.centreX - from.centreX) / dt, (to.centreY - from.centreY) / dt));
    // The difference is wrapped so that a turn across the half circle goes the short way: from 3.1
    // to -3.1 rad is 0.083 rad, not -6.2.
    e.robot->SetAngularVelocity(wrapAngle(toAngle - fromAngle) / dt);
    e.robot->SetAwake(true);
    // A carried piece moves as a point of the body does; a jaw as one that
    // moves across the body too, from where it stood.
    const SimPose bodyFrom{from.centreX, from.centreY, fromAngle};
    const SimPose bodyTo{to.centreX, to.centreY, toAngle};
    for (std::size_t j = 0; j < e.jaws.size(); ++j) {
        const SimPose a = composePose(bodyFrom, jawsFrom_[j][0], jawsFrom_[j][1], 0.0F);
        const SimPose b = composePose(bodyTo, jaws_[j][0], jaws_[j][1], 0.0F);
        e.jaws[j]->SetTransform(toB2(a.x, a.y), a.heading);
        e.jaws[j]->SetLinearVelocity(toB2((b.x - a.x) / dt, (b.y - a.y) / dt));
        e.jaws[j]->SetAngularVelocity(wrapAngle(b.heading - a.heading) / dt);
        e.jaws[j]->SetAwake(true);
    }
    for (std::size_t i = 0; i < carried_.size(); ++i) {
        if (!carried_[i]) {
            continue;
        }
        // The offset is the same at both ends, so the piece keeps its place on the body while the
        // body's own motion gives it a velocity.
        const SimPose a = composePose(bodyFrom, carried_[i]->x, carried_[i]->y, carried_[i]->heading);
        const SimPose b = composePose(bodyTo, carried_[i]->x, carried_[i]->y, carried_[i]->heading);
        e.bodies[i]->SetTransform(toB2(a.x, a.y), a.heading);
        e.bodies[i]->SetLinearVelocity(toB2((b.x - a.x) / dt, (b.y - a.y) / dt));
        e.bodies[i]->SetAngularVelocity(wrapAngle(b.heading - a.heading) / dt);
        e.bodies[i]->SetAwake(true);
    }

    for (const std::size_t i : fixed) {
        // A static body cannot be pushed, so other pieces meet it as a wall. The list must hold
        // valid indices and no carried piece, because the types are set to dynamic afterwards
        // whatever they were.
        e.bodies[i]->SetType(b2_staticBody);
    }
    // A dt of 0.02 s gives 5 steps of 0.004, and 0.01 s gives 3 of 0.0033. The 0.0001 keeps a
    // quotient that rounds to just above 5 from costing a sixth step.
    const int steps = std::max(1, static_cast<int>(std::ceil(dt / kSubStep - 1e-4F)));
    const float h = dt / static_cast<float>(steps);
    for (int k = 0; k < steps; ++k) {
        e.world.Step(h, kVelocityIterations, kPositionIterations);
    }
    for (const std::size_t i : fixed) {
        e.bodies[i]->SetType(b2_dynamicBody);
        e.bodies[i]->SetLinearVelocity(b2Vec2_zero);
        e.bodies[i]->SetAngularVelocity(0.0F);
    }
    // Velocity times time reaches the end pose only up to rounding, so the driven bodies are set
    // on it exactly and stopped.
    e.robot->SetTransform(toB2(to.centreX, to.centreY), toAngle);
    e.robot->SetLinearVelocity(b2Vec2_zero);
    e.robot->SetAngularVelocity(0.0F);
    for (std::size_t j = 0; j < e.jaws.size(); ++j) {
        const SimPose b = composePose(bodyTo, jaws_[j][0], jaws_[j][1], 0.0F);
        e.jaws[j]->SetTransform(toB2(b.x, b.y), b.heading);
        e.jaws[j]->SetLinearVelocity(b2Vec2_zero);
        e.jaws[j]->SetAngularVelocity(0.0F);
    }
    // Where the jaws end this step is where the next one starts to move them.
    jawsFrom_ = jaws_;
    for (std::size_t i = 0; i < carried_.size(); ++i) {
        if (carried_[i]) {
            const SimPose b = composePose(bodyTo, carried_[i]->x, carried_[i]->y, carried_[i]->heading);
            e.bodies[i]->SetTransform(toB2(b.x, b.y), b.heading);
            e.bodies[i]->SetLinearVelocity(b2Vec2_zero);
            e.bodies[i]->SetAngularVelocity(0.0F);
            // The engine does not let the friction joint slow a kinematic body, so the drag is
            // added by hand: friction 0.5 and 0.2 kg give 0.981 N.
            result.load += pieces_[i].friction * pieces_[i].mass * kGravity;  // dragged along the floor
        }
    }
    anyAwake_ = std::any_of(e.bodies.begin(), e.bodies.end(), [](const b2Body* b) { return b->IsAwake(); });
    noteBounds();

    std::vector<Outline> outlines(pieces_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const b2Body* body = e.bodies[i];
        pieces_[i].pose = SimPose{body->GetPosition().x, body->GetPosition().y, wrapAngle(body->GetAngle())};
        outlines[i] = outlineOf(pieces_[i]);
        e.bounds[i] = boundsOf(outlines[i]);
    }

    // The pieces the robot pressed on, directly or through others, and the
    // force that took.
    std::vector<bool> pushed(pieces_.size(), false);
    // The search starts from all bodies that are driven and spreads from piece to piece through
    // their contacts.
    std::vector<const b2Body*> frontier{e.robot};
    frontier.insert(frontier.end(), e.jaws.begin(), e.jaws.end());
    for (std::size_t i = 0; i < carried_.size(); ++i) {
        if (carried_[i]) {
            pushed[i] = true;  // its load is counted above
            frontier.push_back(e.bodies[i]);
        }
    }
    // A body that is not a piece gives the number of pieces as its index, which the check against
    // pushed.size() turns away.
    const auto indexOf = [&](const b2Body* body) -> std::size_t {
        return static_cast<std::size_t>(std::find(e.bodies.begin(), e.bodies.end(), body) - e.bodies.begin());
    };
    while (!frontier.empty()) {
        const b2Body* body = frontier.back();
        frontier.pop_back();
        for (const b2ContactEdge* edge = body->GetContactList(); edge != nullptr; edge = edge->next) {
            const b2Contact* contact = edge->contact;
            // This passes over walls, obstacles and driven bodies, so the search does not run on
            // through them.
            if (!contact->IsTouching() || edge->other->GetType() != b2_dynamicBody) {
                continue;
            }
            const b2Manifold* m = contact->GetManifold();
            bool pressed = false;
            for (int p = 0; p < m->pointCount; ++p) {
                // Touching is not enough: an impulse above 0 means the contact carried force. The
                // manifold holds the values of the last engine step of the tick.
                pressed = pressed || m->points[p].normalImpulse > 0.0F;
            }
            const std::size_t other = indexOf(edge->other);
            // Marking a piece before it is followed counts it once and ends the search where
            // pieces touch in a ring. If the robot pushes a piece of 0.981 N that pushes a like
            // one, the load is 1.962 N.
            if (pressed && other < pushed.size() && !pushed[other]) {
                pushed[other] = true;
                result.load += pieces_[other].friction * pieces_[other].mass * kGravity;
                frontier.push_back(edge->other);
            }
        }
    }

    // A piece that moves this tick is blocked when it ends pressed into
    // anything: the robot, a wall, or another piece, whether that one moves,
    // stands still or is carried.
    std::vector<bool> blocked(pieces_.size(), false);
    std::vector<std::uint32_t> near;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        // A fixed or carried piece is not judged itself, but the others are still measured against
        // it below.
        if (std::find(fixed.begin(), fixed.end(), i) != fixed.end() || (i < carried_.size() && carried_[i])) {
            continue;
        }
        // This measures against the pose the robot was asked to reach. Depths up to kPinchDepth
        // are left to the engine's usual small overlap between resting bodies.
        blocked[i] = penetration(outlines[i], robotTo) > kPinchDepth ||
                     std::any_of(jawsTo.begin(), jawsTo.end(),
                                 [&](const Outline& jaw) { return penetration(outlines[i], jaw) > kPinchDepth; });
        // The grid narrows the walls down to those near the piece's box; the exact test on each of
        // them follows.
        walls.segmentsNear(grown(e.bounds[i], kPinchDepth), near);
        for (const std::uint32_t s : near) {
            if (!blocked[i] && penetration(outlines[i], outlineOf(walls.outline()[s])) > kPinchDepth) {
                blocked[i] = true;
            }
        }
        for (std::size_t j = 0; j < pieces_.size() && !blocked[i]; ++j) {
            // The boxes are compared first because that is far cheaper than trying all the axes.
            blocked[i] =
                j != i && overlaps(e.bounds[i], e.bounds[j]) && penetration(outlines[i], outlines[j]) > kPinchDepth;
        }
    }
    // When the load reaches what the drive can give, the pushed pieces are blocked even if they
    // had room to move. With a load of 1.962 N and a stall force of 1.5 N both pieces of a pushed
    // pair are reported.
    if (result.load >= stallForce) {
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            blocked[i] = blocked[i] || (pushed[i] && !carried_[i]);
        }
    }
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (blocked[i]) {
            result.blocked.push_back(i);
        }
    }
    return result;
}

float PieceTable::castRay(float ox, float oy, float angle, float limit) const {
    const float dx = std::cos(angle);
    const float dy = std::sin(angle);
    float best = limit;
    // This reads the poses alone, not the engine, and carried pieces can be hit like the rest.
    for (const SimPiece& piece : pieces_) {
        const float px = piece.pose.x - ox;
        const float py = piece.pose.y - oy;
        if (piece.shape == PieceShape::Disc) {
            // |o + t d - c| = r, the smaller root not behind the origin.
            const float along = px * dx + py * dy;
            // The squared distance of the centre from the ray's line, by Pythagoras, as the
            // direction has length 1. A disc of radius 2 at (10, 1), seen from the origin along x,
            // gives 101 - 100 = 1, half the chord is the root of 3, and the hit is at 8.27.
            const float across2 = px * px + py * py - along * along;
            const float r2 = piece.radius * piece.radius;
            if (across2 > r2) {
                continue;
            }
            const float half = std::sqrt(r2 - across2);
            float t = along - half;
            // With the near point behind the origin, either the origin is inside the disc, which
            // gives 0, or the whole disc is behind, which gives limit and changes nothing.
            if (t < 0.0F) {
                t = along + half >= 0.0F ? 0.0F : limit;
            }
            best = std::min(best, t);
            continue;
        }
        // In the box's own frame, the slabs of its two axes.
        const float c = std::cos(piece.pose.heading);
        const float s = std::sin(piece.pose.heading);
        // px and py lead from the ray's origin to the centre, so the origin seen from the box is
        // their negative, turned back by the heading.
        const std::array<float, 2> origin{-(c * px + s * py), -(-s * px + c * py)};
        const std::array<float, 2> dir{c * dx + s * dy, -s * dx + c * dy};
        const std::array<float, 2> half{piece.length * 0.5F, piece.width * 0.5F};
        // Starting at 0 and limit cuts the line down to the ray: an origin inside the box gives 0,
        // and a box behind it or beyond limit leaves no interval.
        float enter = 0.0F;
        float leave = limit;
        bool miss = false;
        for (std::size_t k = 0; k < 2 && !miss; ++k) {
            // A ray along a slab never crosses its sides, so it can hit only if it starts between
            // them. This also avoids a division by almost 0.
            if (std::fabs(dir[k]) < 1e-9F) {
                miss = std::fabs(origin[k]) > half[k];
                continue;
            }
            // A box of length 4 at (10, 0) with heading 0, seen from the origin along x, gives (-2
            // + 10) / 1 = 8 and 12, so the ray enters at 8.
            float t1 = (-half[k] - origin[k]) / dir[k];
            float t2 = (half[k] - origin[k]) / dir[k];
            // A ray running against the axis meets the far side first, so the two are put in
            // order.
            if (t1 > t2) {
                std::swap(t1, t2);
            }
            enter = std::max(enter, t1);
            leave = std::min(leave, t2);
            miss = enter > leave;
        }
        if (!miss) {
            best = std::min(best, enter);
        }
    }
    return best;
}

}  // namespace libzel::sim
