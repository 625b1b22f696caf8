// A budget of log lines for sources that a peer drives: each key (say, one message type of one
// session) may write so many lines per window, and its group (the session) so many in all.
// What passes the budget is held back and counted, and once per window each group that held
// something back is reported, so the log says what it does not show. A peer flooding one
// message type can then neither rotate the log away nor spend a processor formatting lines,
// and the group's other keys keep their own budget until the group's is spent.
//
// Thread-safe: any thread may call; the report is called outside the limiter's lock, on the
// thread whose call found the window over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"

namespace quorvin::platform {
class Clock;
}

namespace quorvin {

class LogRateLimiter {
public:
    struct Budget {
        int64_t windowMs = 5000;
        uint64_t linesPerKey = 40;
        uint64_t linesPerGroup = 200;
    };

    // What a group held back over one window.
    struct Held {
        std::string group;
        int64_t windowMs = 0;  // how long the window ran
        uint64_t messages = 0;
        uint64_t lines = 0;
        std::vector<std::pair<std::string, uint64_t>> messagesByKey;  // in key order
    };
    using Report = std::function<void(const Held&)>;

    // `clock` null: the process clock, read per call.
    LogRateLimiter(Budget budget, Report report, platform::Clock* clock = nullptr);
    LogRateLimiter(const LogRateLimiter&) = delete;
    LogRateLimiter& operator=(const LogRateLimiter&) = delete;

    // Whether the lines of one more event of `key` may be written now. Reports every group
    // whose window has ended first.
    bool admit(const std::string& group, const std::string& key);
    // The lines that event wrote (`admitted`) or would have written (held back).
    void account(const std::string& group, const std::string& key, bool admitted, uint64_t lines);
    // Reports every group whose window has ended; admit() does this on its own.
    void reportDue();

    // Groups with a window open (tests).
    size_t groupCount() const;

    // A report that writes what a group held back as one line under `tag`:
    // "Log lines held back [group]: N lines of M messages in T ms (key=count …)".
    static Report logUnder(const char* tag);

private:
    struct KeyCount {
        uint64_t lines = 0;
        uint64_t heldMessages = 0;
    };
    struct Group {
        int64_t windowStartMs = 0;
        uint64_t lines = 0;
        uint64_t heldMessages = 0;
        uint64_t heldLines = 0;
        std::map<std::string, KeyCount> keys;
    };

    int64_t nowMs() const;
    // Under the lock: ends the windows that are over, collecting what they held back.
    void closeWindows(int64_t now, std::vector<Held>& out);

    const Budget budget_;
    const Report report_;
    platform::Clock* const clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Group> groups_;
    int64_t nextCloseMs_ = 0;
};

// One event's lines under a budget: built before the event's work runs on this thread, it
// silences the thread's lines when the budget is spent and, when it goes, counts what the work
// wrote (or would have written), whatever way the work left.
class LogBudgetScope {
public:
    LogBudgetScope(LogRateLimiter& limiter, std::string group, std::string key);
    ~LogBudgetScope();
    LogBudgetScope(const LogBudgetScope&) = delete;
    LogBudgetScope& operator=(const LogBudgetScope&) = delete;

    bool admitted() const { return admitted_; }

private:
    LogRateLimiter& limiter_;
    const std::string group_;
    const std::string key_;
    const bool admitted_;
    Logger::LineTally tally_;
};

}  // namespace quorvin
