/*
 * Tests poses field by field; the comparison's checks are non-fatal, so one call can report
 * several mismatches.
 */
#pragma once

// Pose checks shared by the simulation tests.

#include <gtest/gtest.h>

#include <cmath>

#include "SimPose.hpp"

namespace libzel::sim::fixtures {

inline bool isFinite(SimPose p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.heading); }

inline void expectPose(SimPose actual, SimPose expected, float tol) {
    EXPECT_NEAR(actual.x, expected.x, tol);
    EXPECT_NEAR(actual.y, expected.y, tol);
    // The difference is not wrapped: headings 3.14 and -3.14 count as 6.28 apart.
    EXPECT_NEAR(actual.heading, expected.heading, tol);
}

}  // namespace libzel::sim::fixtures
