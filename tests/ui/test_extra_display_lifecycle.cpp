// The extra-display windows opened and closed again and again beside the connection window, on
// the real decoder and presenter and the test's X server: every round's windows show a picture,
// and once they close the windows, their threads, their X connections and their memory are
// given back, so a host that makes a viewer open and close its extra windows for as long as it
// likes grows nothing.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <malloc.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/linux/x11_errors.h"
#include "platform/video_decoder.h"
#include "platform/video_presenter.h"
#include "ui/extra_display_windows.h"
#include "ui/video_view.h"
#include "viewer/sub_display_pipeline.h"
#include "gtk_support.h"
#include "viewer/x264_test_stream.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace quorvin;
using quorvin::test::loopUntil;

namespace {

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// Bytes the program holds allocated now (not what the allocator keeps in reserve).
size_t liveBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4;
}

constexpr int kRounds = 50;
constexpr int kWindows = 3;
// Each open window runs its decode and render threads (and a single-threaded decoder): a few
// threads, never a GL driver's screen of workers of its own.
constexpr int kThreadsPerWindowAtMost = 4;

}  // namespace

TEST(ExtraDisplayWindowsLifecycle, FiftyOpenAndCloseRoundsGiveBackTheWindowsThreadsConnectionsAndMemory) {
    GdkDisplay* display = quorvin::test::privateGtkDisplay();
    if (!display) GTEST_SKIP() << "no private X server";
    GdkDisplay* previous = gdk_display_get_default();
    gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
    platform::bindMainQueueToGLib(nullptr);
    platform::installVideoDecoder(platform::linux_backend::makeAvcodecVideoDecoder(1));
    platform::installVideoPresenter(platform::linux_backend::makeEglVideoPresenter());
    {
        // The connection window: its picture's surface stays open while the extra windows come
        // and go, as it does in the program.
        GtkWidget* connectionWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        VideoView connectionView;
        gtk_container_add(GTK_CONTAINER(connectionWindow), connectionView.widget());
        gtk_window_set_default_size(GTK_WINDOW(connectionWindow), 320, 180);
        gtk_widget_show_all(connectionWindow);
        ASSERT_TRUE(connectionView.realizeNative());
        std::string error;
        std::unique_ptr<platform::PresentationSurface> connectionSurface = platform::videoPresenter()->open(
            reinterpret_cast<void*>(static_cast<uintptr_t>(connectionView.nativeWindow())),
            connectionView.nativeDisplay(), &error);
        ASSERT_TRUE(connectionSurface) << error;

        quorvin::test::X264Stream stream(320, 180, 1000);
        const quorvin::test::EncodedFrame keyframe = stream.encodeBars(0, true);
        viewer::SubDisplayRoutes routes;
        ExtraDisplayWindows windows;
        ExtraDisplayWindows::Context context;
        context.routes = &routes;
        context.areaWidth = 1000;
        context.areaHeight = 700;
        std::vector<RemoteDisplayDescription> set;
        for (int i = 1; i <= kWindows; ++i) set.push_back({i, 320, 180});

        // One round: the windows open, each shows the host's picture, then all close. Returns
        // the process's threads while they were open.
        const auto round = [&]() -> int {
            windows.apply(set, context);
            EXPECT_EQ(windows.count(), size_t(kWindows));
            const bool shown = loopUntil([&] {
                bool all = true;
                for (int i = 1; i <= kWindows; ++i) {
                    viewer::SubDisplayPipeline* pipeline = windows.pipeline(i);
                    if (!pipeline) return false;
                    if (pipeline->presentedFrames() > 0) continue;
                    all = false;
                    // A picture that waited too long is never shown: another keyframe comes.
                    if (windows.feed(i)->queued() == 0) {
                        routes.route(i, keyframe.annexB.data(), keyframe.annexB.size(), true, 320, 180, 0, 0.0);
                    }
                }
                return all;
            });
            EXPECT_TRUE(shown) << "an extra window never showed its picture";
            const int open = threadCount();
            windows.closeAll(&routes);
            EXPECT_EQ(windows.count(), 0u);
            EXPECT_TRUE(routes.displays().empty());
            loopUntil([] { return !g_main_context_pending(nullptr); });
            return open;
        };

        // What the process makes once (the toolkit's and the GL driver's own) stays: the first
        // round sets the baseline.
        round();
        malloc_trim(0);
        const int threadsBefore = threadCount();
        const uint64_t connectionsBefore = platform::linux_backend::xlibConnectionsOpened();
        const size_t liveBefore = liveBytes();
        const long residentBefore = residentKb();

        int mostThreadsOpen = 0;
        for (int r = 0; r < kRounds && !HasFailure(); ++r) mostThreadsOpen = std::max(mostThreadsOpen, round());
        malloc_trim(0);

        EXPECT_LE(mostThreadsOpen - threadsBefore, kWindows * kThreadsPerWindowAtMost)
            << "threads per open extra window";
        EXPECT_TRUE(loopUntil([&] { return threadCount() <= threadsBefore; }))
            << threadCount() << " threads after the rounds, " << threadsBefore << " before";
        EXPECT_EQ(platform::linux_backend::xlibConnectionsOpened() - connectionsBefore, 0u)
            << "the extra windows' surfaces share the connection window's X connection";
        const double liveGrowthMb = (double(liveBytes()) - double(liveBefore)) / (1024.0 * 1024.0);
        EXPECT_LT(liveGrowthMb, 0.75) << "memory still allocated after " << kRounds << " rounds";
        const double residentGrowthMb = double(residentKb() - residentBefore) / 1024.0;
        std::fprintf(stderr, "[extra windows] %d rounds of %d: live %+.2f MB, resident %+.1f MB, threads open %d (%d closed)\n",
                     kRounds, kWindows, liveGrowthMb, residentGrowthMb, mostThreadsOpen, threadsBefore);
#if !defined(__SANITIZE_ADDRESS__)
        // The sanitizer's allocator keeps freed memory in quarantine, so only a plain build's
        // resident size says what the windows left behind; bounded generously.
        EXPECT_LT(residentGrowthMb, 96.0);
#endif
        connectionSurface.reset();
        gtk_widget_destroy(connectionWindow);
    }
    platform::installVideoPresenter(nullptr);
    platform::installVideoDecoder(nullptr);
    platform::unbindMainQueue();
    if (previous) gdk_display_manager_set_default_display(gdk_display_manager_get(), previous);
}
