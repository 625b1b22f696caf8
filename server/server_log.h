// The signaling server logs to standard error, one line per event.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace quorvin::server {

// Off for fuzzing, where millions of refused messages would each write a line.
inline std::atomic<bool>& serverLogEnabled() {
    static std::atomic<bool> enabled{true};
    return enabled;
}

__attribute__((format(printf, 1, 2))) inline void serverLog(const char* format, ...) {
    if (!serverLogEnabled().load(std::memory_order_relaxed)) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::fprintf(stderr, "[quorvin-server] %s\n", line);
}

// At most one line per interval for a failure that can repeat without end (accept errors):
// allow() says whether to log now, and how many were left out since the last line.
class LogThrottle {
public:
    explicit LogThrottle(int64_t intervalMs) : intervalMs_(intervalMs) {}
    bool allow(int64_t nowMs, uint64_t& skipped) {
        if (logged_ && nowMs - lastMs_ < intervalMs_) {
            ++skipped_;
            return false;
        }
        logged_ = true;
        lastMs_ = nowMs;
        skipped = skipped_;
        skipped_ = 0;
        return true;
    }

private:
    int64_t intervalMs_;
    int64_t lastMs_ = 0;
    uint64_t skipped_ = 0;
    bool logged_ = false;
};

}  // namespace quorvin::server
