/*
 * Keeps the robot processes of a match in step through one memory-mapped file. beforeTick
 * announces the coming tick, waits until the other robots allow it and loads their outlines and
 * the shared pieces into the world; afterTick publishes what the tick changed. Both then move the
 * sequence on and wake any sleepers, as leaving the match does. The file must have been made by
 * create before a MatchLink maps it, and the runner's other calls map it just for their own
 * duration.
 */
#include "MatchLink.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "match.hpp"
#include "zones.hpp"

namespace libzel::mock {

namespace {

// An atomic shared between processes has to be lock-free: a fallback lock would live in each
// process's own memory and exclude nobody else.
static_assert(std::atomic<double>::is_always_lock_free && std::atomic<float>::is_always_lock_free);

[[noreturn]] void fail(const std::string& path, const char* what) {
    throw std::runtime_error("match link " + path + ": " + what + ": " + std::strerror(errno));
}

// The whole shared file, mapped; `create` sizes it first.
MatchShared* mapShared(const std::string& path, bool create) {
    // O_TRUNC empties an existing file and ftruncate then extends it with zero bytes, so nothing
    // of its earlier contents survives.
    const int fd = ::open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
    if (fd < 0) {
        fail(path, "cannot open");
    }
    if (create && ::ftruncate(fd, sizeof(MatchShared)) != 0) {
        ::close(fd);
        fail(path, "cannot size");
    }
    // The mapping outlives the descriptor, which is closed whether or not the mapping worked.
    void* mapped = ::mmap(nullptr, sizeof(MatchShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        fail(path, "cannot map");
    }
    return static_cast<MatchShared*>(mapped);
}

void unmap(MatchShared* shared) { ::munmap(shared, sizeof(MatchShared)); }

// The process's own mapping for the runner's calls, unmapped on leaving.
struct Mapped {
    explicit Mapped(const std::string& path) : shared(mapShared(path, false)) {}
    ~Mapped() { unmap(shared); }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    MatchShared* shared;
};

// Both sides use sequentially consistent order: either the change sees a
// sleeper, or the sleeper's futex sees the change.
void wake(MatchShared& shared) {
    shared.sequence.fetch_add(1);
    if (shared.sleepers.load() > 0) {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&shared.sequence), FUTEX_WAKE, INT32_MAX, nullptr,
                  nullptr, 0);
    }
}

// Changes a waiting robot looks for before it sleeps: the others mostly
// run on cores of their own and reach the tick within microseconds.
constexpr int kSpins = 4000;

// Waits until the sequence moves on from `seen`, or a short while: a look
// now and then keeps a lost wake-up from ever holding the match.
void waitFor(MatchShared& shared, std::uint32_t seen) {
    for (int i = 0; i < kSpins; ++i) {
        if (shared.sequence.load(std::memory_order_acquire) != seen) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // At most 50 ms. FUTEX_WAIT returns at once if the word no longer equals `seen`, so a change
    // made after the last spin is not slept through. A return does not prove a change, so the
    // caller has to test its condition again.
    const timespec patience{0, 50'000'000};
    shared.sleepers.fetch_add(1);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&shared.sequence), FUTEX_WAIT, seen, &patience, nullptr, 0);
    shared.sleepers.fetch_sub(1);
}

}  // namespace

MatchLink::MatchLink(const std::string& path, std::size_t robot) : shared_(mapShared(path, false)), robot_(robot) {
    // The count comes from the file, so it is checked before it bounds any loop over the slots.
    // The destructor does not run when a constructor throws, hence the unmap by hand.
    if (shared_->count > kMaxMatchRobots || robot >= shared_->count) {
        unmap(shared_);
        throw std::runtime_error("match link " + path + ": no robot " + std::to_string(robot));
    }
}

MatchLink::~MatchLink() { unmap(shared_); }

void MatchLink::changed() { wake(*shared_); }

std::vector<sim::MapElement> MatchLink::othersOutline() const {
    std::vector<sim::MapElement> out;
    for (std::size_t i = 0; i < shared_->count; ++i) {
        if (i == robot_) {
            continue;
        }
        const auto& c = shared_->slots[i].corners;
        for (std::size_t k = 0; k < 4; ++k) {
            // Each corner is joined to the next and the last to the first: for k = 3, n is 0 and
            // the wall runs from c[6], c[7] to c[0], c[1].
            const std::size_t n = (k + 1) % 4;
            out.push_back(sim::MapElement{sim::MapElementKind::Wall, c[2 * k].load(std::memory_order_acquire),
                                          c[2 * k + 1].load(std::memory_order_acquire),
                                          c[2 * n].load(std::memory_order_acquire),
                                          c[2 * n + 1].load(std::memory_order_acquire), 0.0F, 0.0F});
        }
    }
    return out;
}

