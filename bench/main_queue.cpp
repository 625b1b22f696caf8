// The main queue under a hostile peer's flood of state messages: a thread posts them at a fixed
// rate, a few kinds mixed as a peer's messages become main-thread work (the monitors menu, the
// clipboard state, the cursor, the title), while the real main queue runs them on a GLib loop.
// "before" posts one plain task per message (mainQueue().async, the old way); "after" posts
// them coalesced per kind (postMainCoalesced). Each row prints the rates posted and run, the
// queue's peak length, the latency of a plain task posted every 10 ms during the flood (p50/p99,
// with how many such probes ran) and how often a drawing-priority source got its turn.
//
//   bench_main_queue [--seconds S] [--rate MESSAGES_PER_S] [--task-us US]
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace platform = quorvin::platform;

struct Options {
    double seconds = 3.0;
    double rate = 200000.0;  // messages a second: a data channel delivers small messages this fast
    double taskUs = 5.0;     // main-thread cost of one state refresh (a menu, a label)
};

// Work of `us` microseconds on the calling thread, as a state refresh costs the main thread.
void refreshWork(double us) {
    const auto until = Clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(us * 1000));
    while (Clock::now() < until) {
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

struct Row {
    double postedPerS, ranPerS, coalescedShare;
    size_t peakWaiting;
    double p50Ms, p99Ms;
    size_t probes;
    double drawsPerS;
};

Row runMode(GMainContext* ctx, bool coalesced, const Options& o) {
    static const char* const kKinds[] = {"monitors-menu", "clipboard-state", "cursor", "title"};
    static int owner = 0;
    std::atomic<bool> flooding{true};
    std::mutex latMutex;
    std::vector<double> latencies;
    std::atomic<size_t> probesPosted{0}, probesRan{0};
    std::atomic<uint64_t> draws{0};

    platform::resetMainQueuePeak();
    const platform::MainQueueStats before = platform::mainQueueStats();
    const auto start = Clock::now();
    const auto end = start + std::chrono::nanoseconds(static_cast<int64_t>(o.seconds * 1e9));

    std::thread flood([&] {
        const double taskUs = o.taskUs;
        uint64_t sent = 0;
        while (Clock::now() < end) {
            // Paced in millisecond batches: the messages due by now.
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const auto due = static_cast<uint64_t>(elapsed * o.rate);
            for (; sent < due; ++sent) {
                const char* kind = kKinds[sent % 4];
                auto task = [taskUs] { refreshWork(taskUs); };
                if (coalesced) {
                    platform::postMainCoalesced(&owner, kind, task);
                } else {
                    platform::mainQueue().async(task);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        flooding = false;
    });
    std::thread probe([&] {
        while (Clock::now() < end) {
            const auto posted = Clock::now();
            probesPosted++;
            platform::mainQueue().async([&, posted] {
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
                std::lock_guard<std::mutex> lock(latMutex);
                latencies.push_back(ms);
                probesRan++;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    GSource* draw = g_idle_source_new();
    g_source_set_priority(draw, G_PRIORITY_HIGH_IDLE + 20);
    g_source_set_callback(
        draw,
        +[](gpointer p) -> gboolean {
            static_cast<std::atomic<uint64_t>*>(p)->fetch_add(1);
            return G_SOURCE_CONTINUE;
        },
        &draws, nullptr);
    g_source_attach(draw, ctx);

    while (Clock::now() < end) g_main_context_iteration(ctx, FALSE);
    const platform::MainQueueStats atEnd = platform::mainQueueStats();
    const double window = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t drawsInWindow = draws.load();
    g_source_destroy(draw);
    g_source_unref(draw);
    flood.join();
    probe.join();
    // The backlog is run off (not measured) so that the probes stuck in it report their wait.
    while (probesRan.load() < probesPosted.load() || platform::mainQueueStats().waiting > 0) {
        g_main_context_iteration(ctx, FALSE);
    }

    Row r{};
    r.postedPerS = static_cast<double>(atEnd.posted - before.posted) / window;
    r.ranPerS = static_cast<double>(atEnd.ran - before.ran) / window;
    r.coalescedShare = atEnd.posted > before.posted ? static_cast<double>(atEnd.coalesced - before.coalesced) /
                                                          static_cast<double>(atEnd.posted - before.posted)
                                                    : 0;
    r.peakWaiting = atEnd.peakWaiting;
    {
        std::lock_guard<std::mutex> lock(latMutex);
        r.p50Ms = percentile(latencies, 0.50);
        r.p99Ms = percentile(latencies, 0.99);
        r.probes = latencies.size();
    }
    r.drawsPerS = static_cast<double>(drawsInWindow) / window;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) o.seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rate")) o.rate = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--task-us")) o.taskUs = std::atof(argv[i + 1]);
    }
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    platform::bindMainQueueToGLib(ctx);
    std::printf("flood %.0f messages/s of 4 kinds for %.1f s, %.1f us of main-thread work each; a plain probe every 10 ms\n",
                o.rate, o.seconds, o.taskUs);
    std::printf("stand-in: each message's main-thread work is a busy wait of that length in place of a window's "
                "handler; the main queue, its GLib source and the loop are the program's own\n");
    std::printf("%-7s %12s %12s %10s %12s %10s %10s %7s %10s\n", "mode", "posted/s", "ran/s", "coalesced",
                "peak queue", "p50 ms", "p99 ms", "probes", "draws/s");
    for (const bool coalesced : {false, true}) {
        const Row r = runMode(ctx, coalesced, o);
        std::printf("%-7s %12.0f %12.0f %9.1f%% %12zu %10.2f %10.2f %7zu %10.0f\n", coalesced ? "after" : "before",
                    r.postedPerS, r.ranPerS, 100 * r.coalescedShare, r.peakWaiting, r.p50Ms, r.p99Ms, r.probes,
                    r.drawsPerS);
    }
    platform::unbindMainQueue();
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return 0;
}
