// The host's file work at its own seams, without a connection: the bounded worker queue, the
// writer's first failure, a listing task that fails, the bound on offers left in conflict, and
// the sweep of stale temporary files a killed transfer left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log_rate_limiter.h"
#include "support/numbered.h"
#include "support/process_log.h"
#include "file_channel_fixture.h"
#include "filetransfer/file_task_queue.h"
#include "filetransfer/transfer_writer.h"
#include "filetransfer/host_file_channel.h"
#include "filetransfer/partial_file.h"
#include "signaling/test_datachannel_support.h"
#include "support/temp_dir.h"

using nlohmann::json;
using quorvin::filetransfer::FileTaskQueue;
using quorvin::filetransfer::HostFileService;
using quorvin::filetransfer::PartialFile;
using quorvin::test::waitUntil;

namespace {

// A latch the test opens; tasks wait on it.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
};

// A host file service whose every answer is recorded, for one session "s".
struct RecordedHost {
    explicit RecordedHost(std::shared_ptr<quorvin::LogRateLimiter> budget = nullptr) : logBudget(std::move(budget)) {}
    std::shared_ptr<quorvin::LogRateLimiter> logBudget;
    quorvin::test::TempDir dir;
    std::mutex mutex;
    std::vector<json> sent;
    std::atomic<int> writes{0};
    std::atomic<int> writesLeft{3};
    std::atomic<bool> homeFails{false};
    // Set: every write waits for it first (a disk that takes nothing).
    std::atomic<Latch*> hold{nullptr};
    HostFileService service{hooks()};

    HostFileService::Hooks hooks() {
        HostFileService::Hooks h;
        h.permission = [](const std::string&) -> std::optional<bool> { return true; };
        h.send = [this](const std::string&, const json& m) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(m);
            return true;
        };
        h.sendPair = [](const std::string&, const json&, const std::byte*, size_t) { return true; };
        h.bufferedAmount = [](const std::string&) -> std::optional<size_t> { return 0; };
        h.homeFolder = [this]() -> std::string {
            if (homeFails) throw std::runtime_error("no home");
            return dir.path();
        };
        h.logBudget = logBudget;
        h.writeFile = [this](int fd, const std::byte* data, size_t length, off_t offset) -> ssize_t {
            ++writes;
            if (Latch* latch = hold.load()) latch->wait();
            if (writesLeft.fetch_sub(1) <= 0) {
                errno = ENOSPC;
                return -1;
            }
            return ::pwrite(fd, data, length, offset);
        };
        return h;
    }
    json answer(const std::string& type, const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& m : sent)
            if (m.value("type", "") == type && (m.value("transferId", "") == id || m.value("requestId", "") == id))
                return m;
        return json();
    }
    size_t countOf(const std::string& type) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& m : sent) n += m.value("type", "") == type;
        return n;
    }
};

void touch(const std::string& path, time_t ageSeconds) {
    std::ofstream(path) << "x";
    const timespec when{time(nullptr) - ageSeconds, 0};
    const timespec times[2] = {when, when};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

TEST(FileTaskQueue, RunsAtMostItsWorkersKeepsAtMostItsLineAndStopsWithinItsBound) {
    // Shared with the tasks: the stuck ones outlive the queue.
    struct Shared {
        Latch latch;
        std::atomic<int> started{0};
        std::atomic<int> finished{0};
    };
    auto shared = std::make_shared<Shared>();
    auto queue = std::make_unique<FileTaskQueue>(2, 3);
    auto blocked = [shared] {
        ++shared->started;
        shared->latch.wait();
        ++shared->finished;
    };
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue->post(blocked)) << i;
    // Two run; the third waits with two more, and the sixth is refused.
    ASSERT_TRUE(waitUntil([&] { return shared->started.load() == 2; }));
    EXPECT_TRUE(queue->post(blocked));
    EXPECT_TRUE(queue->post(blocked));
    EXPECT_FALSE(queue->post(blocked));
    EXPECT_EQ(queue->running(), 2u);
    EXPECT_EQ(queue->pending(), 3u);
    // A task stuck in the file system does not hold the stop: it returns, saying so.
    EXPECT_FALSE(queue->stop(std::chrono::milliseconds(1)));
    EXPECT_EQ(queue->pending(), 0u);
    EXPECT_FALSE(queue->post(blocked));
    queue.reset();
    // The stuck tasks finish alone afterwards; the waiting ones never start.
    shared->latch.release();
    ASSERT_TRUE(waitUntil([&] { return shared->finished.load() == 2; }));
    EXPECT_EQ(shared->started.load(), 2);
}

