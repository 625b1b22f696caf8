// Shared pieces of the keyframe-recovery tests: the manual clock, a capture of the synthetic
// screen whose targets stand still (so a requested keyframe stays visible in the engine's record
// instead of being encoded at a moment the test does not choose), the recovery switches at their
// defaults whatever the environment says, and the process log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/logger.h"
#include "capture/capture_engine.h"
#include "congestion/recovery_policy.h"
#include "base/clock.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "support/process_log.h"

namespace quorvin::test {

class RecoveryCaptureFixture : public ::testing::Test {
protected:
    void SetUp() override {
        quorvin::overrideRecoverySwitchesForTesting(quorvin::RecoverySwitches{});
        displays_->set({quorvin::platform::headless::makeDisplay(1, 320, 180)});
        quorvin::platform::installDisplayInventory(displays_);
        quorvin::platform::installScreenSource(screen_);
        CaptureStartOpts opts;
        opts.fps = 30;
        captureId_ = CaptureStart(opts);
        ASSERT_GT(captureId_, 0);
        // Lines go to the process log's file at level 2, written as they are logged, whatever an
        // earlier test of this program did with the logger (silenced it, moved it elsewhere).
        (void)ProcessLog::get();
        ::setenv("QUORVIN_LOG_ASYNC", "0", 1);
        Logger::init(2);
        ProcessLog::get().mark();
    }
    void TearDown() override {
        if (captureId_ > 0) CaptureStop(captureId_);
        quorvin::platform::installScreenSource(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
        quorvin::overrideRecoverySwitchesForTesting(std::nullopt);
    }

    // A target that is never encoded: what is asked of it stays in the engine's record.
    void addStillTarget(const std::string& targetId) {
        ASSERT_GT(CaptureAddUdpTarget(captureId_, targetId, 0, 1'000'000, 30), 0);
        CapturePauseUdpTarget(captureId_, targetId, true);
        markRequested(targetId);
    }
    // The reason of the last keyframe asked for the target.
    std::string requested(const std::string& targetId) const {
        return CaptureGetTargetInfo(captureId_, targetId).idrReason;
    }
    // Overwrites the record, so a later request shows up even when it repeats a reason.
    void markRequested(const std::string& targetId) {
        CaptureRequestTargetKeyframe(captureId_, targetId, "test-mark");
    }
    bool protectOpen(const std::string& targetId) const {
        return CaptureGetTargetInfo(captureId_, targetId).protectOpen;
    }
    void setSwitches(const quorvin::RecoverySwitches& s) { quorvin::overrideRecoverySwitchesForTesting(s); }

    int64_t now() { return clock_->steadyMs(); }
    void advance(int64_t ms) { clock_->advanceMs(ms); }
    std::string log() const { return ProcessLog::get().sinceMark(); }
    void markLog() { ProcessLog::get().mark(); }

    quorvin::platform::ScopedManualClock clock_;
    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays_ =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<quorvin::platform::headless::SyntheticScreen> screen_ =
        std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    int captureId_ = -1;
};

}  // namespace quorvin::test
