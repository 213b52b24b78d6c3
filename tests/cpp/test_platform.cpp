/*
 * Checks the platform probe from its report text up to the calls built on it. Hand-made
 * ProbeResult values come first, so summary() and failedComponents() are tested without a probe.
 * Then the mock is steered through Platform::setMockProbeFailure, read back with Platform::probe
 * and turned into an exception by Platform::requireHealthy. The forced failures are shared by the
 * whole process, so the tests that set them build on MockProbe, which clears them on both sides.
 * The last test stands apart and follows who keeps the kinematics alive once an odometry is made.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Kinematics.hpp"
#include "Platform.hpp"

namespace libzel::hal::platform {
namespace {

using Components = std::vector<Component>;

// Keeps order and duplicates, so one comparison of the returned list checks count, order and
// membership together, leaving state and detail aside.
Components componentsOf(const std::vector<ComponentStatus>& statuses) {
    Components out;
    for (const ComponentStatus& s : statuses) {
        out.push_back(s.component);
    }
    return out;
}

// --- the report ---

struct ReportCase {
    // Becomes the end of the test's name through the lambda below, so it has to be unique in the
    // table and made of letters, digits or underscores.
    const char* name;
    ProbeResult result;
    const char* expected;
};

class ProbeReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ProbeReport, SummaryText) { EXPECT_EQ(GetParam().result.summary(), GetParam().expected); }

// The verdict line follows the result's ok field alone: the first case reads OK with the motors
// failed, and the third reads FAILED with no component at all. An empty detail drops its
// parentheses too, giving "imu: FAIL" and not "imu: FAIL ()".
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeReport,
    ::testing::Values(ReportCase{"OkVerdictWithAFailedOptionalComponent",
                                 {true,
                                  {{Component::STM32_BRIDGE, true, "mock: ok"},
                                   {Component::IMU, true, "mock: ok"},
                                   {Component::MOTORS, false, "mock: forced failure"}}},
                                 "Platform probe: OK\n"
                                 "  - stm32_bridge: ok (mock: ok)\n"
                                 "  - imu: ok (mock: ok)\n"
                                 "  - motors: FAIL (mock: forced failure)\n"},
                      ReportCase{"EmptyDetailEndsTheLineAfterTheState",
                                 {false, {{Component::IMU, false, ""}, {Component::MOTORS, true, ""}}},
                                 "Platform probe: FAILED\n"
                                 "  - imu: FAIL\n"
                                 "  - motors: ok\n"},
                      ReportCase{"NoComponentsIsJustTheVerdictLine", {false, {}}, "Platform probe: FAILED\n"},
                      ReportCase{"ValueOutsideTheEnumerationIsUnknown",
                                 {true, {{static_cast<Component>(7), true, "x (y)"}}},
                                 "Platform probe: OK\n"
                                 "  - unknown: ok (x (y))\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComponentName, EveryValueHasAName) {
    EXPECT_EQ(componentName(Component::STM32_BRIDGE), "stm32_bridge");
    EXPECT_EQ(componentName(Component::IMU), "imu");
    EXPECT_EQ(componentName(Component::MOTORS), "motors");
    EXPECT_EQ(componentName(static_cast<Component>(3)), "unknown");
    EXPECT_EQ(componentName(static_cast<Component>(255)), "unknown");
}

TEST(ProbeResultFailedComponents, CopiesTheFailedEntriesInOrder) {
    // Listed in the reverse of the probe's order, so a result sorted that way would show up. The
    // size check at the end shows that the source keeps its three entries.
    const ProbeResult result{
        false, {{Component::MOTORS, false, "a"}, {Component::IMU, true, "b"}, {Component::STM32_BRIDGE, false, ""}}};
    const std::vector<ComponentStatus> failed = result.failedComponents();
    EXPECT_EQ(componentsOf(failed), (Components{Component::MOTORS, Component::STM32_BRIDGE}));
    EXPECT_EQ(failed[0].detail, "a");
    EXPECT_EQ(result.components.size(), 3U);
}

// --- the mock probe ---

// Every test starts and ends with no forced failure: the set lives for the
// whole process.
class MockProbe : public ::testing::Test {
protected:
    void SetUp() override { Platform::clearMockProbeFailures(); }
    // GoogleTest runs this even after a fatal assertion has cut a test short, so a failing test
    // leaves nothing forced for the next one.
    void TearDown() override { Platform::clearMockProbeFailures(); }
};

ProbeOptions requiring(bool stm32, bool imu, bool motors) {
    ProbeOptions options;
    options.require_stm32 = stm32;
    options.require_imu = imu;
    options.require_motors = motors;
    return options;
}

struct ForcedCase {
    const char* name;
    // Must name the components in the probe's order (bridge, IMU, motors) and each at most once:
    // the test compares this list as it stands with failedComponents().
    Components forced;
    ProbeOptions options;
    bool expectedOk;
};

// Takes its parameter through WithParamInterface because MockProbe is already a Test;
// TestWithParam would bring in a second Test base.
class MockProbeVerdict : public MockProbe, public ::testing::WithParamInterface<ForcedCase> {};

// The forced list settles each component's state, and the options settle only the verdict. With
// the IMU forced and requiring(true, false, false), the IMU entry is not ok and counts as failed,
// yet result.ok stays true.
TEST_P(MockProbeVerdict, ListsAllThreeAndFailsOnlyOnRequiredComponents) {
    const ForcedCase& c = GetParam();
    for (const Component component : c.forced) {
        Platform::setMockProbeFailure(component, true);
    }
    const ProbeResult result = Platform::probe(c.options);

    EXPECT_EQ(result.ok, c.expectedOk);
    ASSERT_EQ(componentsOf(result.components),
              (Components{Component::STM32_BRIDGE, Component::IMU, Component::MOTORS}));
    for (const ComponentStatus& status : result.components) {
        const bool forced = std::ranges::find(c.forced, status.component) != c.forced.end();
        EXPECT_EQ(status.ok, !forced) << componentName(status.component);
        EXPECT_EQ(status.detail, forced ? "mock: forced failure" : "mock: ok");
    }
    EXPECT_EQ(componentsOf(result.failedComponents()), c.forced);
}

ProbeOptions withTimeouts(std::int32_t ms) {
    ProbeOptions options;
    options.stm32_timeout_ms = ms;
    options.imu_timeout_ms = ms;
    options.motor_timeout_ms = ms;
    return options;
}

// Default options require the bridge and the IMU but not the motors. In TimeoutsAreNotRead the
// false verdict comes from the forced IMU, while the bridge and the motors still have to report
// "mock: ok" under a timeout of -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, MockProbeVerdict,
    ::testing::Values(
        ForcedCase{"NothingForced", {}, ProbeOptions{}, true},
        ForcedCase{"MotorsAreOptionalByDefault", {Component::MOTORS}, ProbeOptions{}, true},
        ForcedCase{"RequiredMotorsFail", {Component::MOTORS}, requiring(true, true, true), false},
        ForcedCase{"BridgeIsRequiredByDefault", {Component::STM32_BRIDGE}, ProbeOptions{}, false},
        ForcedCase{"ImuNotRequired", {Component::IMU}, requiring(true, false, false), true},
        ForcedCase{"NothingRequired",
                   {Component::STM32_BRIDGE, Component::IMU, Component::MOTORS},
                   requiring(false, false, false),
                   true},
        ForcedCase{"AllForced", {Component::STM32_BRIDGE, Component::IMU, Component::MOTORS}, ProbeOptions{}, false},
        ForcedCase{"TimeoutsAreNotRead", {Component::IMU}, withTimeouts(-1), false},
        ForcedCase{"ZeroTimeoutsNothingForced", {}, withTimeouts(0), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MockProbe, ClearingRestoresAFullyOkProbe) {
    Platform::setMockProbeFailure(Component::STM32_BRIDGE, true);
    Platform::setMockProbeFailure(Component::IMU, true);
    Platform::setMockProbeFailure(Component::MOTORS, true);
    Platform::clearMockProbeFailures();

    // All three are required here, so a leftover failure of any one would turn the verdict, the
    // normally optional motors included.
    const ProbeResult result = Platform::probe(requiring(true, true, true));
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.failedComponents().empty());
}

TEST_F(MockProbe, ForcingFalseUndoesOneComponent) {
    Platform::setMockProbeFailure(Component::IMU, true);
    Platform::setMockProbeFailure(Component::MOTORS, true);
    Platform::setMockProbeFailure(Component::IMU, false);
    EXPECT_EQ(componentsOf(Platform::probe().failedComponents()), Components{Component::MOTORS});
}

// The IMU is forced first so that there is something to lose: a rejected call with false must not
// clear it, and one with true must not add to it.
TEST_F(MockProbe, ValueOutsideTheEnumerationIsRejectedAndChangesNothing) {
    Platform::setMockProbeFailure(Component::IMU, true);
    for (const int value : {3, 4, 255}) {
        for (const bool fail : {true, false}) {
            EXPECT_THROW(Platform::setMockProbeFailure(static_cast<Component>(value), fail), std::invalid_argument)
                << value;
        }
    }
    EXPECT_EQ(componentsOf(Platform::probe().failedComponents()), Components{Component::IMU});
}

// Only the motors are flipped while this thread probes, so the bridge and the IMU, entries 0 and
// 1, have to read ok on each pass. The motors' own entry may be in either state and is not
// checked.
TEST_F(MockProbe, ConcurrentChangesNeverTearAResult) {
    std::atomic<bool> stop{false};
    std::thread toggler([&stop] {
        bool fail = true;
        while (!stop.load()) {
            Platform::setMockProbeFailure(Component::MOTORS, fail);
            fail = !fail;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const ProbeResult result = Platform::probe();
        ASSERT_TRUE(result.ok);  // motors are not required
        ASSERT_EQ(result.components.size(), 3U);
        ASSERT_TRUE(result.components[0].ok);
        ASSERT_TRUE(result.components[1].ok);
    }
    stop = true;
    toggler.join();
}

// --- requireHealthy ---

TEST_F(MockProbe, RequireHealthyReturnsOnAnOkVerdict) {
    Platform::setMockProbeFailure(Component::MOTORS, true);
    EXPECT_NO_THROW(Platform::requireHealthy());
}

TEST_F(MockProbe, RequireHealthyThrowsTheReportAndCarriesTheResult) {
    static_assert(std::is_base_of_v<std::runtime_error, ProbeFailedError>);
    // A throw may copy the exception object, and a copy that itself threw at that point would end
    // the program.
    static_assert(std::is_nothrow_copy_constructible_v<ProbeFailedError>);

    Platform::setMockProbeFailure(Component::MOTORS, true);
    const ProbeOptions options = requiring(true, true, true);
    // Comes from a separate probe; the two texts can be compared because the forced set does not
    // change between the calls.
    const std::string expected = Platform::probe(options).summary();
    try {
        Platform::requireHealthy(options);
        // Records the failure and leaves by return, not by an exception, so the handler below does
        // not run for it.
        FAIL() << "requireHealthy returned on a failed verdict";
    } catch (const ProbeFailedError& error) {
        EXPECT_EQ(std::string(error.what()), expected);
        EXPECT_FALSE(error.result().ok);
        EXPECT_EQ(componentsOf(error.result().components),
                  (Components{Component::STM32_BRIDGE, Component::IMU, Component::MOTORS}));
        const ProbeFailedError copy = error;
        EXPECT_STREQ(copy.what(), error.what());
        EXPECT_EQ(copy.result().components.size(), 3U);
    }
    // A failed check leaves the forced failures as they were.
    EXPECT_EQ(componentsOf(Platform::probe().failedComponents()), Components{Component::MOTORS});
}

// --- createOdometry ---

TEST(CreateOdometry, EachCallIsANewOdometryThatKeepsTheKinematicsAlive) {
    auto kinematics = std::make_shared<kinematics::DifferentialKinematics>(0.03, 0.15);
    // Watches without owning, so it expires when the last owner lets go.
    const std::weak_ptr<kinematics::IKinematics> watch = kinematics;

    std::shared_ptr<odometry::IOdometry> first = Platform::createOdometry(kinematics);
    // Moving gives up the test's own reference; were it still held, the watch could not expire at
    // the end, whatever the odometries did.
    std::shared_ptr<odometry::IOdometry> second = Platform::createOdometry(std::move(kinematics));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);

    first.reset();
    EXPECT_FALSE(watch.expired());
    second.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace libzel::hal::platform
