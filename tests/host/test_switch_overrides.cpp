// The host's and the media path's switches, each set by a test through a switch override and
// read with its own rule family. The cached ones read again once the override changes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/switches.h"
#include "capture/dynamic_fps_policy.h"
#include "capture/rf_cap_policy.h"
#include "congestion/stream_config.h"
#include "host/bandwidth_probe.h"
#include "host/cursor_tracking.h"
#include "host/greeting_messages.h"
#include "host/remote_input.h"
#include "host/session_stats_poller.h"
#include "host/media_route.h"
#include "transport/fec_decoder.h"
#include "transport/frame_sender.h"

namespace {

namespace sw = quorvin::switches;
using quorvin::host::UdpRelayMode;
using quorvin::host::SessionMediaRoute;

struct SwitchCase {
    const char* name;
    const char* value;  // nullptr: unset
    double expected;
};

// Each switch's reading as a number (on/off as 1/0, the relay mode as its enumerator).
double readSwitch(const std::string& name) {
    if (name == "QUORVIN_RECOVERY_IDR_TRANSPORT_V2") return quorvin::recoveryIdrTransportV2Enabled();
    if (name == "QUORVIN_RECOVERY_IDR_PRIORITY") return quorvin::recoveryIdrPriorityEnabled();
    if (name == "QUORVIN_VIEWER_RECOVERY_IDR_LIFECYCLE") return quorvin::viewerRecoveryIdrLifecycleEnabled();
    if (name == "QUORVIN_FRAME_LIFECYCLE_TRACE") return quorvin::frame_lifecycle::enabled();
    if (name == "QUORVIN_UDP_RELAY_MODE") return static_cast<double>(SessionMediaRoute::relayMode());
    if (name == "QUORVIN_UDP_RELAY_DIRECT_GRACE_MS") return static_cast<double>(SessionMediaRoute::directGraceMs());
    if (name == "QUORVIN_UDP_RELAY_ACTIVATE_EXTRA_WAIT_MS")
        return static_cast<double>(SessionMediaRoute::activateExtraWaitMs());
    if (name == "QUORVIN_MACOS_CURSOR_SHAPE") return quorvin::host::cursorShapeSwitchOnForProcess();
    if (name == "QUORVIN_INPUT_BURST_MS") return quorvin::envInputBurstMs();
    if (name == "QUORVIN_HOST_LOCAL_INPUT_HOLD_MS") return static_cast<double>(quorvin::host::localInputHoldMsNow());
    if (name == "QUORVIN_STARTUP_PROBE_MIN_CAPACITY") return quorvin::host::startupProbeMinCapacityEnabled();
    if (name == "QUORVIN_HOST_LOCAL_INPUT_PRIORITY") return quorvin::host::hostLocalInputPrioritySwitchOnNow();
    if (name == "QUORVIN_DYNAMIC_FPS_POLICY") return quorvin::dynamicFpsEnabled();
    if (name == "QUORVIN_DYNAMIC_FPS_IDLE_FPS") return quorvin::dynamicIdleFps();
    if (name == "QUORVIN_DYNAMIC_DIRTY_NOISE_FLOOR") return quorvin::envDirtyNoiseFloor();
    if (name == "QUORVIN_RF_CAP_POLICY") return quorvin::rf_cap::enabled();
    if (name == "QUORVIN_RF_CAP_STABLE_PRESSURE_BYTES") return quorvin::rf_cap::stablePressureGateLargeFrameBytes();
    if (name == "QUORVIN_VISUAL_CRF") return quorvin::runtimeVisualCrf();
    if (name == "QUORVIN_PIPELINE_DEBUG_5S" || name == "QUORVIN_PIPELINE_DEBUG_1S")
        return quorvin::host::pipelineDebugPeriodicEnabled();
    if (name == "QUORVIN_SENDER_BUSY_DEBUG_5S" || name == "QUORVIN_SENDER_BUSY_DEBUG_1S")
        return quorvin::host::senderBusyDebugPeriodicEnabled();
    if (name == "QUORVIN_STRICT_WAN_FRAME_DEADLINE_PACING")
        return quorvin::FrameSenderSwitches::fromEnvironment().strictWanDeadlinePacing;
    if (name == "QUORVIN_STRICT_WAN_FRAME_DEADLINE_RATIO_PERCENT")
        return quorvin::FrameSenderSwitches::fromEnvironment().strictWanDeadlineRatioPercent;
    if (name == "QUORVIN_DEBUG_START_FRAMESEQ") return quorvin::FrameSenderSwitches::fromEnvironment().debugStartFrameSeq;
    // Whether a queue age of 50 ms reaches the threshold (checked even with the trace off).
    if (name == "QUORVIN_FRAME_LIFECYCLE_QAGE_MS") return quorvin::frame_lifecycle::shouldTraceSender(0, false, 0, 50, 0);
    ADD_FAILURE() << "no reader for " << name;
    return -1;
}

constexpr double kOff = static_cast<double>(UdpRelayMode::Off);
constexpr double kAuto = static_cast<double>(UdpRelayMode::Auto);
constexpr double kForce = static_cast<double>(UdpRelayMode::Force);

// Every case is read twice, before and after another value, so a cached reading that kept its
// first value shows.
TEST(SwitchOverrides, EachSwitchReadsWithItsFamily) {
    const SwitchCase cases[] = {
        // Off only for exactly "0", "false" or "off"; unset and empty are on.
        {"QUORVIN_RECOVERY_IDR_TRANSPORT_V2", nullptr, 1},
        {"QUORVIN_RECOVERY_IDR_TRANSPORT_V2", "", 1},
        {"QUORVIN_RECOVERY_IDR_TRANSPORT_V2", "off", 0},
        {"QUORVIN_RECOVERY_IDR_TRANSPORT_V2", "false", 0},
        {"QUORVIN_RECOVERY_IDR_TRANSPORT_V2", "OFF", 1},
        {"QUORVIN_RECOVERY_IDR_PRIORITY", "0", 0},
        {"QUORVIN_RECOVERY_IDR_PRIORITY", "1", 1},
        {"QUORVIN_RECOVERY_IDR_PRIORITY", "off", 0},
        {"QUORVIN_RECOVERY_IDR_PRIORITY", "FALSE", 1},
        {"QUORVIN_RECOVERY_IDR_PRIORITY", nullptr, 1},
        {"QUORVIN_VIEWER_RECOVERY_IDR_LIFECYCLE", "false", 0},
        {"QUORVIN_VIEWER_RECOVERY_IDR_LIFECYCLE", "no", 1},
        {"QUORVIN_VIEWER_RECOVERY_IDR_LIFECYCLE", "", 1},
        // Off for "0" or a first letter F, f, N or n; unset and empty give the default (off).
        {"QUORVIN_FRAME_LIFECYCLE_TRACE", nullptr, 0},
        {"QUORVIN_FRAME_LIFECYCLE_TRACE", "", 0},
        {"QUORVIN_FRAME_LIFECYCLE_TRACE", "yes", 1},
        {"QUORVIN_FRAME_LIFECYCLE_TRACE", "no", 0},
        {"QUORVIN_FRAME_LIFECYCLE_TRACE", "Nope", 0},
        {"QUORVIN_FRAME_LIFECYCLE_TRACE", "0", 0},
        {"QUORVIN_FRAME_LIFECYCLE_TRACE", "01", 1},
        // A word in any letter case.
        {"QUORVIN_UDP_RELAY_MODE", nullptr, kOff},
        {"QUORVIN_UDP_RELAY_MODE", "On", kAuto},
        {"QUORVIN_UDP_RELAY_MODE", "TRUE", kAuto},
        {"QUORVIN_UDP_RELAY_MODE", "Forced", kForce},
        {"QUORVIN_UDP_RELAY_MODE", "yes", kOff},
        // Leading decimal number, text without one reads as 0, clamped; unset and empty give
        // the default.
        {"QUORVIN_UDP_RELAY_DIRECT_GRACE_MS", nullptr, 4500},
        {"QUORVIN_UDP_RELAY_DIRECT_GRACE_MS", "", 4500},
        {"QUORVIN_UDP_RELAY_DIRECT_GRACE_MS", "7000", 7000},
        {"QUORVIN_UDP_RELAY_DIRECT_GRACE_MS", "7000ms", 7000},
        {"QUORVIN_UDP_RELAY_DIRECT_GRACE_MS", "x", 500},
        {"QUORVIN_UDP_RELAY_DIRECT_GRACE_MS", "60000", 30000},
        {"QUORVIN_UDP_RELAY_ACTIVATE_EXTRA_WAIT_MS", nullptr, 2000},
        {"QUORVIN_UDP_RELAY_ACTIVATE_EXTRA_WAIT_MS", "x", 0},
        {"QUORVIN_UDP_RELAY_ACTIVATE_EXTRA_WAIT_MS", "-5", 0},
        {"QUORVIN_UDP_RELAY_ACTIVATE_EXTRA_WAIT_MS", "31000", 30000},
        {"QUORVIN_INPUT_BURST_MS", nullptr, 220},
        {"QUORVIN_INPUT_BURST_MS", "", 220},
        {"QUORVIN_INPUT_BURST_MS", "100", 100},
        {"QUORVIN_INPUT_BURST_MS", "abc", 0},
        {"QUORVIN_INPUT_BURST_MS", "9000", 5000},
        // The same, but empty reads as 0 as well.
        {"QUORVIN_HOST_LOCAL_INPUT_HOLD_MS", nullptr, 1500},
        {"QUORVIN_HOST_LOCAL_INPUT_HOLD_MS", "", 500},
        {"QUORVIN_HOST_LOCAL_INPUT_HOLD_MS", "abc", 500},
        {"QUORVIN_HOST_LOCAL_INPUT_HOLD_MS", "2000", 2000},
        {"QUORVIN_HOST_LOCAL_INPUT_HOLD_MS", "20000", 10000},
        // Off words in any letter case, blanks around them trimmed; unset and empty are on.
        {"QUORVIN_MACOS_CURSOR_SHAPE", nullptr, 1},
        {"QUORVIN_MACOS_CURSOR_SHAPE", "", 1},
        {"QUORVIN_MACOS_CURSOR_SHAPE", " Disabled ", 0},
        {"QUORVIN_MACOS_CURSOR_SHAPE", "N", 0},
        {"QUORVIN_MACOS_CURSOR_SHAPE", "nope", 1},
        // Off only for exactly "0".
        {"QUORVIN_STARTUP_PROBE_MIN_CAPACITY", nullptr, 1},
        {"QUORVIN_STARTUP_PROBE_MIN_CAPACITY", "", 1},
        {"QUORVIN_STARTUP_PROBE_MIN_CAPACITY", "0", 0},
        {"QUORVIN_STARTUP_PROBE_MIN_CAPACITY", "00", 1},
        {"QUORVIN_STARTUP_PROBE_MIN_CAPACITY", "false", 1},
        // Off for "0" or "false" in any letter case; unset and empty are on.
        {"QUORVIN_HOST_LOCAL_INPUT_PRIORITY", nullptr, 1},
        {"QUORVIN_HOST_LOCAL_INPUT_PRIORITY", "", 1},
        {"QUORVIN_HOST_LOCAL_INPUT_PRIORITY", "False", 0},
        {"QUORVIN_HOST_LOCAL_INPUT_PRIORITY", "0", 0},
        {"QUORVIN_HOST_LOCAL_INPUT_PRIORITY", "off", 1},
        // The capture's per-frame records, read again once an override changes.
        {"QUORVIN_DYNAMIC_FPS_POLICY", nullptr, 1},
        {"QUORVIN_DYNAMIC_FPS_POLICY", "0", 0},
        {"QUORVIN_DYNAMIC_FPS_POLICY", "false", 1},
        {"QUORVIN_DYNAMIC_FPS_IDLE_FPS", nullptr, 3},
        {"QUORVIN_DYNAMIC_FPS_IDLE_FPS", "12", 12},
        {"QUORVIN_DYNAMIC_FPS_IDLE_FPS", "x", 0},
        {"QUORVIN_DYNAMIC_FPS_IDLE_FPS", "99", 30},
        {"QUORVIN_DYNAMIC_DIRTY_NOISE_FLOOR", nullptr, 0.003},
        {"QUORVIN_DYNAMIC_DIRTY_NOISE_FLOOR", "0.01", 0.01},
        {"QUORVIN_DYNAMIC_DIRTY_NOISE_FLOOR", "2", 0.5},
        {"QUORVIN_RF_CAP_POLICY", nullptr, 1},
        {"QUORVIN_RF_CAP_POLICY", "0", 0},
        {"QUORVIN_RF_CAP_STABLE_PRESSURE_BYTES", nullptr, 32000},
        {"QUORVIN_RF_CAP_STABLE_PRESSURE_BYTES", "50000", 50000},
        {"QUORVIN_RF_CAP_STABLE_PRESSURE_BYTES", "x", 12000},
        {"QUORVIN_RF_CAP_STABLE_PRESSURE_BYTES", "999999", 160000},
        // Leading decimal number, text without one reads as 0, clamped to 18..29.
        {"QUORVIN_VISUAL_CRF", nullptr, 26},
        {"QUORVIN_VISUAL_CRF", "", 26},
        {"QUORVIN_VISUAL_CRF", "20", 20},
        {"QUORVIN_VISUAL_CRF", "x", 18},
        {"QUORVIN_VISUAL_CRF", "40", 29},
        // The five-second switch decides when set, else the one-second one; off only for a
        // value starting with '0'.
        {"QUORVIN_PIPELINE_DEBUG_5S", nullptr, 1},
        {"QUORVIN_PIPELINE_DEBUG_5S", "0", 0},
        {"QUORVIN_PIPELINE_DEBUG_5S", "01", 0},
        {"QUORVIN_PIPELINE_DEBUG_5S", "", 1},
        {"QUORVIN_PIPELINE_DEBUG_1S", "0", 0},
        {"QUORVIN_SENDER_BUSY_DEBUG_5S", "0", 0},
        {"QUORVIN_SENDER_BUSY_DEBUG_5S", "yes", 1},
        {"QUORVIN_SENDER_BUSY_DEBUG_1S", "0", 0},
        {"QUORVIN_SENDER_BUSY_DEBUG_1S", nullptr, 1},
        // The frame sender's record: opt-in unless the value starts with '0'; whole numbers in
        // range, else the default.
        {"QUORVIN_STRICT_WAN_FRAME_DEADLINE_PACING", nullptr, 0},
        {"QUORVIN_STRICT_WAN_FRAME_DEADLINE_PACING", "1", 1},
        {"QUORVIN_STRICT_WAN_FRAME_DEADLINE_PACING", "01", 0},
        {"QUORVIN_STRICT_WAN_FRAME_DEADLINE_RATIO_PERCENT", nullptr, 85},
        {"QUORVIN_STRICT_WAN_FRAME_DEADLINE_RATIO_PERCENT", "60", 60},
        {"QUORVIN_STRICT_WAN_FRAME_DEADLINE_RATIO_PERCENT", "90", 85},
        {"QUORVIN_DEBUG_START_FRAMESEQ", nullptr, 0},
        {"QUORVIN_DEBUG_START_FRAMESEQ", "777", 777},
        {"QUORVIN_DEBUG_START_FRAMESEQ", "70000", 0},
        {"QUORVIN_DEBUG_START_FRAMESEQ", "5x", 0},
        // The trace thresholds: leading number, text without one gives the default, clamped.
        {"QUORVIN_FRAME_LIFECYCLE_QAGE_MS", nullptr, 1},
        {"QUORVIN_FRAME_LIFECYCLE_QAGE_MS", "51", 0},
        {"QUORVIN_FRAME_LIFECYCLE_QAGE_MS", "50", 1},
        {"QUORVIN_FRAME_LIFECYCLE_QAGE_MS", "x", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? std::string("\"") + c.value + "\"" : "unset"));
        // Another value first, so the reading under test cannot be one kept from before.
        {
            const sw::ScopedSwitchOverride other(c.name, "12345");
            (void)readSwitch(c.name);
        }
        const sw::ScopedSwitchOverride set(c.name, c.value);
        EXPECT_DOUBLE_EQ(readSwitch(c.name), c.expected);
        EXPECT_DOUBLE_EQ(readSwitch(c.name), c.expected) << "a second read";
    }
}

}  // namespace
