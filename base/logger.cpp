// The process-wide asynchronous file log: bounded try-lock queues, a batch worker, timed
// flushes, a statistics line every 5 s and rotation into three generations.
#include "base/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "base/paths.h"
#include "base/switches.h"
#include "base/clock.h"

namespace {

// A failed reopen after rotation is retried on later writes, but not more often than this, so
// a full disk does not turn every log call into a failing open().
constexpr int64_t kReopenRetryMs = 1000;

// `out` is a reference to the array, so `sizeof out` is the real 32 bytes; a stamp such as
// "2024-01-02 03:04:05" takes 19 plus the terminator. Milliseconds are cut off. When strftime
// returns 0 the buffer's contents are unspecified, so it is made an empty string.
void formatLocalTime(char (&out)[32], int64_t wallMs) {
    const time_t t = static_cast<time_t>(wallMs / 1000);
    struct tm tmv{};
    localtime_r(&t, &tmv);
    if (strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tmv) == 0) out[0] = '\0';
}

// The calling thread's innermost line tally, if any.
thread_local Logger::LineTally* t_tally = nullptr;

}  // namespace

// Quietness is inherited here, once, from the enclosing scope: a non-quiet tally opened inside a
// quiet one still becomes quiet. That is why log() and linesHeldBack() need to look at the
// innermost tally alone.
Logger::LineTally::LineTally(bool quiet) : quiet_(quiet || (t_tally && t_tally->quiet_)), outer_(t_tally) {
    t_tally = this;
}

// Tallies form a stack linked through outer_, so they must end on the thread that created them, in
// reverse order of creation.
Logger::LineTally::~LineTally() { t_tally = outer_; }

bool Logger::linesHeldBack() { return t_tally != nullptr && t_tally->quiet_; }

Logger::EnvConfig Logger::parseEnvConfig(const std::function<const char*(const char*)>& lookup) {
    using quorvin::switches::Garbage;
    using quorvin::switches::leadingInteger;
    EnvConfig c;
    // No lookup means no switches at all, not the process environment.
    auto get = [&](const char* n) -> const char* { return lookup ? lookup(n) : nullptr; };
    // Queued logging is on unless switched off, while the three diagnostic switches further down
    // are off unless switched on.
    c.queued = quorvin::switches::onUnlessLeadingZero(get("QUORVIN_LOG_ASYNC"));
    const int64_t queueMax = leadingInteger(get("QUORVIN_LOG_QUEUE_MAX"), 0, 0, INT64_MAX, Garbage::Zero);
    if (queueMax > 0) {
        const uint64_t n = static_cast<uint64_t>(queueMax);
        // A third goes to the basic queue, with a floor of 64, which n / 3 reaches at 192. So 300
        // gives 100 basic and 200 verbose, while 90 gives 64 and 60. Even n = 1 leaves the verbose
        // queue one place.
        c.basicCapacity = n < 192 ? 64 : n / 3;
        // The verbose queue gets what a third leaves of n, also when the basic queue was raised
        // to its floor of 64.
        c.verboseCapacity = n - n / 3;
    }
    // Positive counts only; anything else keeps the built-in value.
    const int64_t flushMs = leadingInteger(get("QUORVIN_LOG_FLUSH_MS"), 0, 0, INT32_MAX, Garbage::Zero);
    // The narrowing cast relies on the INT32_MAX bound passed with the lookup.
    if (flushMs > 0) c.flushIntervalMs = static_cast<int32_t>(flushMs);
    const int64_t batchMax = leadingInteger(get("QUORVIN_LOG_BATCH_MAX"), 0, 0, INT32_MAX, Garbage::Zero);
    if (batchMax > 0) c.batchMax = static_cast<int32_t>(batchMax);
    c.hotPath = quorvin::switches::optInUnlessLeadingZero(get("QUORVIN_LOG_HOTPATH"));
    c.fecFrame = quorvin::switches::optInUnlessLeadingZero(get("QUORVIN_LOG_FEC_FRAME"));
    c.senderEvent = quorvin::switches::optInUnlessLeadingZero(get("QUORVIN_LOG_SENDER_EVENT"));
    return c;
}

