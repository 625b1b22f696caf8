// Token buckets keyed by text (a source address, a room): each key may do `burst` things at once
// and one more every `refillMs`. Used where one party doing something often must not crowd out
// the others, while a user repeating it now and then never notices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace quorvin::server {

// Not thread-safe; the server calls it from its one I/O thread. Times are steady milliseconds.
class RateBuckets {
public:
    RateBuckets(size_t burst, int64_t refillMs, size_t maxKeys = 50'000);

    // Takes one token of `key`; false (nothing taken) when its bucket is empty.
    bool take(const std::string& key, int64_t nowMs);
    // How long until `key` has a token again (0: it has one).
    int64_t retryAfterMs(const std::string& key, int64_t nowMs) const;
    size_t size() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        int64_t updatedMs = 0;
    };
    double tokensAt(const Bucket& b, int64_t nowMs) const;
    void prune(int64_t nowMs);

    const double burst_;
    const int64_t refillMs_;
    const size_t maxKeys_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace quorvin::server
