// The host's registration on its own seam: the back-off of the fresh start, one restart pending
// at a time, the restart that puts a new client in the old one's place, the back-off that a
// registration resets, and no restart once the owner stops. The restart timer is the test's:
// it runs when the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/registration.h"
#include "signaling/signaling_client.h"

using quorvin::host::Registration;

namespace {

// Nothing listens there: every connection is refused.
const char* kDeadUrl = "ws://127.0.0.1:9";

class RegistrationSeam : public ::testing::Test {
protected:
    struct Scheduled {
        int64_t delayMs = 0;
        std::function<void()> work;
    };
    std::vector<Scheduled> timers;
    std::vector<std::string> statuses;
    int clientsWired = 0;
    std::atomic<bool> stopped{false};
    Registration registration{{[this](SignalingClient&) { ++clientsWired; },
                               [this](int64_t delayMs, std::function<void()> work) {
                                   timers.push_back({delayMs, std::move(work)});
                                   return quorvin::platform::TimerHandle();
                               },
                               [this](const std::string& text) { statuses.push_back(text); },
                               [this] { return stopped.load(); }}};

    void TearDown() override {
        stopped = true;
        registration.cancelRestart();
        registration.disconnect();
    }
};

}  // namespace

TEST(RegistrationBackOff, FreshStartBackOffIsCapped) {
    const std::pair<int, int64_t> kDelays[] = {{0, 1000}, {1, 1000},  {2, 2000},  {3, 4000},
                                               {5, 16000}, {6, 30000}, {7, 30000}, {1000, 30000}};
    for (auto [attempt, delay] : kDelays) EXPECT_EQ(Registration::restartDelayMs(attempt), delay) << attempt;
}

TEST_F(RegistrationSeam, OneRestartIsPendingAtATimeAndItReplacesTheClient) {
    // Before a start there is no server to start afresh on.
    registration.scheduleRestart("disconnected");
    EXPECT_TRUE(timers.empty());
    EXPECT_EQ(registration.restartState().attempt, 0);

    registration.start(kDeadUrl, "dev-1", "", 0);
    EXPECT_EQ(registration.deviceId(), "dev-1");
    const auto first = registration.client();
    ASSERT_TRUE(first);
    EXPECT_EQ(clientsWired, 1);
    EXPECT_EQ(statuses, std::vector<std::string>{"Connecting..."});

    // Two losses in a row: one restart, after the first back-off.
    registration.scheduleRestart("disconnected");
    registration.scheduleRestart("reconnect-failed");
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].delayMs, 1000);
    EXPECT_EQ(registration.restartState().attempt, 1);
    EXPECT_TRUE(registration.restartState().pending);
    EXPECT_EQ(statuses.back(), "Reconnecting...");

    // The timer fires: a new, wired client in the old one's place.
    timers[0].work();
    EXPECT_FALSE(registration.restartState().pending);
    const auto second = registration.client();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(clientsWired, 2);
    EXPECT_EQ(statuses.back(), "Connecting...");
    // A timer that fires again finds nothing pending and changes nothing.
    timers[0].work();
    EXPECT_EQ(registration.client(), second);
    EXPECT_EQ(clientsWired, 2);

    // The next loss backs off twice as long; a registration resets the back-off.
    registration.scheduleRestart("disconnected");
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers[1].delayMs, 2000);
    EXPECT_EQ(registration.restartState().attempt, 2);
    registration.resetBackoff();
    EXPECT_EQ(registration.restartState().attempt, 0);
    EXPECT_TRUE(registration.restartState().pending) << "the restart already due still runs";
}

TEST_F(RegistrationSeam, NoRestartOnceTheOwnerStops) {
    registration.start(kDeadUrl, "dev-2", "", 0);
    registration.setDeviceCode("123456789");
    EXPECT_EQ(registration.deviceCode(), "123456789");
    registration.scheduleRestart("disconnected");
    ASSERT_EQ(timers.size(), 1u);
    const auto client = registration.client();

    // The owner begins to stop: the restart already due does nothing, no new one is scheduled.
    stopped = true;
    timers[0].work();
    EXPECT_EQ(registration.client(), client);
    EXPECT_EQ(clientsWired, 1);
    registration.cancelRestart();
    EXPECT_FALSE(registration.restartState().pending);
    registration.scheduleRestart("disconnected");
    EXPECT_EQ(timers.size(), 1u);

    registration.disconnect();
    EXPECT_EQ(registration.client(), nullptr);
}
