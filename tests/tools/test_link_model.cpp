// The emulated link's own logic on scripted packet trains with times given by the test: what it
// delays, queues, drops, reorders and duplicates, and when a schedule changes its conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tools/link/link_model.h"

using quorvin::link::BurstLoss;
using quorvin::link::LinkConditions;
using quorvin::link::LinkDirection;
using quorvin::link::LinkSchedule;
using quorvin::link::ScheduleStep;
using quorvin::link::msUs;

namespace {

// A datagram that carries its sequence number in its first four bytes.
std::vector<uint8_t> datagram(uint32_t seq, size_t size = 1250) {
    std::vector<uint8_t> d(std::max<size_t>(size, 4), 0);
    d[0] = static_cast<uint8_t>(seq >> 24);
    d[1] = static_cast<uint8_t>(seq >> 16);
    d[2] = static_cast<uint8_t>(seq >> 8);
    d[3] = static_cast<uint8_t>(seq);
    return d;
}

uint32_t seqOf(const std::vector<uint8_t>& d) {
    return static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 | static_cast<uint32_t>(d[2]) << 8 | d[3];
}

struct Delivery {
    uint32_t seq;
    int64_t atUs;
};

// Offers `count` datagrams, one every `spacingUs` from 0, and collects every delivery with the
// time it fell due, stepping the clock by 100 µs until nothing is in flight.
std::vector<Delivery> runTrain(LinkDirection& link, uint32_t count, int64_t spacingUs, size_t size = 1250) {
    std::vector<Delivery> out;
    uint32_t next = 0;
    for (int64_t now = 0; next < count || link.inFlight() > 0; now += 100) {
        while (next < count && static_cast<int64_t>(next) * spacingUs <= now) link.offer(datagram(next++, size), now);
        for (const auto& d : link.takeDue(now)) out.push_back({seqOf(d), now});
    }
    return out;
}

std::vector<uint32_t> seqs(const std::vector<Delivery>& ds) {
    std::vector<uint32_t> out;
    for (const Delivery& d : ds) out.push_back(d.seq);
    return out;
}

std::vector<uint32_t> iota(uint32_t n) {
    std::vector<uint32_t> out(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

}  // namespace

// Delay with jitter: everything arrives, in order, each within delay ± jitter of its sending.
TEST(LinkModel, DelayAndJitterDeliverEverythingInOrderWithinTheirBounds) {
    struct Case {
        int64_t delayUs, jitterUs;
    } cases[] = {{msUs(50), 0}, {msUs(40), msUs(10)}, {msUs(2), msUs(5)}};
    for (const Case& c : cases) {
        LinkDirection link(7);
        LinkConditions lc;
        lc.delayUs = c.delayUs;
        lc.jitterUs = c.jitterUs;
        link.setConditions(lc);
        const auto got = runTrain(link, 500, 1000);
        EXPECT_EQ(seqs(got), iota(500)) << "delay " << c.delayUs << " jitter " << c.jitterUs;
        for (const Delivery& d : got) {
            const int64_t sentUs = static_cast<int64_t>(d.seq) * 1000;
            ASSERT_GE(d.atUs - sentUs, std::max<int64_t>(0, c.delayUs - c.jitterUs)) << "seq " << d.seq;
            ASSERT_LE(d.atUs - sentUs, c.delayUs + c.jitterUs + 100) << "seq " << d.seq;  // + the step
        }
        EXPECT_EQ(link.counters().delivered, 500u);
        // Jitter larger than the delay sends some at once.
        if (c.delayUs > c.jitterUs) {
            EXPECT_EQ(link.counters().delayed, 500u);
        }
        EXPECT_EQ(link.counters().dropped(), 0u);
    }
}

// A burst into a capped link fills the drop-tail queue: what fits waits (queueing delay grows by
// one datagram's sending time each), the rest is dropped, and what leaves is paced at the rate.
TEST(LinkModel, ARateCapQueuesUpToItsQueueTimeAndDropsTheTail) {
    LinkDirection link(1);
    LinkConditions lc;
    lc.rateBps = 1e6;       // a 1250-byte datagram takes 10 ms
    lc.queueUs = msUs(100);  // ten datagrams wait behind the one being sent
    link.setConditions(lc);
    for (uint32_t i = 0; i < 30; ++i) link.offer(datagram(i), 0);
    const auto& c = link.counters();
    EXPECT_EQ(c.offered, 30u);
    EXPECT_EQ(c.delivered, 11u);
    EXPECT_EQ(c.droppedQueue, 19u);
    EXPECT_EQ(c.queued, 10u);
    EXPECT_EQ(c.maxQueueDelayUs, msUs(100));
    EXPECT_EQ(link.queueDelayUs(0), msUs(110));
    // Paced: the k-th leaves at (k + 1) × 10 ms.
    for (int k = 0; k < 11; ++k) {
        const auto due = link.takeDue(msUs(10) * (k + 1));
        ASSERT_EQ(due.size(), 1u) << "k=" << k;
        EXPECT_EQ(seqOf(due[0]), static_cast<uint32_t>(k));
    }
    EXPECT_EQ(link.inFlight(), 0u);

    // A sender at the rate builds no queue and loses nothing; one at twice the rate loses about
    // half once the queue is full, and its datagrams wait the queue's whole length.
    struct Case {
        int64_t spacingUs;
        uint64_t minDropped, maxDropped;
        int64_t minMaxQueueUs;
    } cases[] = {{msUs(10), 0, 0, 0}, {msUs(5), 180, 200, msUs(95)}};
    for (const Case& k : cases) {
        LinkDirection paced(1);
        paced.setConditions(lc);
        const auto got = runTrain(paced, 400, k.spacingUs);
        const auto& pc = paced.counters();
        EXPECT_GE(pc.droppedQueue, k.minDropped) << "spacing " << k.spacingUs;
        EXPECT_LE(pc.droppedQueue, k.maxDropped) << "spacing " << k.spacingUs;
        EXPECT_GE(pc.maxQueueDelayUs, k.minMaxQueueUs);
        EXPECT_LE(pc.maxQueueDelayUs, lc.queueUs);
        EXPECT_EQ(got.size() + pc.droppedQueue, 400u);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const Delivery& a, const Delivery& b) { return a.seq < b.seq; }));
    }
}