Logger& Logger::instance() {
    // Built in static storage and never destroyed: threads still logging while the process
    // exits must never reach a dead logger. shutdownForExit() drains and flushes it.
    alignas(Logger) static unsigned char storage[sizeof(Logger)];
    // Initialising a function-local static is thread-safe: when several threads log first at the
    // same moment, one constructs and the others wait for it.
    static Logger* const logger = [] {
        Logger* l = ::new (static_cast<void*>(storage)) Logger();
        // Registered once, together with the construction. The handler runs at normal process
        // exit, where it drains the queues but leaves the object usable for threads that still
        // log.
        std::atexit([] { Logger::instance().shutdown(); });
        return l;
    }();
    return *logger;
}

void Logger::log(LogLevel level, const char* tag, const char* format, ...) {
    Logger& l = instance();
    const int n = static_cast<int>(level);
    // Checked before the tally, so a line above the current level is neither counted nor
    // formatted.
    if (n > l.level_.load(std::memory_order_relaxed)) return;
    if (LineTally* tally = t_tally) {
        // Counted before the quiet check, so a quiet scope still reports how many lines it held
        // back.
        ++tally->lines_;
        if (tally->quiet_) return;
    }
    va_list args;
    va_start(args, format);
    l.vwrite(n, tag, format, args);
    va_end(args);
}

Logger::Logger() = default;
Logger::Logger(Options options) : options_(std::move(options)) {}

// shutdown() comes first because the worker uses the queues, mutexes and file of this object. It
// leaves the file open for later direct writes, so closing it is left to the destructor.
Logger::~Logger() {
    shutdown();
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

// Steady time, for measuring intervals: a change of the wall clock neither delays nor hurries
// flushes, summaries and reopen attempts. The stamps in the lines use wallMs() instead.
int64_t Logger::nowMs() const {
    return (options_.clock ? *options_.clock : quorvin::platform::clock()).steadyMs();
}

// start() calls this before startWorker(), so a new worker's first pass already runs with these
// limits.
void Logger::readEnvConfig() {
    EnvConfig c = parseEnvConfig(options_.env ? options_.env : quorvin::switches::processEnv());
    queued_.store(c.queued);
    basicCapacity_ = c.basicCapacity;
    verboseCapacity_ = c.verboseCapacity;
    flushIntervalMs_ = c.flushIntervalMs;
    batchMax_ = c.batchMax;
    logHotPath.store(c.hotPath);
    logFecFrame.store(c.fecFrame);
    logSenderEvent.store(c.senderEvent);
}

// Generation 0 is the live file quorvin.log; 1 and 2 are the older ones, quorvin.1.log and
// quorvin.2.log. The result is meaningful once ensureLogFolder() has set folder_.
std::string Logger::logPath(int generation) const {
    if (generation == 0) return folder_ + "/quorvin.log";
    return folder_ + "/quorvin." + std::to_string(generation) + ".log";
}

// Both callers hold the file mutex, because folder_ is overwritten here, even when creating the
// folder then fails.
bool Logger::ensureLogFolder() {
    folder_ = options_.folder.empty() ? quorvin::paths::getLogDir() : options_.folder;
    // Logs can hold addresses and names: keep them in a private folder, and refuse a folder
    // that is a symlink planted by someone else.
    return quorvin::paths::makeDirs(folder_, 0700, true, false);
}

// Callers make sure file_ is null first, as an open stream would be leaked by the assignment
// below.
bool Logger::openLogFile() {
    const std::string path = logPath(0);
    // O_NOFOLLOW makes the open fail if the log's own name is a symlink, and O_APPEND puts each
    // write at the current end. The mode 0600 applies only when the file is created here.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    FILE* f = ::fdopen(fd, "a");
    // fdopen takes over the descriptor only on success; after a failure it still has to be closed
    // here.
    if (!f) {
        ::close(fd);
        return false;
    }
    file_ = f;
    // An existing log is continued, so its present length has to count towards the rotation limit.
    std::fseek(file_, 0, SEEK_END);
    const long pos = std::ftell(file_);
    fileSize_ = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    reopenWanted_ = false;
    return true;
}

void Logger::start(int lvl) {
    level_.store(lvl);
    readEnvConfig();
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        // Copied because ensureLogFolder() overwrites folder_, and the comparison below needs the
        // old value.
        const std::string previousFolder = folder_;
        if (ensureLogFolder()) {
            // Started again for another folder (the home folder changed): the open file belongs
            // to the old one, and lines must go where logPath() says they are.
            if (file_ && folder_ != previousFolder) {
                std::fclose(file_);
                file_ = nullptr;
            }
            if (!file_) openLogFile();
        }
    }
    // A second start() keeps a worker that is already running.
    if (queued_.load() && !workerRunning_.load()) startWorker();
}