TEST(HostFileWork, TheFirstFailedWriteOfAnUploadIsSaidAtOnceAndNothingMoreIsWritten) {
    RecordedHost h;
    h.service.onJson("s", json{{"type", "file-offer"}, {"transferId", "u"}, {"name", "big.bin"}, {"size", 10 * 16384},
                               {"totalChunks", 10}, {"savePath", h.dir.path()}});
    ASSERT_TRUE(waitUntil([&] { return !h.answer("file-accept", "u").is_null(); }));
    const std::vector<std::byte> chunk(16384, std::byte{7});
    for (int i = 0; i < 10; ++i) {
        h.service.onJson("s", json{{"type", "file-chunk-header"}, {"transferId", "u"}, {"chunkIndex", i}, {"totalChunks", 10}});
        h.service.onBinary("s", chunk.data(), chunk.size());
    }
    h.service.onJson("s", json{{"type", "file-complete"}, {"transferId", "u"}});
    ASSERT_TRUE(waitUntil([&] { return !h.answer("file-error", "u").is_null(); }));
    EXPECT_EQ(h.answer("file-error", "u")["error"], "Cannot write file");
    ASSERT_TRUE(waitUntil([&] { return h.service.uploadCount() == 0 && h.service.openUploadCount() == 0; }));
    h.service.stop();
    // Three written, the fourth failed, none tried after it; one answer, and no file left.
    EXPECT_EQ(h.writes.load(), 4);
    EXPECT_EQ(h.countOf("file-error"), 1u);
    EXPECT_EQ(quorvin::test::namesIn(h.dir.path()).size(), 0u);
}

TEST(HostFileWork, ChunksBeyondWhatTheWritersHoldFailTheUploadAtOnceAndAreNotKept) {
    RecordedHost h;
    h.writesLeft = 1 << 30;
    Latch disk;
    h.hold = &disk;
    constexpr int kChunks = 1280;  // 20 MiB, beyond the 16 MiB a session's writers may hold
    h.service.onJson("s", json{{"type", "file-offer"}, {"transferId", "u"}, {"name", "big.bin"},
                               {"size", kChunks * 16384}, {"totalChunks", kChunks}, {"savePath", h.dir.path()}});
    ASSERT_TRUE(waitUntil([&] { return !h.answer("file-accept", "u").is_null(); }));
    const std::vector<std::byte> chunk(16384, std::byte{7});
    for (int i = 0; i < kChunks; ++i) {
        h.service.onJson("s", json{{"type", "file-chunk-header"}, {"transferId", "u"}, {"chunkIndex", i}, {"totalChunks", kChunks}});
        h.service.onBinary("s", chunk.data(), chunk.size());
    }
    // Said once, while the disk still holds the first write; nothing of the upload is kept.
    EXPECT_EQ(h.answer("file-error", "u").value("error", ""), "Disk too slow");
    EXPECT_EQ(h.countOf("file-error"), 1u);
    EXPECT_EQ(h.service.uploadCount(), 0u);
    EXPECT_EQ(h.service.openUploadCount(), 0u);
    disk.release();
    ASSERT_TRUE(waitUntil([&] { return quorvin::test::namesIn(h.dir.path()).empty(); }));
    h.service.stop();
    EXPECT_EQ(h.writes.load(), 1) << "the chunks queued behind the failure are never written";
}

size_t linesWith(const std::string& log, const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
}

TEST(HostFileWork, TheLinesAViewersFileMessagesCauseGoThroughItsSessionsBudget) {
    quorvin::platform::ManualClock clock;
    const quorvin::LogRateLimiter::Budget budget{5000, 40, 200};
    auto limiter = std::make_shared<quorvin::LogRateLimiter>(budget, quorvin::LogRateLimiter::logUnder("Host"), &clock);
    RecordedHost h(limiter);
    const std::string taken = h.dir.path() + "/taken.txt";
    std::ofstream(taken) << "mine";
    quorvin::test::ProcessLog& log = quorvin::test::ProcessLog::get();
    log.mark();
    // Unknown types, offers refused for their name, and offers in conflict, from one session.
    constexpr int kUnknown = 20000;
    constexpr int kRefused = 3000;
    constexpr int kConflicts = 300;
    for (int i = 0; i < kUnknown; ++i) h.service.onJson("s", json{{"type", quorvin::test::numbered("junk-", i)}});
    for (int i = 0; i < kRefused; ++i)
        h.service.onJson("s", json{{"type", "file-offer"}, {"transferId", quorvin::test::numbered("r", i)},
                                   {"name", "../x"}, {"size", 1}, {"totalChunks", 1}});
    for (int i = 0; i < kConflicts; ++i)
        h.service.onJson("s", json{{"type", "file-offer"}, {"transferId", quorvin::test::numbered("c", i)},
                                   {"name", "taken.txt"}, {"size", 1}, {"totalChunks", 1}, {"savePath", h.dir.path()}});
    ASSERT_TRUE(waitUntil([&] { return h.countOf("file-conflict") + h.countOf("file-error") == kRefused + kConflicts; }));
    // Every message was still answered; only the lines were held back.
    EXPECT_EQ(h.countOf("file-conflict"), 64u);
    // Another session keeps a budget of its own.
    h.service.onJson("t", json{{"type", "junk-of-t"}});
    std::string text = log.sinceMark();
    EXPECT_EQ(linesWith(text, "File channel [t] unknown msg: junk-of-t"), 1u);
    const size_t fileLines = linesWith(text, "File channel [s] unknown msg") + linesWith(text, "File offer [s]") +
                             linesWith(text, "File offer refused [s]") + linesWith(text, "File conflict [s]");
    EXPECT_LE(fileLines, budget.linesPerGroup) << quorvin::test::lastLogLines({"[s]"}, 5);
    EXPECT_GT(fileLines, 0u);
    // Once the window is over, what was held back is said in one line.
    clock.advanceMs(budget.windowMs);
    limiter->reportDue();
    text = log.sinceMark();
    EXPECT_EQ(linesWith(text, "Log lines held back [s]"), 1u) << quorvin::test::lastLogLines({"held back"}, 5);
}