bool MatchLink::beforeTick(sim::SimWorld& world, double end) {
    MatchSlot& mine = shared_->slots[robot_];
    // Waiting before the new time: whoever reads the new time (time first,
    // then the state) sees that the tick to it is not made yet.
    mine.state.store(MatchSlot::Waiting);
    mine.time.store(end);
    changed();
    for (;;) {
        // Read before the slots: a change that comes after this load makes the sequence differ
        // from `seen`, so waitFor returns instead of sleeping over it.
        const std::uint32_t seen = shared_->sequence.load(std::memory_order_acquire);
        bool clear = true;
        for (std::size_t i = 0; i < shared_->count && clear; ++i) {
            if (i == robot_) {
                continue;
            }
            const MatchSlot& other = shared_->slots[i];
            // Say this is robot 1, about to tick to 0.02. Robot 0 must be Running at 0.02, so its
            // tick is made; robot 2 may still be Waiting at 0.02, as it comes later in the order.
            // Either of them at 0.01 blocks. Loading the state before the time could pair an old
            // Running with the new time and pass a tick that is not made.
            const double time = other.time.load();
            const auto state = other.state.load();
            // Whether the other has made every tick up to this one's end, and
            // at the same end, only if it comes first in the order.
            clear =
                state == MatchSlot::Gone || time > end || (time == end && (i > robot_ || state == MatchSlot::Running));
        }
        if (clear) {
            break;
        }
        waitFor(*shared_, seen);
    }
    world.setObstacles(othersOutline());
    if (!world.pieces.empty()) {
        // The acquire load pairs with the release store in afterTick: whoever sees the new version
        // also sees the pieces written before it.
        if (const std::uint64_t version = shared_->piecesVersion.load(std::memory_order_acquire);
            version != piecesSeen_) {
            // The count is read from shared memory, so it is capped at the size of the array.
            const std::size_t count = std::min<std::size_t>(shared_->pieceCount, kMaxMatchPieces);
            piecesKnown_.assign(shared_->pieces.begin(), shared_->pieces.begin() + static_cast<std::ptrdiff_t>(count));
            world.setPieceMotion(piecesKnown_);
            piecesSeen_ = version;
        } else if (piecesKnown_.empty()) {
            // Nobody has shared a move yet, so the world's own layout becomes the baseline that
            // afterTick compares with.
            piecesKnown_ = world.pieces.motion();
        }
    }
    // Read and cleared in one step, so a meeting reported at the same moment is either returned
    // now or kept for the next tick.
    return mine.bumped.exchange(0, std::memory_order_acq_rel) > 0;
}

bool MatchLink::afterTick(const sim::SimWorld& world, double end) {
    const auto outline = sim::footprintOutline(world);
    bool met = false;
    MatchSlot& mine = shared_->slots[robot_];
    for (std::size_t k = 0; k < 4; ++k) {
        mine.corners[2 * k].store(outline[k].x1, std::memory_order_release);
        mine.corners[2 * k + 1].store(outline[k].y1, std::memory_order_release);
    }
    mine.pose[0].store(world.pose.x, std::memory_order_release);
    mine.pose[1].store(world.pose.y, std::memory_order_release);
    mine.pose[2].store(world.pose.heading, std::memory_order_release);
    for (std::size_t i = 0; i < shared_->count; ++i) {
        if (i == robot_) {
            continue;
        }
        const auto& c = shared_->slots[i].corners;
        std::array<sim::MapElement, 4> sides{};
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t n = (k + 1) % 4;
            sides[k] = sim::MapElement{sim::MapElementKind::Wall,
                                       c[2 * k].load(),
                                       c[2 * k + 1].load(),
                                       c[2 * n].load(),
                                       c[2 * n + 1].load(),
                                       0.0F,
                                       0.0F};
        }
        if (sim::meets(world, sides)) {
            shared_->slots[i].bumped.fetch_add(1, std::memory_order_acq_rel);
            met = true;
        }
    }
    if (!world.pieces.empty()) {
        // Pieces are shared only if they differ from what this process last took or wrote. More
        // than kMaxMatchPieces would not fit the array and are not shared at all.
        if (auto moved = world.pieces.motion(); moved != piecesKnown_ && moved.size() <= kMaxMatchPieces) {
            std::copy(moved.begin(), moved.end(), shared_->pieces.begin());
            shared_->pieceCount = static_cast<std::uint32_t>(moved.size());
            // Remembering its own version keeps this robot's next beforeTick from loading back
            // what it has just written.
            piecesSeen_ = shared_->piecesVersion.load(std::memory_order_relaxed) + 1;
            shared_->piecesVersion.store(piecesSeen_, std::memory_order_release);
            piecesKnown_ = std::move(moved);
        }
    }
    const std::uint64_t zones = sim::zoneMask(world.zones, world.pose);
    mine.zones.store(zones);
    // The range check comes before the shift, which is undefined once the zone number reaches the
    // width of the mask.
    if (stop_ && stop_->zone < sim::kMaxZones) {
        const std::uint64_t bit = std::uint64_t{1} << stop_->zone;
        const auto inZone = [&](std::size_t robot) {
            return ((robot == robot_ ? zones : shared_->slots[robot].zones.load()) & bit) != 0U;
        };
        const auto& pieces = world.pieces.pieces();
        // With nothing named, this robot's own presence is enough. Otherwise all named robots and
        // pieces must be inside; an empty list counts as fulfilled, while an index out of range
        // never does, so a condition with one cannot be met.
        const bool reached =
            stop_->robots.empty() && stop_->pieces.empty()
                ? (zones & bit) != 0U
                : std::all_of(stop_->robots.begin(), stop_->robots.end(),
                              [&](std::size_t r) { return r < shared_->count && inZone(r); }) &&
                      std::all_of(stop_->pieces.begin(), stop_->pieces.end(), [&](std::size_t p) {
                          return p < pieces.size() && (sim::zoneMask(world.zones, pieces[p].pose) & bit) != 0U;
                      });
        if (reached && end < shared_->stopAt.load()) {
            shared_->stopAt.store(end);  // one robot ticks at a time: the first to see it sets it
        }
    }
    // Published last: these two stores let the others go on and read the corners, pieces and zones
    // stored above. Until the second one the slot still says Waiting at `end`, which reads as a
    // tick not yet made.
    mine.time.store(end);
    mine.state.store(MatchSlot::Running);
    changed();
    return met;
}

