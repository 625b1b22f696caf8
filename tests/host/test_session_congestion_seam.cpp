// The session congestion wiring at its own seam: a session table without a controller or capture
// engine (the capture setters find no capture and do nothing), an owner the test opens and
// closes, and the interface's profile hook recorded. That the controller's callbacks and the
// capture notices do nothing once the owner is stopping, that each display's share of a grant
// is kept on that display's record, which record a capture notice settles on, and what a
// missing session still tells the interface. (The same wiring on the real capture engine:
// test_session_congestion.cpp.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "congestion/stream_config.h"
#include "host/pipeline_probe.h"
#include "host/session_congestion.h"
#include "host/session_table.h"

using nlohmann::json;
using quorvin::EncoderOutput;
using quorvin::host::SessionCongestion;

namespace {

struct ProfileCall {
    std::string sessionId;
    std::string name;
    int level = 0;
    bool operator==(const ProfileCall&) const = default;
};

EncoderOutput grantOf(uint32_t bitrate, uint32_t fps) {
    EncoderOutput g;
    g.bitrate = bitrate;
    g.linkBitrate = bitrate;
    g.fps = fps;
    return g;
}

class SessionCongestionSeam : public ::testing::Test {
protected:
    SessionCongestionSeam() {
        quorvin::host::PipelineProbe tap;
        tap.onViewerMessage = [this](const std::string& sid, const json& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back(sid + ":" + m.value("type", ""));
        };
        quorvin::host::setPipelineProbe(std::move(tap));
    }
    ~SessionCongestionSeam() override { quorvin::host::setPipelineProbe({}); }

    // A streaming session (capture `captureId`) with a data-channel manager and the secondary
    // displays given, each with a capture of its own.
    ViewerSession& addSession(const std::string& id, int captureId, const std::vector<uint8_t>& secondaries = {}) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        session->channels = std::make_unique<DataChannelManager>(true);
        session->captureId = captureId;
        session->displayIndex = 0;
        for (uint8_t display : secondaries) {
            ViewerSession::SecondaryCapture sc;
            sc.captureId = 100 + display;
            sc.displayIndex = display;
            sc.targetName = id + "-d" + std::to_string(display);
            session->secondaryCaptures.push_back(std::move(sc));
        }
        ViewerSession& s = *session;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
        return s;
    }
    SessionCongestion::Hooks hooks() {
        return {[this](const std::function<void()>& work) {
                    if (!open_) return false;
                    work();
                    return true;
                },
                [this](const std::string& sid, const std::string& name, int level, double, int) {
                    profiles_.push_back({sid, name, level});
                }};
    }
    std::vector<std::string> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

    quorvin::platform::ScopedManualClock clock_;
    bool open_ = true;
    std::vector<ProfileCall> profiles_;
    std::mutex mutex_;
    std::vector<std::string> sent_;
    quorvin::host::SessionTable table_;
    SessionCongestion congestion_{table_, hooks()};
};

}  // namespace

TEST_F(SessionCongestionSeam, TheControllersCallbacksDoNothingOnceTheOwnerIsStopping) {
    ViewerSession& s = addSession("s", 4);
    congestion_.install("s");

    open_ = false;
    s.congestion.callApplyCallback(grantOf(4'000'000, 30), "test");
    s.congestion.applyProfile(3, 20e6);
    EXPECT_EQ(s.lastSessionGrant.bitrate, 0u) << "no grant is kept for an owner that is going";
    EXPECT_TRUE(profiles_.empty());
    EXPECT_TRUE(sent().empty());

    open_ = true;
    s.congestion.callApplyCallback(grantOf(4'000'000, 30), "test");
    EXPECT_EQ(s.lastSessionGrant.bitrate, 4'000'000u);
    EXPECT_EQ(s.target.lastDisplayGrant.bitrate, 4'000'000u) << "one display takes the whole grant";
    s.congestion.applyProfile(3, 20e6);
    const int index = s.congestion.currentTierIndex();
    ASSERT_GE(index, 0);
    ASSERT_FALSE(profiles_.empty());
    const std::string name = quorvin::cfg().stream.tiers[static_cast<size_t>(index)].name;
    EXPECT_EQ(profiles_.back(), (ProfileCall{"s", name, 10 - index}));
    EXPECT_EQ(sent().back(), "s:profile-info");
}

