// The rate-limited log of swallowed exceptions; see swallowed_exception.h. Lines are built in
// fixed buffers, and everything that could still throw is caught here, so reporting never adds
// a second failure to the one being swallowed.
#include "base/swallowed_exception.h"

#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "base/clock.h"
#include "base/logger.h"

namespace quorvin {

namespace {

// Long enough for any what() worth reading; the rest is cut.
constexpr size_t kTextBytes = 512;

}  // namespace

void describeCurrentException(char* out, size_t size) noexcept {
    if (out == nullptr || size == 0) return;
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        std::snprintf(out, size, "%s", "no exception");
        return;
    }
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        const char* what = e.what();
        std::snprintf(out, size, "%s", what ? what : "");
    } catch (...) {
        std::snprintf(out, size, "%s", "unknown exception");
    }
}

SwallowedExceptionLog::SwallowedExceptionLog(Sink sink, int64_t intervalMs)
    : sink_(std::move(sink)), intervalMs_(intervalMs) {}

void SwallowedExceptionLog::report(const char* tag, const char* site) noexcept {
    tag = tag ? tag : "";
    site = site ? site : "";
    char what[kTextBytes];
    describeCurrentException(what, sizeof(what));
    char line[kTextBytes + 256];
    bool emit = false;
    try {
        const int64_t now = platform::clock().steadyMs();
        std::string key(tag);
        key.push_back('\0');
        key.append(site);
        std::lock_guard<std::mutex> lock(mutex_);
        auto [it, first] = sites_.try_emplace(std::move(key));
        Site& s = it->second;
        if (first) {
            s.lastLineMs = now;
            std::snprintf(line, sizeof(line), "%s: swallowed exception: %s", site, what);
            emit = true;
        } else {
            ++s.unreported;
            const int64_t since = now - s.lastLineMs;
            if (since >= intervalMs_) {
                std::snprintf(line, sizeof(line), "%s: swallowed %llu more exceptions in the last %lld ms; latest: %s",
                              site, static_cast<unsigned long long>(s.unreported), static_cast<long long>(since),
                              what);
                s.unreported = 0;
                s.lastLineMs = now;
                emit = true;
            }
        }
    } catch (...) {
        // No memory for the site table: this one goes uncounted.
        lost_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!emit || !sink_) return;
    try {
        sink_(tag, line);
    } catch (...) {
        lost_.fetch_add(1, std::memory_order_relaxed);
    }
}

namespace {

void writeToProcessLog(const char* tag, const char* line) { Logger::log(LogLevel::Basic, tag, "%s", line); }

SwallowedExceptionLog& processLog() noexcept {
    // Built in place and never destroyed, so library threads may still report while the process
    // exits; a std::function made from a function pointer allocates nothing, so this cannot throw.
    alignas(SwallowedExceptionLog) static unsigned char storage[sizeof(SwallowedExceptionLog)];
    static SwallowedExceptionLog* const log = ::new (storage) SwallowedExceptionLog(&writeToProcessLog);
    return *log;
}

}  // namespace

void logSwallowed(const char* tag, const char* site) noexcept { processLog().report(tag, site); }

}  // namespace quorvin