void Logger::startWorker() {
    // Cleared before the thread exists; a stop request left from an earlier shutdown() would end
    // the new worker as soon as its queues were empty.
    stopRequested_.store(false);
    workerRunning_.store(true);
    // Set before the thread starts, since from then on these two belong to the worker. The first
    // summary thus comes a full interval after the start.
    lastFlushMs_ = nowMs();
    lastSummaryMs_ = lastFlushMs_;
    if (!options_.startWorkerThread) return;  // pumped by the test
    try {
        // shutdown() takes the same mutex, so it cannot see the new handle without its matching
        // workerId_.
        std::lock_guard<std::mutex> lock(shutdownMutex_);
        worker_ = std::thread([this] { workerLoop(); });
        workerId_ = worker_.get_id();
    } catch (...) {
        // Without a worker every line is written directly by its caller.
        workerRunning_.store(false);
    }
}

void Logger::write(int lvl, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vwrite(lvl, tag, format, args);
    va_end(args);
}

void Logger::vwrite(int lvl, const char* tag, const char* format, va_list args) {
    // Repeated here because write() comes in without the check that log() makes.
    if (lvl > level_.load(std::memory_order_relaxed)) return;
    char msg[2048];
    std::vsnprintf(msg, sizeof msg, format, args);
    char ts[32];
    formatLocalTime(ts, (options_.clock ? *options_.clock : quorvin::platform::clock()).wallMs());
    LogRecord rec{};  // zero-filled, so the text is always terminated
    rec.level = lvl;
    // The message is at most 2047 bytes, the stamp 19 and the fixed characters 7, together 2073.
    // Of the 2199 usable bytes that leaves 126 for the tag with the final newline still fitting;
    // keep this in mind when changing either buffer.
    std::snprintf(rec.text, sizeof rec.text, "[%s] [%s] %s\n", ts, tag ? tag : "", msg);
    if (queued_.load(std::memory_order_relaxed)) {
        enqueue(rec);
    } else {
        writeLineSync(rec);
    }
}

// A failed exchange reloads `cur`, so the loop ends once the slot holds at least `value`. With 5
// stored and 7 offered, another thread storing 9 first makes the exchange fail, and 7 > 9 ends the
// loop.
void Logger::raiseMax(std::atomic<uint32_t>& slot, uint32_t value) {
    uint32_t cur = slot.load(std::memory_order_relaxed);
    while (value > cur && !slot.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
    }
}

