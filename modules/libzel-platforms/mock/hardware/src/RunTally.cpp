/*
 * Folds tick records into a tally passed and returned by value, with nextIndex as the cursor that
 * lets overlapping batches be handed in without counting a tick twice.
 */
#include "RunTally.hpp"

#include <cmath>

#include "SimClock.hpp"

namespace libzel::mock {

RunTally addTicks(RunTally tally, const std::vector<TickRecord>& records, double until) {
    for (const TickRecord& r : records) {
        if (r.index < tally.nextIndex) {
            continue;
        }
        // A jump in the numbers means dropped ticks: with nextIndex 5 and a record numbered 8,
        // missed grows by 3 and nextIndex becomes 9.
        tally.missed += r.index - tally.nextIndex;
        tally.nextIndex = r.index + 1;
        if (r.time > until + SimClock::kTimeTolerance) {
            continue;
        }
        tally.distance +=
            std::hypot(static_cast<double>(r.pose.x) - tally.pose.x, static_cast<double>(r.pose.y) - tally.pose.y);
        if (r.contact) {
            tally.contactTime += r.time - tally.time;
            if (!tally.touching) {
                ++tally.contacts;
            }
        }
        tally.touching = r.contact;
        if (r.robotContact && !tally.meeting) {
            ++tally.robotContacts;
        }
        tally.meeting = r.robotContact;
        tally.pose = r.pose;
        tally.time = r.time;
        ++tally.ticks;
    }
    return tally;
}

}  // namespace libzel::mock