TEST(HostFileWork, AListingTaskThatFailsAnswersWithAnError) {
    RecordedHost h;
    h.homeFails = true;
    h.service.onJson("s", json{{"type", "dir-request"}, {"requestId", "r"}, {"path", ""}});
    ASSERT_TRUE(waitUntil([&] { return !h.answer("dir-response", "r").is_null(); }));
    EXPECT_EQ(h.answer("dir-response", "r")["error"], "Cannot read folder");
    EXPECT_TRUE(h.answer("dir-response", "r")["entries"].empty());
}

TEST(HostFileWork, OffersLeftInConflictCountAgainstTheSessionsBoundAndTheRestAreRefused) {
    RecordedHost h;
    const std::string taken = h.dir.path() + "/taken.txt";
    std::ofstream(taken) << "mine";
    // A viewer offers an existing name over and over and never answers a conflict.
    constexpr int kOffers = 10000;
    constexpr size_t kWaiting = 64;  // the offers a session may have waiting, of every kind
    auto offer = [&](const std::string& session, const std::string& id) {
        h.service.onJson(session, json{{"type", "file-offer"}, {"transferId", id}, {"name", "taken.txt"}, {"size", 1},
                                       {"totalChunks", 1}, {"savePath", h.dir.path()}});
    };
    for (int i = 0; i < kOffers; ++i) offer("s", quorvin::test::numbered("c", i));
    ASSERT_TRUE(waitUntil([&] { return h.countOf("file-conflict") + h.countOf("file-error") == kOffers; }));
    EXPECT_EQ(h.countOf("file-conflict"), kWaiting);
    EXPECT_EQ(h.service.uploadCount(), kWaiting);
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        for (const auto& m : h.sent)
            if (m.value("type", "") == "file-error") {
                EXPECT_EQ(m["error"], "Too many transfers") << m.dump();
            }
    }
    // The first ones waited; everything beyond the bound was refused.
    EXPECT_FALSE(h.answer("file-conflict", "c0").is_null());
    EXPECT_FALSE(h.answer("file-error", quorvin::test::numbered("c", kWaiting)).is_null());

    // An answered conflict makes room for one more, and another session has a bound of its own.
    h.service.onJson("s", json{{"type", "file-conflict-resolve"}, {"transferId", "c0"}, {"action", "skip"}});
    ASSERT_FALSE(h.answer("file-reject", "c0").is_null());
    offer("s", "late");
    offer("t", "other");
    ASSERT_TRUE(waitUntil([&] { return !h.answer("file-conflict", "late").is_null(); }));
    ASSERT_TRUE(waitUntil([&] { return !h.answer("file-conflict", "other").is_null(); }));
    offer("s", "refused");
    ASSERT_TRUE(waitUntil([&] { return !h.answer("file-error", "refused").is_null(); }));
    EXPECT_EQ(h.service.uploadCount(), kWaiting + 1);

    // The session's end forgets its offers; the existing file was never touched.
    h.service.sessionEnded("s");
    EXPECT_EQ(h.service.uploadCount(), 1u);
    EXPECT_EQ(h.writes.load(), 0);
    EXPECT_EQ(quorvin::test::readBytes(taken), "mine");
    EXPECT_EQ(quorvin::test::namesIn(h.dir.path()), (std::vector<std::string>{"taken.txt"}));
}

