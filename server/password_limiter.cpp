// Sliding-window count of failed password attempts with growing lock-outs.
#include "server/password_limiter.h"

#include <algorithm>

namespace quorvin::server {

PasswordAttemptLimiter::Verdict PasswordAttemptLimiter::check(const std::string& key, int64_t nowMs) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || nowMs >= it->second.lockedUntilMs) return {};
    return {false, it->second.lockedUntilMs - nowMs};
}

void PasswordAttemptLimiter::recordFailure(const std::string& key, int64_t nowMs) {
    // A key already in the table needs no room, so its failure evicts nobody.
    if (entries_.size() >= kMaxKeys && entries_.find(key) == entries_.end()) prune(nowMs);
    if (entries_.size() >= kMaxKeys && entries_.find(key) == entries_.end()) {
        // Still full of live entries: drop the one idle longest.
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailureMs < b.second.lastFailureMs;
        });
        entries_.erase(oldest);
    }
    Entry& e = entries_[key];
    while (!e.recent.empty() && nowMs - e.recent.front() >= policy_.windowMs) e.recent.pop_front();
    e.recent.push_back(nowMs);
    e.lastFailureMs = nowMs;
    // After a first lock-out each further failure locks again, even with fewer than freeFailures
    // in the window, until the entry is erased.
    if (static_cast<int>(e.recent.size()) >= policy_.freeFailures || e.lockouts > 0) {
        // With kPerSource the fifth quick failure gives 5000 << 0 = 5 s, the next ones 10, 20, 40,
        // 80 and 160 s, then 320 s cut to 300 s. The cap of 16 keeps a long run of failures from
        // shifting past the width of int64_t.
        const int shift = std::min(e.lockouts, 16);
        e.lockedUntilMs = nowMs + std::min(policy_.firstDelayMs << shift, policy_.maxDelayMs);
        ++e.lockouts;
    }
}

void PasswordAttemptLimiter::recordSuccess(const std::string& key) { entries_.erase(key); }

void PasswordAttemptLimiter::prune(int64_t nowMs) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Erasing an entry whose lock still runs would lift the lock and restart the doubling.
        if (nowMs - it->second.lastFailureMs >= kForgetAfterMs && nowMs >= it->second.lockedUntilMs) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace quorvin::server
