// The log of exceptions that catch-all blocks swallow, so a fault on a library thread or in a
// callback is seen without flooding the log. Each site logs its first exception at once and
// then at most one line per interval, with the number it swallowed since its last line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quorvin {

// What the exception being handled says: a std::exception's what(), else "unknown exception"
// ("no exception" outside a catch block), cut to fit `size` bytes. Never throws.
void describeCurrentException(char* out, size_t size) noexcept;

// Thread-safe: any thread may report; the mutex guards the table of sites and their counts.
// The sink is called outside the mutex.
class SwallowedExceptionLog {
public:
    // A callback that fails for every packet or frame would otherwise write thousands of lines
    // a second; one line per ten seconds keeps the count visible and the log readable.
    static constexpr int64_t kIntervalMs = 10'000;

    // Receives each line with the tag it is logged under.
    using Sink = std::function<void(const char* tag, const char* line)>;

    explicit SwallowedExceptionLog(Sink sink, int64_t intervalMs = kIntervalMs);

    // Counts the exception being handled at `site` (the name of the catch block) and logs it
    // when its site's turn has come; times come from the process clock. Call it inside the
    // catch block. Never throws, whatever the sink does.
    void report(const char* tag, const char* site) noexcept;

    // Reports that could not be counted or logged: no memory for the site table, or a sink
    // that threw.
    uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

private:
    struct Site {
        int64_t lastLineMs = 0;
        uint64_t unreported = 0;  // swallowed since the site's last line
    };

    Sink sink_;
    const int64_t intervalMs_;
    std::mutex mutex_;
    std::map<std::string, Site> sites_;  // keyed by tag and site
    std::atomic<uint64_t> lost_{0};
};

// Reports the exception being handled to the process log (Basic level, under `tag`), through
// one process-wide SwallowedExceptionLog. For catch (...) blocks that must not let anything
// out: it never throws.
void logSwallowed(const char* tag, const char* site) noexcept;

}  // namespace quorvin
