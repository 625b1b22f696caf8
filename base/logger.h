// The process-wide asynchronous file log. Callers format on their own thread and hand the line
// to a background worker through two bounded try-lock queues, so no caller waits for the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorvin::platform {
class Clock;
}

// How much a line matters: the settings' logging level (0 off, 1 basic, 2 verbose) lets
// through every line at or below it.
enum class LogLevel : int { Basic = 1, Verbose = 2 };

// Thread-safe: any thread may log. The queue mutex guards both queues; the file mutex guards
// the open file, its tracked size and rotation. The two are never held together.
class Logger {
public:
    static constexpr uint64_t kRotateAboveBytes = 5'242'879;
    static constexpr int kSummaryIntervalMs = 5000;

    struct LogRecord {
        int32_t level;
        char text[2200];
    };

    // Values read from the QUORVIN_LOG_* switches.
    struct EnvConfig {
        bool queued = true;
        uint64_t basicCapacity = 1024;
        uint64_t verboseCapacity = 2048;
        int32_t flushIntervalMs = 500;
        int32_t batchMax = 256;
        bool hotPath = false;
        bool fecFrame = false;
        bool senderEvent = false;
    };
    // `getenv`-shaped lookup so the parsing can be tested without touching the environment.
    static EnvConfig parseEnvConfig(const std::function<const char*(const char*)>& lookup);

    struct Options {
        std::string folder;                         // empty: quorvin::paths::getLogDir()
        quorvin::platform::Clock* clock = nullptr;  // null: the process clock
        bool startWorkerThread = true;              // false: tests drive pumpWorker()
        std::function<const char*(const char*)> env;  // null: the switch reader
    };

    struct Stats {
        uint64_t enqueued, written, dropBasic, dropVerbose;
        uint32_t qMaxBasic, qMaxVerbose, writeMsMax, batchMax, rotate, mutexFail;
        uint64_t basicCapacity, verboseCapacity;
        int32_t flushIntervalMs, batchLimit;
        bool queued, workerRunning, fileOpen;
    };

    // The one process-wide logger. It is never destroyed, so threads still logging while the
    // process exits never touch a dead object; shutdownForExit() drains and flushes it.
    static Logger& instance();
    static void init(int level) { instance().start(level); }
    static void log(LogLevel level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    static void setLevel(int level) { instance().changeLevel(level); }
    // True while the calling thread's lines are held back by a budget (a LineTally that is
    // quiet): what echoes a line elsewhere holds it back too.
    static bool linesHeldBack();
    static void shutdownForExit() { instance().shutdown(); }

    // While one lives on a thread, counts the lines that thread logs through log() at an
    // enabled level and, when `quiet`, drops them instead of formatting them: how a caller
    // keeps a peer's flood of messages out of the file and off the processor. Scopes nest; the
    // innermost counts, and a quiet scope stays quiet inside.
    class LineTally {
    public:
        explicit LineTally(bool quiet);
        ~LineTally();
        LineTally(const LineTally&) = delete;
        LineTally& operator=(const LineTally&) = delete;
        uint64_t lines() const { return lines_; }

    private:
        friend class Logger;
        bool quiet_;
        uint64_t lines_ = 0;
        LineTally* outer_;
    };

    Logger();
    explicit Logger(Options options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void start(int level);
    void write(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void vwrite(int level, const char* tag, const char* format, va_list args);
    void changeLevel(int level);
    int level() const { return level_.load(std::memory_order_relaxed); }
    bool enabled(int level) const { return level <= level_.load(std::memory_order_relaxed); }
    // Stops the worker after it has written everything queued, flushes and keeps the file open,
    // so later lines are written directly. Any thread, any number of times, several at once (the
    // exit's own flush and the process's end at exit can meet here): one caller stops and joins
    // the worker, the others wait for its flush at most kShutdownWaitMs and then return, and the
    // worker calling it stops after its pass without waiting for itself.
    void shutdown();
    static constexpr int kShutdownWaitMs = 1000;
    // Writes what is queued and flushes, from the calling thread (worker-less tests, exit).
    void flushNow();
    // One pass of the worker loop without waiting (for loggers built without a thread).
    void pumpWorker();
    Stats stats() const;
    std::string logPath(int generation) const;

    // High-rate diagnostic switches read directly by the media sender.
    std::atomic<bool> logHotPath{false};
    std::atomic<bool> logFecFrame{false};
    std::atomic<bool> logSenderEvent{false};

private:
    int64_t nowMs() const;
    void readEnvConfig();
    bool openLogFile();          // file mutex held
    bool ensureLogFolder();
    void startWorker();
    void workerLoop();
    bool workerPass(bool wait);  // one batch + timed duties; false when nothing was written
    void enqueue(const LogRecord& rec);
    void writeBatch(const std::deque<LogRecord>& batch);
    void writeLineSync(const LogRecord& rec);
    void writeLoggerSummary();
    void rotate();               // file mutex held
    void retryOpenIfDue();       // file mutex held
    size_t writeText(const char* text, size_t len);  // file mutex held; bytes written
    static void raiseMax(std::atomic<uint32_t>& slot, uint32_t value);

    Options options_;
    std::atomic<int32_t> level_{0};

    std::mutex queueMutex_;
    std::condition_variable cv_;
    std::deque<LogRecord> basic_;
    std::deque<LogRecord> verbose_;
    uint64_t basicCapacity_ = 1024;
    uint64_t verboseCapacity_ = 2048;
    int32_t flushIntervalMs_ = 500;
    int32_t batchMax_ = 256;
    std::atomic<bool> queued_{true};
    std::atomic<bool> workerRunning_{false};
    std::atomic<bool> stopRequested_{false};
    // Guards `worker_` and `stopping_`: the caller that takes the worker's handle out is the only
    // one that joins it; the others wait on `stoppedCv_` while `stopping_` holds.
    std::mutex shutdownMutex_;
    std::condition_variable stoppedCv_;
    bool stopping_ = false;
    std::thread worker_;
    std::thread::id workerId_;  // the last worker started, also once its handle was taken

    std::atomic<uint64_t> enqueued_{0}, written_{0}, dropBasic_{0}, dropVerbose_{0};
    std::atomic<uint32_t> qMaxBasic_{0}, qMaxVerbose_{0}, writeMsMax_{0}, batchMaxSeen_{0};
    std::atomic<uint32_t> rotate_{0}, mutexFail_{0};

    mutable std::mutex fileMutex_;
    FILE* file_ = nullptr;
    uint64_t fileSize_ = 0;
    std::string folder_;
    bool reopenWanted_ = false;     // a reopen after rotation failed; retry later
    int64_t lastReopenTryMs_ = 0;

    // Worker timing (worker thread, or the pumping thread).
    int64_t lastFlushMs_ = 0;
    int64_t lastSummaryMs_ = 0;
};