void Logger::enqueue(const LogRecord& rec) {
    // Before the worker starts and after it has stopped nobody would empty the queues, so the
    // caller writes the line itself.
    if (!workerRunning_.load(std::memory_order_acquire)) {
        writeLineSync(rec);
        return;
    }
    const bool basic = rec.level < 2;
    auto& drops = basic ? dropBasic_ : dropVerbose_;
    // If the worker or another caller holds the mutex, the line is dropped and counted: logging
    // gives up a line rather than make its thread wait.
    std::unique_lock<std::mutex> lock(queueMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        drops.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto& q = basic ? basic_ : verbose_;
    const uint64_t cap = basic ? basicCapacity_ : verboseCapacity_;
    // A full queue refuses the new line and keeps the older ones. Each queue has its own limit, so
    // a flood of verbose lines cannot use up the places of basic ones.
    if (q.size() >= cap) {
        drops.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    q.push_back(rec);
    raiseMax(basic ? qMaxBasic_ : qMaxVerbose_, static_cast<uint32_t>(q.size()));
    enqueued_.fetch_add(1, std::memory_order_relaxed);
    // Released before the notify, so the woken worker does not run straight into a mutex still
    // held here.
    lock.unlock();
    cv_.notify_one();
}

// A result smaller than `len` means a partial write; callers then leave the line out of written_.
size_t Logger::writeText(const char* text, size_t len) {
    if (!file_) return 0;
    const size_t n = std::fwrite(text, 1, len, file_);
    fileSize_ += n;
    return n;
}

void Logger::retryOpenIfDue() {
    if (file_ || !reopenWanted_) return;
    const int64_t now = nowMs();
    // Zero stands for "not tried yet". After a failure at 5000 ms, a write at 5400 returns here
    // and one at 6000 tries again.
    if (now - lastReopenTryMs_ < kReopenRetryMs && lastReopenTryMs_ != 0) return;
    lastReopenTryMs_ = now;
    // On success this clears reopenWanted_; on failure the flag stays set and the next due write
    // retries.
    openLogFile();
}

void Logger::writeBatch(const std::deque<LogRecord>& batch) {
    // Taken from SystemClock and not from options_.clock, so a clock supplied in the options does
    // not affect writeMsMax. It starts before the lock, so waiting for the file mutex counts too.
    const int64_t t0 = quorvin::platform::SystemClock().steadyMs();
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        retryOpenIfDue();
        if (file_) {
            // The length is measured afresh for each batch, so the rotation check also sees
            // changes made to the file from outside.
            std::fseek(file_, 0, SEEK_END);
            const long pos = std::ftell(file_);
            fileSize_ = pos > 0 ? static_cast<uint64_t>(pos) : 0;
            for (const auto& r : batch) {
                const size_t len = std::strlen(r.text);
                if (writeText(r.text, len) == len) written_.fetch_add(1, std::memory_order_relaxed);
            }
            // Checked once per batch, so a batch stays together in one file and may carry it past
            // the limit: 256 full lines add up to 256 × 2199 = 562,944 bytes.
            if (fileSize_ > kRotateAboveBytes) {
                std::fflush(file_);
                rotate();
                rotate_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    const int64_t ms = quorvin::platform::SystemClock().steadyMs() - t0;
    raiseMax(writeMsMax_, static_cast<uint32_t>(ms < 0 ? 0 : ms));
}

void Logger::writeLineSync(const LogRecord& rec) {
    std::lock_guard<std::mutex> lock(fileMutex_);
    retryOpenIfDue();
    if (!file_) return;
    std::fseek(file_, 0, SEEK_END);
    const long pos = std::ftell(file_);
    fileSize_ = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    const size_t len = std::strlen(rec.text);
    const bool ok = writeText(rec.text, len) == len;
    // Basic lines leave the stdio buffer at once, so they survive a crash of the process right
    // afterwards.
    if (rec.level <= 1) std::fflush(file_);
    if (fileSize_ > kRotateAboveBytes) {
        std::fflush(file_);
        rotate();
    }
    if (ok) written_.fetch_add(1, std::memory_order_relaxed);
}

void Logger::writeLoggerSummary() {
    char ts[32];
    formatLocalTime(ts, (options_.clock ? *options_.clock : quorvin::platform::clock()).wallMs());
    char line[512];
    std::snprintf(line, sizeof line,
                  "[%s] [LOGGER-SUMMARY] async=1 level=%d enqueued=%llu written=%llu qMaxBasic=%u "
                  "qMaxVerbose=%u dropBasic=%llu dropVerbose=%llu writeMsMax=%u batchMax=%u rotate=%u "
                  "mutexFail=%u\n",
                  ts, level_.load(), static_cast<unsigned long long>(enqueued_.load()),
                  static_cast<unsigned long long>(written_.load()), qMaxBasic_.load(), qMaxVerbose_.load(),
                  static_cast<unsigned long long>(dropBasic_.load()),
                  static_cast<unsigned long long>(dropVerbose_.load()), writeMsMax_.load(), batchMaxSeen_.load(),
                  rotate_.load(), mutexFail_.load());
    std::lock_guard<std::mutex> lock(fileMutex_);
    retryOpenIfDue();
    if (file_) {
        std::fseek(file_, 0, SEEK_END);
        const long pos = std::ftell(file_);
        fileSize_ = pos > 0 ? static_cast<uint64_t>(pos) : 0;
        writeText(line, std::strlen(line));
        std::fflush(file_);
        // For whole numbers this is the same test as `>` elsewhere: 5,242,879 bytes stay,
        // 5,242,880 rotate.
        if (fileSize_ >= kRotateAboveBytes + 1) {
            rotate();
            rotate_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // The maxima start again for the next interval, while the totals for enqueued, written,
    // dropped and rotated keep growing.
    qMaxBasic_.store(0);
    qMaxVerbose_.store(0);
    writeMsMax_.store(0);
    batchMaxSeen_.store(0);
}

// The order matters: generation 2 is deleted, 1 becomes 2, then 0 becomes 1, so no file is moved
// over one still to be kept. A missing older generation just makes its step fail, which is
// ignored.
void Logger::rotate() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    ::unlink(logPath(2).c_str());
    ::rename(logPath(1).c_str(), logPath(2).c_str());
    ::rename(logPath(0).c_str(), logPath(1).c_str());
    fileSize_ = 0;
    if (!openLogFile()) {
        // file_ is null now, and this flag is what lets later writes try again, the first of them
        // after kReopenRetryMs.
        reopenWanted_ = true;
        lastReopenTryMs_ = nowMs();
    }
}

bool Logger::workerPass(bool wait) {
    std::deque<LogRecord> batch;
    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        if (wait) {
            // Returns at once when a line is queued or a stop is requested. On a timeout the pass
            // goes on with an empty batch, so flushes and summaries also happen while nothing is
            // logged.
            cv_.wait_for(lock, std::chrono::milliseconds(flushIntervalMs_), [this] {
                return stopRequested_.load() || !basic_.empty() || !verbose_.empty();
            });
        }
        size_t room = static_cast<size_t>(batchMax_ > 0 ? batchMax_ : 1);
        // Basic lines go first and verbose ones get the remaining room: with a limit of 256, 200
        // basic and 100 verbose lines give 200 + 56, and 44 wait for the next pass. Lines of
        // different levels can therefore appear out of time order in the file.
        while (room > 0 && !basic_.empty()) {
            batch.push_back(basic_.front());
            basic_.pop_front();
            --room;
        }
        while (room > 0 && !verbose_.empty()) {
            batch.push_back(verbose_.front());
            verbose_.pop_front();
            --room;
        }
    }
    // Written after the queue mutex is released, so callers' try-locks do not fail for as long as
    // the disk takes.
    if (!batch.empty()) {
        writeBatch(batch);
        raiseMax(batchMaxSeen_, static_cast<uint32_t>(batch.size()));
    }
    const int64_t now = nowMs();
    if (now - lastFlushMs_ >= flushIntervalMs_) {
        std::lock_guard<std::mutex> lock(fileMutex_);
        if (file_) std::fflush(file_);
        lastFlushMs_ = now;
    }
    if (now - lastSummaryMs_ >= kSummaryIntervalMs) {
        writeLoggerSummary();
        lastSummaryMs_ = now;
    }
    return !batch.empty();
}

void Logger::workerLoop() {
    for (;;) {
        workerPass(true);
        // A stop request ends the loop only once both queues are empty; until then the passes
        // follow each other without waiting.
        if (stopRequested_.load()) {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (basic_.empty() && verbose_.empty()) break;
        }
    }
    flushNow();
    // Set last: from here on enqueue() writes directly. The release pairs with the acquire load
    // there.
    workerRunning_.store(false, std::memory_order_release);
}

void Logger::pumpWorker() {
    if (!workerRunning_.load()) return;
    workerPass(false);
}

// Takes everything regardless of batchMax_, basic lines first. The queue mutex is released before
// writeBatch() takes the file mutex.
void Logger::flushNow() {
    std::deque<LogRecord> batch;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        for (auto& r : basic_) batch.push_back(r);
        for (auto& r : verbose_) batch.push_back(r);
        basic_.clear();
        verbose_.clear();
    }
    if (!batch.empty()) writeBatch(batch);
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (file_) std::fflush(file_);
}

void Logger::shutdown() {
    std::thread worker;
    {
        std::unique_lock<std::mutex> lock(shutdownMutex_);
        if (worker_.joinable()) {
            worker = std::move(worker_);  // no other caller finds a thread to join
            stopping_ = true;
        } else if (stopping_) {
            // Another caller is stopping the worker: its flush is waited for, bounded (a worker
            // stuck on the disk must not hold this caller), unless this is the worker itself.
            if (workerId_ == std::this_thread::get_id()) return;
            const bool stopped = stoppedCv_.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs),
                                                     [this] { return !stopping_; });
            if (!stopped) return;  // the file may be held by the stuck writer
            lock.unlock();
            // The stopping caller clears stopping_ before its own last flush, so this one flushes
            // as well instead of relying on it.
            flushNow();
            return;
        }
    }
    if (worker.joinable()) {
        // A worker that misses the notification just before it begins to wait still wakes after at
        // most flushIntervalMs_.
        stopRequested_.store(true);
        cv_.notify_all();
        if (worker.get_id() == std::this_thread::get_id()) {
            // The worker itself: it ends its loop after this pass; nobody is left to join it.
            worker.detach();
        } else {
            // Joined without holding shutdownMutex_, so other callers, and the worker itself, can
            // enter shutdown() meanwhile.
            worker.join();
        }
        {
            std::lock_guard<std::mutex> lock(shutdownMutex_);
            stopping_ = false;
        }
        stoppedCv_.notify_all();
    } else if (workerRunning_.load()) {
        // Worker-less logger (tests): drain here.
        flushNow();
        workerRunning_.store(false);
    }
    // Picks up lines queued after the worker's own last flush but before it cleared
    // workerRunning_.
    flushNow();
}

void Logger::changeLevel(int lvl) {
    // The exchange gives each caller the level it really replaced. Only the steps between 0 and a
    // positive level touch the file; going from 1 to 2 changes nothing but the threshold.
    const int old = level_.exchange(lvl);
    if (old == 0 && lvl > 0) {
        {
            std::lock_guard<std::mutex> lock(fileMutex_);
            if (!file_ && ensureLogFolder()) openLogFile();
        }
        if (queued_.load() && !workerRunning_.load()) startWorker();
    } else if (old > 0 && lvl == 0) {
        // The worker keeps running with the file closed, and lines still queued are discarded by
        // writeBatch().
        std::lock_guard<std::mutex> lock(fileMutex_);
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
        }
        // Otherwise a retry pending from a failed rotation would open the file again although
        // logging is off.
        reopenWanted_ = false;
    }
}

// Each counter is read on its own, so the values need not belong to one instant. The maxima cover
// only the time since the last summary line.
Logger::Stats Logger::stats() const {
    Stats s{};
    s.enqueued = enqueued_.load();
    s.written = written_.load();
    s.dropBasic = dropBasic_.load();
    s.dropVerbose = dropVerbose_.load();
    s.qMaxBasic = qMaxBasic_.load();
    s.qMaxVerbose = qMaxVerbose_.load();
    s.writeMsMax = writeMsMax_.load();
    s.batchMax = batchMaxSeen_.load();
    s.rotate = rotate_.load();
    s.mutexFail = mutexFail_.load();
    s.basicCapacity = basicCapacity_;
    s.verboseCapacity = verboseCapacity_;
    s.flushIntervalMs = flushIntervalMs_;
    s.batchLimit = batchMax_;
    s.queued = queued_.load();
    s.workerRunning = workerRunning_.load();
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        s.fileOpen = file_ != nullptr;
    }
    return s;
}
