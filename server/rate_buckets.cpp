/*
 * Refills token buckets without a timer: the level is worked out from the time since a bucket's
 * last update whenever its key is asked about. Taking a token stores that level, while asking for
 * the wait only reads it, and an unknown key counts as full. Before a new key enters a full table,
 * pruning makes room for it.
 */
#include "server/rate_buckets.h"

#include <algorithm>
#include <cmath>

namespace quorvin::server {

RateBuckets::RateBuckets(size_t burst, int64_t refillMs, size_t maxKeys)
    : burst_(static_cast<double>(std::max<size_t>(burst, 1))), refillMs_(std::max<int64_t>(refillMs, 1)),
      maxKeys_(std::max<size_t>(maxKeys, 1)) {}

double RateBuckets::tokensAt(const Bucket& b, int64_t nowMs) const {
    const int64_t elapsed = std::max<int64_t>(nowMs - b.updatedMs, 0);
    return std::min(burst_, b.tokens + static_cast<double>(elapsed) / static_cast<double>(refillMs_));
}

bool RateBuckets::take(const std::string& key, int64_t nowMs) {
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
        if (buckets_.size() >= maxKeys_) prune(nowMs);
        it = buckets_.emplace(key, Bucket{burst_, nowMs}).first;
    }
    Bucket& b = it->second;
    // Stored even when refused, so part tokens add up: 0.5 now and half a refillMs_ later make 1.
    b.tokens = tokensAt(b, nowMs);
    b.updatedMs = nowMs;
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

int64_t RateBuckets::retryAfterMs(const std::string& key, int64_t nowMs) const {
    auto it = buckets_.find(key);
    if (it == buckets_.end()) return 0;
    const double tokens = tokensAt(it->second, nowMs);
    if (tokens >= 1.0) return 0;
    // Rounded up so that the token is whole by then: 0.25 tokens at 1000 ms each wait 750 ms.
    return static_cast<int64_t>(std::ceil((1.0 - tokens) * static_cast<double>(refillMs_)));
}

void RateBuckets::prune(int64_t nowMs) {
    // A full bucket holds nothing worth remembering: forgetting it changes no answer.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        it = tokensAt(it->second, nowMs) >= burst_ ? buckets_.erase(it) : std::next(it);
    }
    // Still full of busy keys: forget the one closest to full, so the table stays bounded.
    while (buckets_.size() >= maxKeys_) {
        auto fullest = std::max_element(buckets_.begin(), buckets_.end(), [&](const auto& a, const auto& b) {
            return tokensAt(a.second, nowMs) < tokensAt(b.second, nowMs);
        });
        buckets_.erase(fullest);
    }
}

}  // namespace quorvin::server
