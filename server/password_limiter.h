// Limits password attempts per room and source address. A device code is an identifier that
// anyone may know, so the access password is the only secret: guessing it must be slow.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace quorvin::server {

// Not thread-safe; the server calls it from its one I/O thread. Times are steady milliseconds.
class PasswordAttemptLimiter {
public:
    // Failures allowed inside the window before delays start.
    static constexpr int kFreeFailures = 5;
    static constexpr int64_t kWindowMs = 60'000;
    // The first lock-out, doubled by each further failure up to the cap: after the fifth
    // failure a guesser gets at most ~12 tries an hour, a user who mistyped waits seconds.
    static constexpr int64_t kFirstDelayMs = 5'000;
    static constexpr int64_t kMaxDelayMs = 300'000;
    // A key without failures for this long is forgotten.
    static constexpr int64_t kForgetAfterMs = 3'600'000;
    // Bound on remembered keys, so many sources cannot grow the table without end.
    static constexpr size_t kMaxKeys = 20'000;

    struct Verdict {
        bool allowed = true;
        int64_t retryAfterMs = 0;
    };

    Verdict check(const std::string& key, int64_t nowMs) const;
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
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quorvin::server
