// What one direction of an emulated network link does to the datagrams it carries: one-way delay
// and jitter, a rate cap with a drop-tail queue measured in time, random and bursty loss,
// reordering and duplication. Pure logic on times the caller gives, so a scripted packet train
// runs the same on any machine; tools/link/link_emulator.h puts two of these on a UDP socket.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvin::link {

// The two-state (Gilbert–Elliott) loss model: the link moves between a good and a bad state
// once per datagram, and each state loses with its own probability. Mean burst length is
// 1 / badToGood datagrams; the long-run share of time in the bad state is
// goodToBad / (goodToBad + badToGood).
struct BurstLoss {
    double goodToBad = 0;  // per datagram, 0 = the model is off
    double badToGood = 1;
    double lossInGood = 0;
    double lossInBad = 1;
};

// Everything one direction does; zero in a field means the effect is off.
struct LinkConditions {
    int64_t delayUs = 0;   // one-way propagation delay
    int64_t jitterUs = 0;  // each datagram's delay varies uniformly by up to this much either way
                           // (never below 0); jitter alone keeps the order, as a path does
    double rateBps = 0;    // bottleneck rate; 0 = unlimited
    // Drop-tail queue in front of the bottleneck, as the time its content takes to leave at the
    // rate: a datagram that would wait longer is dropped. A real bottleneck's buffer is what
    // turns an overshooting sender's excess into queueing delay before loss.
    int64_t queueUs = 200'000;
    double lossRate = 0;       // independent random loss, 0..1
    BurstLoss burst;           // bursty loss on top of the random loss
    double reorderRate = 0;    // share of datagrams delivered late, behind later ones
    int64_t reorderUs = 5'000; // how late a reordered datagram comes
    double duplicateRate = 0;  // share of datagrams delivered twice
};

// What a direction did so far. Every datagram offered is either dropped (exactly one of the
// three reasons) or delivered; duplicates are delivered on top.
struct LinkCounters {
    uint64_t offered = 0;
    uint64_t delivered = 0;  // copies handed on, duplicates included
    uint64_t droppedRandom = 0;
    uint64_t droppedBurst = 0;
    uint64_t droppedQueue = 0;  // the drop-tail queue was full
    uint64_t delayed = 0;       // given a propagation delay above 0
    uint64_t queued = 0;        // waited behind others at the bottleneck
    uint64_t reordered = 0;
    uint64_t duplicated = 0;
    uint64_t bytesDelivered = 0;
    int64_t maxQueueDelayUs = 0;
    int64_t totalQueueDelayUs = 0;  // over the datagrams that were queued

    uint64_t dropped() const { return droppedRandom + droppedBurst + droppedQueue; }
};

// One direction of the link. Not thread-safe: its owner serialises the calls.
class LinkDirection {
public:
    explicit LinkDirection(uint32_t seed = 1) : random_(seed) {}

    // Takes effect for datagrams offered from now on; those already queued or in flight keep
    // the times they were given.
    void setConditions(const LinkConditions& conditions);
    const LinkConditions& conditions() const { return conditions_; }

    // A datagram arrives at the link's entry at `nowUs`.
    void offer(std::vector<uint8_t> bytes, int64_t nowUs);
    // The fate of a datagram of `size` bytes arriving at `nowUs`, counted as offer() counts it,
    // for a caller that carries something other than bytes (a message, a callback) itself.
    struct Admission {
        bool delivered = false;
        int64_t atUs = 0;
        bool duplicate = false;  // deliver a second copy at the same time
    };
    Admission admit(size_t size, int64_t nowUs);
    // The datagrams whose delivery time has come by `nowUs`, in delivery order.
    std::vector<std::vector<uint8_t>> takeDue(int64_t nowUs);
    // When the next datagram is due, if any is in flight.
    std::optional<int64_t> nextDueUs() const;
    size_t inFlight() const { return pending_.size(); }

    const LinkCounters& counters() const { return counters_; }
    // How long a datagram arriving at `nowUs` would wait at the bottleneck.
    int64_t queueDelayUs(int64_t nowUs) const { return busyUntilUs_ > nowUs ? busyUntilUs_ - nowUs : 0; }

private:
    bool chance(double p);
    bool lostToBurst();
    int64_t propagationUs();

    LinkConditions conditions_;
    LinkCounters counters_;
    std::minstd_rand random_;
    bool burstBad_ = false;
    int64_t busyUntilUs_ = 0;    // when the bottleneck has sent everything queued so far
    int64_t lastInOrderUs_ = 0;  // latest delivery time given to an in-order datagram
    std::multimap<int64_t, std::vector<uint8_t>> pending_;  // by delivery time, then arrival
};

// Changes of conditions at given times from the start of a run, for either direction.
struct ScheduleStep {
    int64_t atUs = 0;  // from the start of the run
    enum class Direction { Both, Forward, Back } direction = Direction::Both;
    LinkConditions conditions;
    std::string label;  // names the step in a benchmark's output
};

class LinkSchedule {
public:
    LinkSchedule() = default;
    explicit LinkSchedule(std::vector<ScheduleStep> steps);

    // Applies to `forward` and `back` every step due by `elapsedUs` not applied yet, in order;
    // returns the labels of the steps it applied.
    std::vector<std::string> apply(int64_t elapsedUs, LinkDirection& forward, LinkDirection& back);
    // When the next step falls due, if one is left.
    std::optional<int64_t> nextStepUs() const;
    size_t applied() const { return next_; }

private:
    std::vector<ScheduleStep> steps_;
    size_t next_ = 0;
};

// Helpers for writing conditions in the units a profile is told in.
inline int64_t msUs(double ms) { return static_cast<int64_t>(ms * 1000.0); }
inline double mbitBps(double mbit) { return mbit * 1e6; }

}  // namespace quorvin::link
