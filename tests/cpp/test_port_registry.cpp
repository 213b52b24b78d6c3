/*
 * Checks that claims on a port are recorded but not counted, so one release undoes two claims, and
 * that analog and digital ports are tracked separately.
 */
#include <gtest/gtest.h>

#include "PortRegistry.hpp"

namespace {

using libzel::hal::PortRegistry;

TEST(PortRegistry, ASecondClaimIsRecordedOnceAndTheFirstReleaseFreesThePort) {
    PortRegistry registry("Test port {} is already in use!", "tests/cpp/test_port_registry.cpp");
    EXPECT_FALSE(registry.isClaimed(3));
    registry.claim(3);
    registry.claim(3);  // warns only
    EXPECT_TRUE(registry.isClaimed(3));
    registry.release(3);
    EXPECT_FALSE(registry.isClaimed(3));
    registry.release(3);  // not claimed: nothing happens
    registry.claim(-7);   // the registry records whatever it is given
    EXPECT_TRUE(registry.isClaimed(-7));
}

TEST(PortRegistry, KindsAreIndependent) {
    auto& analog = libzel::hal::analogPorts();
    auto& digital = libzel::hal::digitalPorts();
    analog.claim(0);
    EXPECT_FALSE(digital.isClaimed(0));
    // Undoes the claim on the registry reached by reference, so port 0 isn't left claimed.
    analog.release(0);
}

}  // namespace
