// Per-key and per-group line budgets over fixed windows, with a report of what was held back.
#include "base/log_rate_limiter.h"

#include <algorithm>
#include <limits>

#include "base/clock.h"

namespace quorvin {

namespace {
// Later than any clock reading, so closeWindows() returns at once while no group is open.
constexpr int64_t kNoWindow = std::numeric_limits<int64_t>::max();
}  // namespace

LogRateLimiter::LogRateLimiter(Budget budget, Report report, platform::Clock* clock)
    : budget_(budget), report_(std::move(report)), clock_(clock), nextCloseMs_(kNoWindow) {}

int64_t LogRateLimiter::nowMs() const { return (clock_ ? *clock_ : platform::clock()).steadyMs(); }

void LogRateLimiter::closeWindows(int64_t now, std::vector<Held>& out) {
    // nextCloseMs_ is the earliest end among the open windows, so before it there is nothing to
    // close and the walk is skipped.
    if (now < nextCloseMs_) return;
    nextCloseMs_ = kNoWindow;
    for (auto it = groups_.begin(); it != groups_.end();) {
        Group& g = it->second;
        const int64_t end = g.windowStartMs + budget_.windowMs;
        if (now < end) {
            nextCloseMs_ = std::min(nextCloseMs_, end);
            ++it;
            continue;
        }
        if (g.heldMessages > 0) {
            Held held;
            held.group = it->first;
            // The real length, since a window closes only when a call finds it over: opened at
            // 1000 with a 5000 ms budget and next looked at at 9000, it reports 8000.
            held.windowMs = now - g.windowStartMs;
            held.messages = g.heldMessages;
            held.lines = g.heldLines;
            for (const auto& [key, count] : g.keys) {
                if (count.heldMessages > 0) held.messagesByKey.emplace_back(key, count.heldMessages);
            }
            out.push_back(std::move(held));
        }
        // The next event of the group opens a fresh window, so quiet groups leave no trace.
        it = groups_.erase(it);
    }
}

void LogRateLimiter::reportDue() {
    std::vector<Held> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closeWindows(nowMs(), due);
    }
    // Called after the lock is released, so a report may use this limiter again without
    // deadlocking on mutex_.
    if (report_) {
        for (const Held& h : due) report_(h);
    }
}

bool LogRateLimiter::admit(const std::string& group, const std::string& key) {
    std::vector<Held> due;
    bool pass = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = nowMs();
        // Must come before the lookup: it erases an expired group, so the event below starts a
        // fresh window instead of meeting a spent budget.
        closeWindows(now, due);
        auto [it, created] = groups_.try_emplace(group);
        Group& g = it->second;
        if (created) {
            g.windowStartMs = now;
            nextCloseMs_ = std::min(nextCloseMs_, now + budget_.windowMs);
        }
        const auto k = g.keys.find(key);
        const uint64_t keyLines = k == g.keys.end() ? 0 : k->second.lines;
        // Looks only at lines already counted, so one event can overshoot: with 39 of 40 lines
        // used, an event of 10 passes and leaves 49, and the key's next event is held.
        pass = keyLines < budget_.linesPerKey && g.lines < budget_.linesPerGroup;
    }
    if (report_) {
        for (const Held& h : due) report_(h);
    }
    return pass;
}

void LogRateLimiter::account(const std::string& group, const std::string& key, bool admitted, uint64_t lines) {
    if (lines == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The group's window may have closed meanwhile (another thread's admit): the lines then
    // count in the next one.
    auto [it, created] = groups_.try_emplace(group);
    Group& g = it->second;
    if (created) {
        g.windowStartMs = nowMs();
        nextCloseMs_ = std::min(nextCloseMs_, g.windowStartMs + budget_.windowMs);
    }
    KeyCount& k = g.keys[key];
    if (admitted) {
        g.lines += lines;
        k.lines += lines;
    } else {
        // Held lines stay out of g.lines, so a flooding key stops eating into the group's budget
        // once its own is spent.
        ++g.heldMessages;
        g.heldLines += lines;
        ++k.heldMessages;
    }
}

LogRateLimiter::Report LogRateLimiter::logUnder(const char* tag) {
    // Only the pointer is captured, so `tag` must outlive the report; a string literal does.
    return [tag](const Held& held) {
        std::string byKey;
        for (const auto& [key, messages] : held.messagesByKey) {
            byKey += (byKey.empty() ? "" : " ") + key + "=" + std::to_string(messages);
        }
        Logger::log(LogLevel::Basic, tag, "Log lines held back [%s]: %llu lines of %llu messages in %lld ms (%s)",
                    held.group.c_str(), static_cast<unsigned long long>(held.lines),
                    static_cast<unsigned long long>(held.messages), static_cast<long long>(held.windowMs),
                    byKey.c_str());
    };
}

// Members initialise in declaration order: admit() needs group_ and key_, and tally_ needs its
// answer. Reports made inside admit() therefore run before this tally exists and are not counted
// in it.
LogBudgetScope::LogBudgetScope(LogRateLimiter& limiter, std::string group, std::string key)
    : limiter_(limiter),
      group_(std::move(group)),
      key_(std::move(key)),
      admitted_(limiter_.admit(group_, key_)),
      tally_(!admitted_) {}

// The tally is still alive in the destructor's body, so its count is final and readable here.
LogBudgetScope::~LogBudgetScope() { limiter_.account(group_, key_, admitted_, tally_.lines()); }

size_t LogRateLimiter::groupCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_.size();
}

}  // namespace quorvin