// Random and bursty loss at about the same average rate: both lose about their share, but only
// the two-state model loses in runs.
TEST(LinkModel, BurstyLossLosesInRunsWhereRandomLossOfTheSameRateDoesNot) {
    struct Case {
        const char* name;
        LinkConditions conditions;
        double minShare, maxShare;
        double minMeanRun, maxMeanRun;
    };
    LinkConditions random;
    random.lossRate = 0.04;
    LinkConditions bursty;
    bursty.burst = BurstLoss{0.01, 0.25, 0.0, 1.0};  // 1/26 of the time bad, runs of 4 on average
    const Case cases[] = {{"random", random, 0.03, 0.05, 1.0, 1.3}, {"bursty", bursty, 0.025, 0.055, 3.0, 5.5}};
    for (const Case& c : cases) {
        LinkDirection link(20240611u);
        link.setConditions(c.conditions);
        const uint32_t n = 40000;
        const auto got = runTrain(link, n, 100, 200);
        std::vector<bool> lost(n, true);
        for (const Delivery& d : got) lost[d.seq] = false;
        uint64_t lostCount = 0, runs = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (!lost[i]) continue;
            ++lostCount;
            if (i == 0 || !lost[i - 1]) ++runs;
        }
        const double share = static_cast<double>(lostCount) / n;
        const double meanRun = runs ? static_cast<double>(lostCount) / static_cast<double>(runs) : 0;
        EXPECT_GE(share, c.minShare) << c.name;
        EXPECT_LE(share, c.maxShare) << c.name;
        EXPECT_GE(meanRun, c.minMeanRun) << c.name;
        EXPECT_LE(meanRun, c.maxMeanRun) << c.name;
        EXPECT_EQ(link.counters().dropped(), lostCount) << c.name;
        EXPECT_EQ(c.conditions.lossRate > 0 ? link.counters().droppedRandom : link.counters().droppedBurst, lostCount);
    }
}

