#pragma once

// The link between the processes of a match: each robot's program runs in a
// process of its own, with its own hardware and its own robot's world, and
// the robots' footprints and clocks are shared through one file of shared
// memory. A process ticks its world from time t to t1 only once every other
// robot has reached t1 (a robot earlier in the match's order also ticked at
// t1 first), so each tick sees the others where they stood at t1 whatever
// order the processes happen to run in.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "SimWorld.hpp"

namespace libzel::mock {

inline constexpr std::size_t kMaxMatchRobots = 16;
inline constexpr std::size_t kMaxMatchPieces = 64;

// What the match shares of one robot.
struct alignas(64) MatchSlot {
    enum State : std::uint32_t { Running = 0, Waiting = 1, Gone = 2 };
    std::atomic<std::uint32_t> state{Running};
    // Running: the end of its last tick (its later ticks end after it);
    // waiting: the end of the tick it waits to make; gone: where it ended.
    std::atomic<double> time{0.0};
    std::atomic<std::uint32_t> bumped{0};         // meetings the others had with it since its last tick
    std::atomic<std::uint64_t> zones{0};          // bit i: its pose point was in zone i after its last tick
    std::array<std::atomic<float>, 8> corners{};  // its footprint's corners (x, y) where it stands
    std::array<std::atomic<float>, 3> pose{};     // its pose (x, y, heading) where it stands
};

struct MatchShared {
    std::atomic<std::uint32_t> sequence{0};  // moves on at every change; futex word
    std::atomic<std::uint32_t> sleepers{0};  // processes asleep on it (none: a change wakes nobody)
    std::uint32_t count = 0;
    // The end of the tick that met the match's stop zone condition; every
    // robot ends on its first tick that ends there or later.
    std::atomic<double> stopAt{std::numeric_limits<double>::infinity()};
    std::array<MatchSlot, kMaxMatchRobots> slots;
    // The table's pieces as the last tick that moved them left them; one
    // robot ticks at a time. The version is stored after them, so a robot
    // whose process dies while it writes them leaves the last whole ones.
    std::atomic<std::uint64_t> piecesVersion{0};  // 0: where the world file puts them
    std::uint32_t pieceCount = 0;
    std::array<sim::PieceMotion, kMaxMatchPieces> pieces{};
};

// A mapping of the match's shared file (made by the runner, sized
// sizeof(MatchShared)); unmapped when destroyed.
class MatchLink {
public:
    // std::runtime_error naming the path if it cannot be mapped, or its
    // count or `robot` is out of range.
    MatchLink(const std::string& path, std::size_t robot);
    ~MatchLink();
    MatchLink(const MatchLink&) = delete;
    MatchLink& operator=(const MatchLink&) = delete;

    // Before a tick that ends at `end`: waits for the others (see above),
    // then gives `world` the others' footprints as obstacles and the
    // pieces where the others left them. Returns
    // whether another robot met this one since its last tick.
    bool beforeTick(sim::SimWorld& world, double end);
    // After the tick: shares the robot's footprint, the pieces and time, and tells
    // each robot it met; whether it met any.
    bool afterTick(const sim::SimWorld& world, double end);
    // The robot takes no further part: the others no longer wait for it.
    void leave(double end);

    // The match ends once, after a tick, zone `zone` holds every robot
    // (indices in the match) and piece named, or, with none named, any
    // robot: each robot's afterTick checks it, itself with its pose and the
    // pieces just ticked, the others as their last ticks left them.
    void setStop(std::size_t zone, std::vector<std::size_t> robots, std::vector<std::size_t> pieces);
    // Whether the match has ended by a tick that ends at `end` or earlier.
    bool stopped(double end) const;

    // For the runner: makes the file for `count` robots with their
    // footprints at the start, each slot Running at time 0, on a table of
    // `pieces` pieces. std::runtime_error beyond kMaxMatchRobots or
    // kMaxMatchPieces.
    // `starts`: their start poses, as poses() gives them before their first ticks.
    static void create(const std::string& path, const std::vector<std::array<float, 8>>& corners,
                       std::size_t pieces = 0, const std::vector<std::array<float, 3>>& starts = {});
    // For the runner: marks a robot gone (its process ended or was cut).
    static void markGone(const std::string& path, std::size_t robot);
    // For the runner: (state, time) of every robot.
    static std::vector<std::pair<std::uint32_t, double>> states(const std::string& path);
    // The pose of every robot after its last tick (its start pose before
    // any), for a view of the match.
    static std::vector<std::array<float, 3>> poses(const std::string& path);

private:
    std::vector<sim::MapElement> othersOutline() const;
    void changed();

    MatchShared* shared_ = nullptr;
    std::size_t robot_ = 0;
    struct Stop {
        std::size_t zone = 0;
        std::vector<std::size_t> robots;
        std::vector<std::size_t> pieces;
    };
    std::optional<Stop> stop_;
    std::uint64_t piecesSeen_ = 0;               // the version the world's pieces are at
    std::vector<sim::PieceMotion> piecesKnown_;  // and where they were then
};

}  // namespace libzel::mock
