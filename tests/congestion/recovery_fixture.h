// A controller on a manual clock with the recovery test peer and the process log, shared by the
// recovery and sender-governor tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "congestion/congestion_controller.h"
#include "congestion/recovery_test_peer.h"
#include "base/clock.h"
#include "support/process_log.h"

namespace quorvin {

inline size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

class RecoveryFixture : public testing::Test {
protected:
    RecoveryFixture() { test::ProcessLog::get().mark(); }

    platform::ScopedManualClock clock_;
    CongestionController ctrl_{CongestionSwitches{}};
    RecoveryControllerTestPeer peer_{ctrl_};

    int64_t now() { return clock_->steadyMs(); }
    void advance(int64_t ms) { clock_->advanceMs(ms); }
    std::string log() const {
        Logger::instance().flushNow();
        return test::ProcessLog::get().sinceMark();
    }
};

}  // namespace quorvin