TEST_F(SessionCongestionSeam, EachDisplaysShareOfAGrantIsKeptOnThatDisplay) {
    ViewerSession& s = addSession("s", 4, {1, 2});
    addSession("t", 5, {1});
    congestion_.install("s");
    {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        s.grantSwitches.split = true;
    }
    s.congestion.callApplyCallback(grantOf(9'000'000, 30), "test");
    EXPECT_EQ(s.target.lastDisplayGrant.bitrate, 3'060'000u) << "the primary's 34 %";
    EXPECT_EQ(s.secondaryCaptures[0].target.lastDisplayGrant.bitrate, 2'970'000u);
    EXPECT_EQ(s.secondaryCaptures[1].target.lastDisplayGrant.bitrate, 2'970'000u);
    ViewerSession& t = *table_.byId.at("t");
    EXPECT_EQ(t.target.lastDisplayGrant.bitrate, 0u) << "another session's displays are not touched";
    EXPECT_EQ(t.secondaryCaptures[0].target.lastDisplayGrant.bitrate, 0u);

    // A session whose capture stopped keeps what it had.
    {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        s.captureId = -1;
    }
    s.congestion.callApplyCallback(grantOf(1'000'000, 30), "test");
    EXPECT_EQ(s.lastSessionGrant.bitrate, 9'000'000u);
}

TEST_F(SessionCongestionSeam, ACaptureNoticeSettlesOnTheDisplayItCameFrom) {
    // Which record an integrity refresh fired on a capture is stamped on: the primary, one of
    // the two secondary displays, or none.
    enum Stamped { None, Primary, Display1, Display2 };
    struct Case {
        const char* name;
        int hookDisplay;  // SessionCongestion::kPrimaryCapture for a primary capture
        const char* target;
        const char* reason;
        bool ownerOpen;
        Stamped expected;
    };
    const Case cases[] = {
        {"primary", SessionCongestion::kPrimaryCapture, "s", "bounded-integrity-refresh", true, Primary},
        {"first secondary", 1, "s", "bounded-integrity-refresh", true, Display1},
        {"second secondary", 2, "s", "bounded-integrity-refresh", true, Display2},
        {"a display the session does not show", 3, "s", "bounded-integrity-refresh", true, None},
        {"another reason", SessionCongestion::kPrimaryCapture, "s", "fec", true, None},
        {"an unknown session", SessionCongestion::kPrimaryCapture, "nobody", "bounded-integrity-refresh", true, None},
        {"owner stopping", SessionCongestion::kPrimaryCapture, "s", "bounded-integrity-refresh", false, None},
        {"owner stopping, secondary", 1, "s", "bounded-integrity-refresh", false, None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table_.byId.clear();
        ViewerSession& s = addSession("s", 4, {1, 2});
        clock_->advanceMs(10);
        const int64_t now = quorvin::platform::clock().steadyMs();
        open_ = c.ownerOpen;
        const CaptureCallbacks hooks = congestion_.captureHooks(c.hookDisplay);
        ASSERT_TRUE(hooks.onIdrFired && hooks.onNackServed);
        hooks.onIdrFired(c.target, 1200, c.reason);
        hooks.onNackServed(c.target, 7, true);
        open_ = true;
        EXPECT_EQ(s.target.lastIntegrityRefreshFireMs, c.expected == Primary ? now : 0);
        EXPECT_EQ(s.secondaryCaptures[0].target.lastIntegrityRefreshFireMs, c.expected == Display1 ? now : 0);
        EXPECT_EQ(s.secondaryCaptures[1].target.lastIntegrityRefreshFireMs, c.expected == Display2 ? now : 0);
    }
}

TEST_F(SessionCongestionSeam, AMissingSessionStillTellsTheInterfaceOfTheProfileAndNothingElse) {
    congestion_.applyProfile("gone", "WAN-3");
    EXPECT_EQ(profiles_, (std::vector<ProfileCall>{{"gone", "WAN-3", 0}})) << "level 0 for a session not found";
    congestion_.publishProfileStatus("gone", "video-rtt", true);
    congestion_.requestKeyframes("gone", "fec");
    congestion_.applyGrant("gone", grantOf(1'000'000, 30), "test");
    EXPECT_EQ(profiles_.size(), 1u) << "republishing needs the session";
    EXPECT_TRUE(sent().empty());
}