void MatchLink::setStop(std::size_t zone, std::vector<std::size_t> robots, std::vector<std::size_t> pieces) {
    stop_ = Stop{zone, std::move(robots), std::move(pieces)};
}

// Without a setStop in this process the answer is false, whatever stopAt holds.
bool MatchLink::stopped(double end) const { return stop_ && shared_->stopAt.load() <= end; }

void MatchLink::leave(double end) {
    MatchSlot& mine = shared_->slots[robot_];
    mine.time.store(end);
    // Gone passes the test in beforeTick at any time, so the order of the two stores does not
    // matter to a waiting robot.
    mine.state.store(MatchSlot::Gone);
    changed();
}

void MatchLink::create(const std::string& path, const std::vector<std::array<float, 8>>& corners, std::size_t pieces,
                       const std::vector<std::array<float, 3>>& starts) {
    if (corners.size() > kMaxMatchRobots) {
        throw std::runtime_error("a match has at most " + std::to_string(kMaxMatchRobots) + " robots");
    }
    if (pieces > kMaxMatchPieces) {
        throw std::runtime_error("a match has at most " + std::to_string(kMaxMatchPieces) + " pieces");
    }
    // Runs the member initialisers over the zeroed bytes. stopAt needs this above all: left at 0
    // instead of infinity, it would count the match as ended from the start.
    MatchShared* shared = std::construct_at(mapShared(path, true));
    shared->count = static_cast<std::uint32_t>(corners.size());
    for (std::size_t i = 0; i < corners.size(); ++i) {
        for (std::size_t k = 0; k < 8; ++k) {
            shared->slots[i].corners[k].store(corners[i][k]);
        }
        // Robots without an entry in `starts` keep the pose 0, 0, 0.
        for (std::size_t k = 0; k < 3 && i < starts.size(); ++k) {
            shared->slots[i].pose[k].store(starts[i][k]);
        }
    }
    unmap(shared);
}

// The slot's time stays as the robot's process last wrote it. The wake-up lets robots that were
// waiting for this one look again; an index beyond the count is ignored.
void MatchLink::markGone(const std::string& path, std::size_t robot) {
    const Mapped mapped(path);
    if (robot < mapped.shared->count) {
        mapped.shared->slots[robot].state.store(MatchSlot::Gone, std::memory_order_release);
        wake(*mapped.shared);
    }
}

std::vector<std::array<float, 3>> MatchLink::poses(const std::string& path) {
    const Mapped mapped(path);
    std::vector<std::array<float, 3>> out;
    // The count comes from the file, so the array size bounds the loop as well.
    for (std::size_t i = 0; i < mapped.shared->count && i < kMaxMatchRobots; ++i) {
        const auto& pose = mapped.shared->slots[i].pose;
        out.push_back({pose[0].load(), pose[1].load(), pose[2].load()});
    }
    return out;
}

std::vector<std::pair<std::uint32_t, double>> MatchLink::states(const std::string& path) {
    const Mapped mapped(path);
    std::vector<std::pair<std::uint32_t, double>> out;
    for (std::size_t i = 0; i < mapped.shared->count && i < kMaxMatchRobots; ++i) {
        // State and time are two separate loads, so a pair taken while the robot ticks may mix two
        // moments.
        out.emplace_back(mapped.shared->slots[i].state.load(), mapped.shared->slots[i].time.load());
    }
    return out;
}

}  // namespace libzel::mock