TEST(PartFileSweep, OnlyStaleUnownedPartFilesOfOursGo) {
    quorvin::test::TempDir dir;
    struct Case {
        const char* name;
        time_t age;
        bool swept;
    };
    const Case cases[] = {
        {".report.pdf.part-0123456789abcdef", 3600, true},
        {".a.part-fedcba9876543210", 120, true},
        {".fresh.part-0123456789abcdef", 0, false},           // its owner may be about to lock it
        {".upper.part-0123456789ABCDEF", 3600, false},        // not a name we give
        {".short.part-0123456789abcde", 3600, false},
        {"visible.part-0123456789abcdef", 3600, false},
        {".x.part-0123456789abcdef.keep", 3600, false},
        {"report.pdf", 3600, false},
    };
    for (const auto& c : cases) touch(dir / c.name, c.age);
    // A live transfer's file, as old as any stale one: its lock keeps it.
    PartialFile live;
    std::string error;
    ASSERT_TRUE(live.open(dir.path(), "live.bin", error)) << error;
    std::string liveName;
    for (const auto& n : quorvin::test::namesIn(dir.path()))
        if (n.rfind(".live.bin.part-", 0) == 0) liveName = n;
    ASSERT_FALSE(liveName.empty());
    touch(dir / liveName, 3600);
    // A link named as ours is not a file of ours.
    ASSERT_EQ(symlink("report.pdf", (dir / ".link.part-0123456789abcdef").c_str()), 0);

    // A transfer that begins in the folder sweeps it.
    PartialFile next;
    ASSERT_TRUE(next.open(dir.path(), "next.bin", error)) << error;
    for (const auto& c : cases) EXPECT_EQ(!quorvin::test::fileExists(dir / c.name), c.swept) << c.name;
    EXPECT_TRUE(quorvin::test::fileExists(dir / liveName));
    EXPECT_TRUE(quorvin::test::fileExists(dir / ".link.part-0123456789abcdef"));
}

namespace {

// Tells, when the last task holding it lets go, on which thread that was.
struct Witness {
    explicit Witness(std::atomic<std::thread::id>* where) : where_(where) {}
    ~Witness() { where_->store(std::this_thread::get_id()); }
    std::atomic<std::thread::id>* where_;
};

}  // namespace

TEST(TransferWriter, CountsQueuedBytesDropsOnAbortOnItsOwnThreadAndRunsALastTask) {
    using quorvin::filetransfer::TransferWriter;
    auto writer = std::make_shared<TransferWriter>(100);
    Latch running;
    std::atomic<bool> started{false};
    std::thread::id writerThread;
    ASSERT_TRUE(writer->post([&] {
        writerThread = std::this_thread::get_id();
        started = true;
        running.wait();
    }, 10));
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    // The bound counts what waits and what runs; a task of no bytes always fits.
    EXPECT_TRUE(writer->post([] {}, 90));
    EXPECT_FALSE(writer->post([] {}, 1)) << "beyond the bound";
    EXPECT_TRUE(writer->post([] {}));
    EXPECT_EQ(writer->queuedBytes(), 100u);
    // An abort drops what has not started (destroyed on the writer's thread, never here), and
    // the last task runs after the one running now.
    std::atomic<std::thread::id> droppedOn{};
    std::atomic<bool> droppedRan{false};
    ASSERT_TRUE(writer->post([w = std::make_shared<Witness>(&droppedOn), &droppedRan] { droppedRan = true; }));
    std::atomic<bool> lastRan{false};
    writer->abort([&] { lastRan = true; });
    EXPECT_EQ(writer->queuedBytes(), 10u) << "only the running task's bytes still count";
    EXPECT_FALSE(writer->post([] {})) << "nothing is taken after an abort";
    EXPECT_FALSE(writer->waitDone(std::chrono::milliseconds(0))) << "a stuck task holds it";
    running.release();
    ASSERT_TRUE(writer->waitDone(std::chrono::seconds(60)));
    EXPECT_TRUE(lastRan.load());
    EXPECT_FALSE(droppedRan.load());
    EXPECT_EQ(droppedOn.load(), writerThread);
    EXPECT_EQ(writer->queuedBytes(), 0u);

    // The writer may go from one of its own tasks: that is an abort like any other, and the
    // thread lets go of what was queued behind it, on itself.
    auto own = std::make_shared<TransferWriter>(0);
    std::weak_ptr<TransferWriter> weak = own;
    std::atomic<bool> after{false};
    std::atomic<std::thread::id> secondOn{};
    std::atomic<std::thread::id> firstOn{};
    Latch go;
    ASSERT_TRUE(own->post([&own, &go, &firstOn] {
        firstOn = std::this_thread::get_id();
        go.wait();
        own.reset();
    }));
    ASSERT_TRUE(own->post([&after, w = std::make_shared<Witness>(&secondOn)] { after = true; }));
    go.release();
    ASSERT_TRUE(waitUntil([&] { return weak.expired() && secondOn.load() != std::thread::id(); }));
    EXPECT_FALSE(after.load());
    EXPECT_EQ(secondOn.load(), firstOn.load());
}
