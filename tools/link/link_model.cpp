// One direction of the emulated link: loss first (a lost datagram takes no room in the queue),
// then the bottleneck's drop-tail queue and serialisation, then propagation with jitter, then
// reordering and duplication.
#include "tools/link/link_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvin::link {

// Switching the burst model off forgets a bad state, so switching it on later starts in the good
// one. The bottleneck's backlog is kept across the change.
void LinkDirection::setConditions(const LinkConditions& conditions) {
    conditions_ = conditions;
    if (conditions_.burst.goodToBad <= 0) burstBad_ = false;
}

// Rates at or beyond 0 and 1 draw no random number, so which effects are on decides how the
// generator's sequence is shared out.
bool LinkDirection::chance(double p) {
    if (!(p > 0)) return false;
    if (p >= 1) return true;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p;
}

bool LinkDirection::lostToBurst() {
    const BurstLoss& b = conditions_.burst;
    if (!(b.goodToBad > 0)) return false;
    // The state moves before the loss is drawn, so the datagram that enters the bad state already
    // faces lossInBad.
    burstBad_ = burstBad_ ? !chance(b.badToGood) : chance(b.goodToBad);
    return chance(burstBad_ ? b.lossInBad : b.lossInGood);
}

int64_t LinkDirection::propagationUs() {
    int64_t us = std::max<int64_t>(0, conditions_.delayUs);
    if (conditions_.jitterUs > 0) {
        us += std::uniform_int_distribution<int64_t>(-conditions_.jitterUs, conditions_.jitterUs)(random_);
    }
    return std::max<int64_t>(0, us);
}

LinkDirection::Admission LinkDirection::admit(size_t size, int64_t nowUs) {
    ++counters_.offered;
    if (chance(conditions_.lossRate)) {
        ++counters_.droppedRandom;
        return {};
    }
    if (lostToBurst()) {
        ++counters_.droppedBurst;
        return {};
    }
    int64_t departUs = nowUs;
    if (conditions_.rateBps > 0) {
        const int64_t waitUs = queueDelayUs(nowUs);
        // Only the wait ahead counts, not the datagram's own sending time; a wait equal to queueUs
        // is still accepted.
        if (waitUs > conditions_.queueUs) {
            ++counters_.droppedQueue;
            return {};
        }
        if (waitUs > 0) {
            ++counters_.queued;
            counters_.totalQueueDelayUs += waitUs;
            counters_.maxQueueDelayUs = std::max(counters_.maxQueueDelayUs, waitUs);
        }
        const auto sendUs = static_cast<int64_t>(std::ceil(static_cast<double>(size) * 8e6 / conditions_.rateBps));
        // Sending starts at arrival or when the backlog ends, whichever is later. For 1,250 bytes
        // at 5 Mbit/s sendUs is 2,000; arriving at 9,000 with the bottleneck busy until 10,000,
        // the datagram leaves at 12,000.
        departUs = std::max(nowUs, busyUntilUs_) + sendUs;
        busyUntilUs_ = departUs;
    }
    const int64_t propagation = propagationUs();
    if (propagation > 0) ++counters_.delayed;
    Admission a{true, departUs + propagation, false};
    if (chance(conditions_.reorderRate)) {
        // Held back past the datagrams behind it; those keep their order among themselves.
        ++counters_.reordered;
        // lastInOrderUs_ is left alone, otherwise later datagrams would be held back too and
        // nothing would overtake this one.
        a.atUs += std::max<int64_t>(1, conditions_.reorderUs);
    } else {
        // Jitter or a lowered delay could let a datagram pass the one before it. If that one is
        // due at 32,000 and this one works out at 30,000, it is moved to 32,000; equal keys in the
        // multimap keep insertion order.
        a.atUs = std::max(a.atUs, lastInOrderUs_);
        lastInOrderUs_ = a.atUs;
    }
    const int copies = chance(conditions_.duplicateRate) ? 2 : 1;
    if (copies == 2) {
        ++counters_.duplicated;
        a.duplicate = true;
    }
    counters_.delivered += copies;
    counters_.bytesDelivered += size * copies;
    return a;
}

void LinkDirection::offer(std::vector<uint8_t> bytes, int64_t nowUs) {
    const Admission a = admit(bytes.size(), nowUs);
    if (!a.delivered) return;
    // The copy has to be made before the original is moved on the next line.
    if (a.duplicate) pending_.emplace(a.atUs, bytes);
    pending_.emplace(a.atUs, std::move(bytes));
}

std::vector<std::vector<uint8_t>> LinkDirection::takeDue(int64_t nowUs) {
    std::vector<std::vector<uint8_t>> due;
    auto it = pending_.begin();
    // The map is sorted by delivery time, so the first entry still in the future ends the search.
    while (it != pending_.end() && it->first <= nowUs) {
        due.push_back(std::move(it->second));
        it = pending_.erase(it);
    }
    return due;
}

std::optional<int64_t> LinkDirection::nextDueUs() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.begin()->first;
}

LinkSchedule::LinkSchedule(std::vector<ScheduleStep> steps) : steps_(std::move(steps)) {
    // A stable sort keeps steps with equal times in the order given, so the last one listed wins.
    std::stable_sort(steps_.begin(), steps_.end(),
                     [](const ScheduleStep& a, const ScheduleStep& b) { return a.atUs < b.atUs; });
}

std::vector<std::string> LinkSchedule::apply(int64_t elapsedUs, LinkDirection& forward, LinkDirection& back) {
    std::vector<std::string> labels;
    // next_ only moves forward, so a step is applied once. After a long gap the overdue steps run
    // in one call; later ones overwrite earlier ones, but each label is still returned.
    while (next_ < steps_.size() && steps_[next_].atUs <= elapsedUs) {
        const ScheduleStep& step = steps_[next_++];
        if (step.direction != ScheduleStep::Direction::Back) forward.setConditions(step.conditions);
        if (step.direction != ScheduleStep::Direction::Forward) back.setConditions(step.conditions);
        labels.push_back(step.label);
    }
    return labels;
}

std::optional<int64_t> LinkSchedule::nextStepUs() const {
    if (next_ >= steps_.size()) return std::nullopt;
    return steps_[next_].atUs;
}

}  // namespace quorvin::link
