// Sessions set up and torn down in a row must not grow the heap: a leak here is per session
// (pipelines, channels, callback boxes), unlike the engine's one-time allocations.
#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>

#include "signaling/datachannel_manager.h"
#include "test_datachannel_support.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
static size_t heapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
static size_t heapInUse() { return mallinfo2().uordblks; }
#endif

using json = nlohmann::json;

namespace {

enum class SessionResult { Ok, SetUpFailed, EnginesLeft };

// One full session: offer, answer, candidates, the six channels open, one message each way,
// close from the host.
SessionResult runSession() {
    quorvin::test::Recorder rec;
    auto host = std::make_unique<DataChannelManager>(true);
    auto viewer = std::make_unique<DataChannelManager>(false);
    auto relay = std::make_unique<quorvin::test::Relay>();
    quorvin::test::recordAll(*host, "host", rec);
    quorvin::test::recordAll(*viewer, "viewer", rec);
    host->onLocalSdp = [&](const std::string& sdp) { relay->post([&, sdp] { viewer->handleOffer(sdp); }); };
    viewer->onLocalSdp = [&](const std::string& sdp) { relay->post([&, sdp] { host->handleAnswer(sdp); }); };
    host->onLocalIceCandidate = [&](const std::string& t) {
        relay->post([&, t] {
            auto j = json::parse(t);
            viewer->addIceCandidate(j["candidate"], j["sdpMid"]);
        });
    };
    viewer->onLocalIceCandidate = [&](const std::string& t) {
        relay->post([&, t] {
            auto j = json::parse(t);
            host->addIceCandidate(j["candidate"], j["sdpMid"]);
        });
    };
    viewer->init();
    host->init();
    bool ok = rec.waitFor([](const auto& ev) {
        return quorvin::test::opensOf(ev, "host").size() >= 6 && quorvin::test::opensOf(ev, "viewer").size() >= 6;
    });
    if (ok) {
        host->sendMessage({{"type", "ping"}});
        viewer->sendMessage({{"type", "pong"}});
        ok = rec.waitForEvent(R"(viewer:input-msg:{"type":"ping"})") && rec.waitForEvent(R"(host:input-msg:{"type":"pong"})");
    }
    host->close();
    viewer->close();
    relay->stop();
    host.reset();
    viewer.reset();
    if (!quorvin::test::waitUntil([] { return quorvin::rtc::PeerConnection::liveEngineCount() == 0; }))
        return SessionResult::EnginesLeft;
    return ok ? SessionResult::Ok : SessionResult::SetUpFailed;
}

// Runs `count` sessions; every one must set up, exchange its messages and stop its engines.
::testing::AssertionResult runSessions(int count) {
    for (int i = 0; i < count; ++i) {
        switch (runSession()) {
            case SessionResult::Ok: break;
            case SessionResult::SetUpFailed: return ::testing::AssertionFailure() << "session " << i << " did not set up";
            case SessionResult::EnginesLeft: return ::testing::AssertionFailure() << "session " << i << " left engines";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(DataChannelManagerLeak, TwentySessionsInARowDoNotGrowTheHeap) {
    DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
    constexpr int kWindow = 20;
    // Warm-up: plugin loading and type registration happen once; the engines' and the
    // allocator's caches go on filling for the next few dozen sessions, by less each window
    // (a release build grows by some 2.4 MB over the first twenty, then by under 0.5 MB). So
    // what is measured is a later window: a leak grows the heap by as much in every window.
    ASSERT_TRUE(runSessions(3));
    ASSERT_TRUE(runSessions(kWindow));
    const size_t baseline = heapInUse();
    ASSERT_TRUE(runSessions(kWindow));
    const size_t after = heapInUse();
    const long long growth = static_cast<long long>(after) - static_cast<long long>(baseline);
    // A leaked pipeline costs far more than 100 KiB per session; allow for allocator noise.
    EXPECT_LT(growth, kWindow * 100 * 1024) << "heap grew by " << growth << " bytes over " << kWindow
                                            << " sessions after " << kWindow + 3 << " warm-up sessions";
    RecordProperty("heap_growth_bytes", std::to_string(growth));
    std::printf("heap growth over %d sessions after the warm-up: %lld bytes\n", kWindow, growth);
}
