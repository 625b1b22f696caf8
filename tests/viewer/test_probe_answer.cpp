// The bandwidth probe answer at its own seam, on the manual clock: a burst and a sustained phase
// fed as datagrams are answered with their measured rates, a lost tail is answered by the
// timeout, and the answer is resent 200 ms apart until the host acknowledges it (at most four
// times).
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "transport/media_datagram.h"
#include "viewer/probe_answer.h"
#include "viewer_media_test_support.h"

using nlohmann::json;
using quorvin::viewer::ProbeAnswer;

namespace {

using viewer_media_test::probeDatagram;

class ProbeAnswerSeam : public ::testing::Test {
protected:
    quorvin::platform::ScopedManualClock clock;
    bool hostReady = true;
    std::vector<json> sent;
    ProbeAnswer probe{{[this] { return hostReady; }, [this](const json& m) { sent.push_back(m); }}};

    void feed(const std::vector<uint8_t>& d) { probe.onDatagram(d.data(), static_cast<int>(d.size())); }
};

}  // namespace

TEST_F(ProbeAnswerSeam, ABurstAndASustainedPhaseAreAnsweredWithTheirRatesAndResentUntilTheAck) {
    // T = 10, B = 5: the burst 1 ms apart, the sustained phase 40 ms apart.
    for (uint16_t i = 0; i < 5; ++i) {
        feed(probeDatagram(1, i, 10, 5));
        if (i < 4) clock->advanceMs(1);
    }
    clock->advanceMs(6);
    for (uint16_t i = 5; i < 10; ++i) {
        EXPECT_TRUE(sent.empty()) << "answered before the last datagram";
        feed(probeDatagram(2, i, 10, 5));
        if (i < 9) clock->advanceMs(40);
    }
    ASSERT_EQ(sent.size(), 1u);
    // Burst: 5 x 1232 bytes over 4 ms; sustained: 5 x 1232 over 160 ms; designed: 5 sustained
    // datagrams of 1232 bytes over the 200 ms sustained phase.
    EXPECT_EQ(sent[0], json({{"type", "probe-response"},
                             {"burstBps", 12'320'000},
                             {"sustainedBps", 308'000},
                             {"packets", 10},
                             {"designedSustainedBps", 246'400.0}}));
    probe.runTimers();
    EXPECT_EQ(sent.size(), 1u) << "not due yet";
    clock->advanceMs(199);
    probe.runTimers();
    EXPECT_EQ(sent.size(), 1u) << "not due yet";
    clock->advanceMs(1);
    probe.runTimers();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sent[0]) << "a resend repeats the answer";
    probe.onAck();
    for (int i = 0; i < 6; ++i) {
        clock->advanceMs(200);
        probe.runTimers();
    }
    EXPECT_EQ(sent.size(), 2u) << "no resend after the ack";
}

TEST_F(ProbeAnswerSeam, ALostTailIsAnsweredByTheTimeoutAndAnUnacknowledgedAnswerGoesOutFiveTimes) {
    // Every burst datagram lost; the sustained phase loses its last datagram.
    auto runt = probeDatagram(1, 0, 10, 5);
    runt.resize(31);
    feed(runt);  // never counted
    for (uint16_t i = 5; i < 9; ++i) {
        feed(probeDatagram(2, i, 10, 5));
        clock->advanceMs(50);
    }
    probe.runTimers();
    EXPECT_TRUE(sent.empty());
    clock->advanceMs(500);  // 550 ms after the last arrival
    probe.runTimers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["packets"], 4);
    EXPECT_EQ(sent[0]["burstBps"], 0);
    EXPECT_EQ(sent[0]["sustainedBps"], static_cast<int64_t>(4 * 1232 * 8 / 0.15));
    for (int i = 0; i < 10; ++i) {
        clock->advanceMs(200);
        probe.runTimers();
    }
    EXPECT_EQ(sent.size(), 5u);
}

TEST_F(ProbeAnswerSeam, WithoutAHostChannelTheRunIsDroppedAndADueResendIsSkippedButCounted) {
    hostReady = false;
    for (uint16_t i = 0; i < 2; ++i) feed(probeDatagram(1, i, 2, 2));
    EXPECT_TRUE(sent.empty()) << "the complete run is dropped unanswered";
    clock->advanceMs(1000);
    probe.runTimers();
    EXPECT_TRUE(sent.empty()) << "and is not answered by the timeout either";

    hostReady = true;
    for (uint16_t i = 0; i < 2; ++i) feed(probeDatagram(1, i, 2, 2));
    ASSERT_EQ(sent.size(), 1u);
    hostReady = false;
    clock->advanceMs(200);
    probe.runTimers();  // the first resend falls due while the channel is down
    hostReady = true;
    for (int i = 0; i < 6; ++i) {
        clock->advanceMs(200);
        probe.runTimers();
    }
    EXPECT_EQ(sent.size(), 4u) << "the skipped resend counts against the four";
}