// Reordering holds some datagrams back behind later ones and duplication delivers some twice;
// nothing else is lost or changed, and the counters say how many.
TEST(LinkModel, ReorderingAndDuplicationChangeOnlyOrderAndCount) {
    LinkDirection link(3);
    LinkConditions lc;
    lc.delayUs = msUs(20);
    lc.reorderRate = 0.05;
    lc.reorderUs = msUs(5);
    lc.duplicateRate = 0.03;
    link.setConditions(lc);
    const uint32_t n = 4000;
    const auto got = runTrain(link, n, 1000);
    const auto& c = link.counters();
    EXPECT_GT(c.reordered, 100u);
    EXPECT_LT(c.reordered, 300u);
    EXPECT_GT(c.duplicated, 60u);
    EXPECT_LT(c.duplicated, 200u);
    EXPECT_EQ(got.size(), n + c.duplicated);
    EXPECT_EQ(c.delivered, got.size());
    // Every datagram came, the duplicated ones twice, and each reordered one after a later one.
    std::vector<int> copies(n, 0);
    for (const Delivery& d : got) ++copies[d.seq];
    uint64_t twice = 0;
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_GE(copies[i], 1) << "seq " << i << " never came";
        ASSERT_LE(copies[i], 2) << "seq " << i;
        twice += copies[i] == 2;
    }
    EXPECT_EQ(twice, c.duplicated);
    uint64_t overtaken = 0;
    uint32_t highest = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (i > 0 && got[i].seq < highest) ++overtaken;
        highest = std::max(highest, got[i].seq);
    }
    EXPECT_GE(overtaken, c.reordered);  // a reordered datagram's duplicate is late too
}

// Every datagram is accounted for under all effects at once: delivered (less the duplicates)
// plus dropped equals offered, and everything scheduled comes out.
TEST(LinkModel, EveryDatagramIsDeliveredOrCountedAsDropped) {
    LinkDirection link(11);
    LinkConditions lc;
    lc.delayUs = msUs(30);
    lc.jitterUs = msUs(8);
    lc.rateBps = 4e6;
    lc.queueUs = msUs(50);
    lc.lossRate = 0.02;
    lc.burst = BurstLoss{0.005, 0.3, 0.0, 0.8};
    lc.reorderRate = 0.02;
    lc.duplicateRate = 0.01;
    link.setConditions(lc);
    const auto got = runTrain(link, 5000, 1500);  // ~6.7 Mbit/s into a 4 Mbit/s cap
    const auto& c = link.counters();
    EXPECT_EQ(c.offered, 5000u);
    EXPECT_EQ(c.delivered, got.size());
    EXPECT_EQ(c.delivered - c.duplicated + c.dropped(), c.offered);
    EXPECT_GT(c.droppedRandom, 0u);
    EXPECT_GT(c.droppedBurst, 0u);
    EXPECT_GT(c.droppedQueue, 0u);
    EXPECT_LE(c.maxQueueDelayUs, lc.queueUs);
}

// A schedule applies each step once, at its time, to the directions it names; what a direction
// carried before a change keeps the time it was given.
TEST(LinkSchedule, StepsApplyAtTheirTimesToTheirDirections) {
    LinkConditions rtt20, rtt200, capped;
    rtt20.delayUs = msUs(10);
    rtt200.delayUs = msUs(100);
    capped.rateBps = 4e6;
    LinkSchedule schedule({{msUs(3000), ScheduleStep::Direction::Forward, capped, "cap"},
                           {0, ScheduleStep::Direction::Both, rtt20, "start"},
                           {msUs(1000), ScheduleStep::Direction::Both, rtt200, "rtt 200"}});
    LinkDirection forward(1), back(2);
    EXPECT_EQ(schedule.apply(0, forward, back), std::vector<std::string>{"start"});
    EXPECT_EQ(forward.conditions().delayUs, msUs(10));
    EXPECT_EQ(back.conditions().delayUs, msUs(10));
    EXPECT_EQ(schedule.nextStepUs(), msUs(1000));
    forward.offer(datagram(1), msUs(999));
    EXPECT_TRUE(schedule.apply(msUs(999), forward, back).empty());
    EXPECT_EQ(schedule.apply(msUs(1000), forward, back), std::vector<std::string>{"rtt 200"});
    forward.offer(datagram(2), msUs(1000));
    // The first datagram keeps its 10 ms; the second gets the new 100 ms.
    EXPECT_EQ(forward.nextDueUs(), msUs(1009));
    EXPECT_EQ(forward.takeDue(msUs(1099)).size(), 1u);
    EXPECT_EQ(forward.takeDue(msUs(1100)).size(), 1u);
    // A late call applies every step it passed, once.
    EXPECT_EQ(schedule.apply(msUs(10000), forward, back), std::vector<std::string>{"cap"});
    EXPECT_EQ(forward.conditions().rateBps, 4e6);
    EXPECT_EQ(back.conditions().rateBps, 0);
    EXPECT_EQ(back.conditions().delayUs, msUs(100));
    EXPECT_TRUE(schedule.apply(msUs(20000), forward, back).empty());
    EXPECT_EQ(schedule.nextStepUs(), std::nullopt);
}
