// Limits failed password attempts. A device code is an identifier that anyone may know, so the
// access password is the only secret: guessing it must be slow. The hub keeps two of these: one
// keyed by room and source address (a user who mistyped is only slowed down himself), and one
// keyed by room alone, so guessers spread over many addresses are slowed down together.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace quorvin::server {

// Not thread-safe; the server calls it from its one I/O thread. Times are steady milliseconds.
class PasswordAttemptLimiter {
public:
    struct Policy {
        // Failures allowed inside the window before lock-outs start.
        int freeFailures;
        int64_t windowMs;
        // The first lock-out, doubled by each further failure up to the cap.
        int64_t firstDelayMs;
        int64_t maxDelayMs;
    };
    // Per room and source: after the fifth failure a guesser gets at most ~12 tries an hour, a
    // user who mistyped waits seconds.
    static constexpr Policy kPerSource{5, 60'000, 5'000, 300'000};
    // Per room across all sources: the budget of every address together.
    static constexpr Policy kPerRoom{20, 60'000, 5'000, 300'000};

    static constexpr int kFreeFailures = kPerSource.freeFailures;
    static constexpr int64_t kWindowMs = kPerSource.windowMs;
    static constexpr int64_t kFirstDelayMs = kPerSource.firstDelayMs;
    static constexpr int64_t kMaxDelayMs = kPerSource.maxDelayMs;
    // A key without failures for this long is forgotten.
    static constexpr int64_t kForgetAfterMs = 3'600'000;
    // Bound on remembered keys, so many sources cannot grow the table without end.
    static constexpr size_t kMaxKeys = 20'000;

    explicit PasswordAttemptLimiter(Policy policy = kPerSource) : policy_(policy) {}

    struct Verdict {
        bool allowed = true;
        int64_t retryAfterMs = 0;
    };

    Verdict check(const std::string& key, int64_t nowMs) const;
    // Whether `key` failed since its last success (and is still remembered).
    bool hasFailed(const std::string& key) const { return entries_.count(key) != 0; }
    void recordFailure(const std::string& key, int64_t nowMs);
    void recordSuccess(const std::string& key);
    void prune(int64_t nowMs);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::deque<int64_t> recent;  // failure times inside the window
        int lockouts = 0;            // failures beyond the free ones, since the last success
        int64_t lockedUntilMs = 0;
        int64_t lastFailureMs = 0;
    };
    Policy policy_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quorvin::server
