// Hammers a logger from several threads: enough lines to rotate the file, then five seconds of
// a manual clock so the worker writes its statistics line. Prints the final counters.
// With --shutdown-race, stops loggers that still hold queued lines from several threads at
// once, as the process's exit and a forced end's own flush can: each round must end with every
// line written and the worker joined once.
// Usage: quorvin-logger-hammer FOLDER [THREADS] [LINES_PER_THREAD]
//        quorvin-logger-hammer --shutdown-race FOLDER [ROUNDS] [CALLERS]
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/clock.h"

namespace {

// Rounds of one logger with lines still queued, stopped by `callers` threads released together
// (the first round's main thread among them). Returns the process's status.
int shutdownRace(const std::string& folder, int rounds, int callers) {
    constexpr int kLines = 400;
    uint64_t lost = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string dir = folder + "/round-" + std::to_string(round);
        Logger::Options o;
        o.folder = dir;
        o.env = [](const char*) -> const char* { return nullptr; };
        Logger logger(o);
        logger.start(1);
        for (int i = 0; i < kLines; ++i) logger.write(1, "Race", "round=%d line=%d", round, i);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> stoppers;
        for (int c = 0; c < callers; ++c) {
            stoppers.emplace_back([&] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                logger.shutdown();
            });
        }
        while (ready.load() < callers) std::this_thread::yield();
        go.store(true);
        logger.shutdown();
        for (auto& t : stoppers) t.join();
        const auto s = logger.stats();
        if (s.workerRunning) {
            std::fprintf(stderr, "round %d: the worker still runs after every shutdown returned\n", round);
            return 1;
        }
        lost += kLines - s.written - s.dropBasic;
    }
    std::printf("shutdown-race rounds=%d callers=%d lost=%llu\n", rounds, callers + 1,
                static_cast<unsigned long long>(lost));
    return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--shutdown-race") {
        return shutdownRace(argv[2], argc > 3 ? std::atoi(argv[3]) : 50, argc > 4 ? std::atoi(argv[4]) : 4);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [THREADS] [LINES_PER_THREAD]\n       %s --shutdown-race FOLDER [ROUNDS] [CALLERS]\n", argv[0], argv[0]);
        return 2;
    }
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const int lines = argc > 3 ? std::atoi(argv[3]) : 20000;
    quorvin::platform::ManualClock clock;
    Logger::Options o;
    o.folder = argv[1];
    o.clock = &clock;
    // Queues deep enough that most lines survive, so the file really passes the rotation size.
    o.env = [](const char* n) -> const char* {
        return std::string(n) == "QUORVIN_LOG_QUEUE_MAX" ? "60000" : nullptr;
    };
    Logger logger(o);
    logger.start(2);

    // Each thread writes its share, then keeps going until the file has rotated once: how many
    // lines a busy machine drops under contention varies, the rotation must not.
    std::atomic<uint64_t> attempted{0};
    const uint64_t ceiling = static_cast<uint64_t>(lines) * 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (uint64_t i = 0;; ++i) {
                if (i >= static_cast<uint64_t>(lines) && (i % 256 == 0) &&
                    (logger.stats().rotate > 0 || i >= ceiling)) break;
                logger.write(i % 4 == 0 ? 2 : 1, "Hammer", "thread=%d line=%llu padding=%s", t,
                             static_cast<unsigned long long>(i),
                             "................................................................................................................................................................");
                attempted.fetch_add(1, std::memory_order_relaxed);
                // A short pause keeps the try-lock contention realistic rather than total.
                std::this_thread::sleep_for(std::chrono::microseconds(5));
            }
        });
    }
    for (auto& w : workers) w.join();
    // Wait for the queues to drain, then let five seconds pass on the manual clock; the worker
    // wakes at least every flush interval and writes the statistics line.
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (logger.stats().written + logger.stats().dropBasic + logger.stats().dropVerbose >=
            attempted.load()) break;
    }
    clock.advanceMs(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    logger.shutdown();
    const auto s = logger.stats();
    std::printf("enqueued=%llu written=%llu dropBasic=%llu dropVerbose=%llu rotate=%u\n",
                static_cast<unsigned long long>(s.enqueued), static_cast<unsigned long long>(s.written),
                static_cast<unsigned long long>(s.dropBasic), static_cast<unsigned long long>(s.dropVerbose), s.rotate);
    return 0;
}
