// A hostile approved viewer's flood of the requests whose work is costly, against the whole host
// with its own handlers and the Linux backends, before and after the pacing:
//
//   host     a HostController streaming to one viewer over a loopback peer connection (the
//            viewer end a DataChannelManager of this process, on libdatachannel's threads as
//            in a session); its displays, screen source (MIT-SHM grab), cursor source (XFixes),
//            input blocker (XI grab) and screen power (DPMS) are the X11 backends of a private
//            Xvfb whose screen is split into two displays (xrandr --setmonitor) and whose root
//            window shows a 256x256 cursor; the capture engine encodes with x264. Its main
//            queue is run by this program's main thread, as the program's loop would.
//   flood    the viewer sends one mix on its control channel for the flood's time at up to
//            32,000 messages a second (the rate a viewer reached over a link), keeping at most
//            500 of them ahead of what the host has handled (where a link's buffers would hold
//            many more, and an unpaced host would fall further behind than shown here).
//   unpaced  stands in for the host before the pacing: a dispatcher of this program runs, for
//            every message of the mix that asks for it, the host's own work for it at once on
//            the channel's thread (the cursor tracker's resync, the extra displays' start and
//            stop, RemoteInput's input and screen switches). "paced" hands every message to the
//            host's own handlers.
//   figures  actions run per second of the flood's time: cursor resyncs the tracker ran (and,
//            beside them, the state syncs and cursor bitmap bytes that reached the viewer past
//            the send ceiling), captures the X11 screen source started, grabs the XI blocker
//            took and let go, power queries and changes the DPMS control made; "lane runs" is
//            the work the pacing handed out; the messages the host handled per second; while
//            the flood lasts, the round trip of a listing on the file channel (one every 250 ms)
//            and the wait of a plain task posted to the main queue (one every 50 ms); after it,
//            how long the host took to handle what it was sent and finish what waited. A listing
//            or a drain not done within 30 s is shown as ">".
//
// Platform limit: no X server this program can start has DPMS, so "blank-screen" runs the power
// control up to its refusal (the server's query, the log line, the refusal sent to the viewer);
// no monitor is switched off.
//
// Nothing leaves this machine: the connection gathers on 127.0.0.1 with no STUN server, and the
// host's media targets ask a STUN responder of this program.
//
// BENCH_LOG_HOME=DIR writes the host's log under DIR (it is off otherwise: the log's own pacing
// would be part of what is measured).
//
// Run from the build folder of a Release build: bench/bench_host_peer_actions_live [--quick]
// (pinned: taskset -c 4,5 bench/bench_host_peer_actions_live). Needs Xvfb and xrandr.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "host/peer_action_pacer.h"
#include "input/cursor_model.h"
#include "platform/blank_screen.h"
#include "platform/cursor_source.h"
#include "platform/dispatch.h"
#include "platform/display_inventory.h"
#include "platform/input_blocker.h"
#include "platform/linux/linux_platform.h"
#include "platform/screen_source.h"
#include "support/private_xserver.h"
#include "tests/host/host_controller_test_peer.h"
#include "tests/host/test_capture_pipeline_support.h"

// Last: Xlib's macros (None, Bool, Status) would reach the headers above.
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using quorvin::host::PeerAction;

constexpr const char* kSession = "v";
constexpr int kMessagesPerMs = 32;
constexpr uint64_t kMostInFlight = 500;
constexpr auto kAnswerBound = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_host_peer_actions_live: %s\n", why.c_str());
    std::exit(1);
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---- the backends, counted where the host's work reaches them --------------------------------

std::atomic<uint64_t> gCaptureStarts{0}, gGrabChanges{0}, gPowerCalls{0};
// The cursor resyncs the unpaced dispatcher ran (paced, the lane counts its own).
std::atomic<uint64_t> gUnpacedResyncs{0};

// A backend passed through to the real one, counted where the bench says so.
template <class Backend>
class Counted : public Backend {
public:
    explicit Counted(std::shared_ptr<Backend> inner) : inner_(std::move(inner)) {}
    const char* sourceName() const override { return inner_->sourceName(); }

protected:
    std::shared_ptr<Backend> inner_;
};

class CountedScreenSource final : public Counted<quorvin::platform::ScreenSource> {
public:
    using Counted::Counted;
    std::unique_ptr<quorvin::platform::ScreenStream> start(const quorvin::platform::ScreenStreamRequest& request,
                                                           std::string* error) override {
        gCaptureStarts.fetch_add(1);
        return inner_->start(request, error);
    }
};

class CountedBlocker final : public Counted<quorvin::platform::InputBlocker> {
public:
    using Counted::Counted;
    bool block() override {
        gGrabChanges.fetch_add(1);
        return inner_->block();
    }
    void unblock() override {
        gGrabChanges.fetch_add(1);
        inner_->unblock();
    }
    bool blocked() const override { return inner_->blocked(); }
};

class CountedPower final : public Counted<quorvin::platform::ScreenPower> {
public:
    using Counted::Counted;
    std::optional<quorvin::platform::PowerSettings> query() override {
        gPowerCalls.fetch_add(1);
        return inner_->query();
    }
    bool setEnabled(bool enabled) override {
        gPowerCalls.fetch_add(1);
        return inner_->setEnabled(enabled);
    }
    bool forceLevel(quorvin::platform::PowerLevel level) override {
        gPowerCalls.fetch_add(1);
        return inner_->forceLevel(level);
    }
};

// ---- the private X server --------------------------------------------------------------------

// The Xvfb screen as two side-by-side displays, and a big ARGB cursor on the root window, so a
// resync sends bitmaps of the size a themed cursor at a high scale has.
class BenchDisplay {
public:
    BenchDisplay() {
        if (!server_.ok()) fail("Xvfb did not start: " + server_.startError());
        if (server_.run({"xrandr", "--setmonitor", "*bench-left", "960/254x1080/286+0+0", "screen"}) != 0 ||
            server_.run({"xrandr", "--setmonitor", "bench-right", "960/254x1080/286+960+0", "none"}) != 0) {
            fail("xrandr --setmonitor failed (is x11-xserver-utils installed?)");
        }
        display_ = XOpenDisplay(server_.name().c_str());
        if (!display_) fail("cannot open " + server_.name());
        XcursorImage* image = XcursorImageCreate(256, 256);
        if (!image) fail("XcursorImageCreate failed");
        image->xhot = image->yhot = 8;
        for (int y = 0; y < 256; ++y) {
            for (int x = 0; x < 256; ++x) {
                image->pixels[y * 256 + x] = 0xff000000u | static_cast<uint32_t>((x * 0x010203 + y * 0x030201) & 0xffffff);
            }
        }
        const Cursor cursor = XcursorImageLoadCursor(display_, image);
        XcursorImageDestroy(image);
        XDefineCursor(display_, DefaultRootWindow(display_), cursor);
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 480, 540);
        XSync(display_, False);
    }
    ~BenchDisplay() {
        if (display_) XCloseDisplay(display_);
    }
    const std::string& name() const { return server_.name(); }

private:
    quorvin::test::PrivateXServer server_;
    Display* display_ = nullptr;
};

// ---- one flood ------------------------------------------------------------------------------

struct Mix {
    const char* name;
    PeerAction action;
    std::function<json(uint64_t)> message;
};

const Mix kMixes[] = {
    {"cursor resync: shapes on / cursor shown", PeerAction::CursorResync,
     [](uint64_t i) {
         return i % 2 ? json{{"type", "toggle-cursor"}, {"show", true}}
                      : json{{"type", "viewer-capabilities"}, {"cursorShapeV1", true}};
     }},
    {"cursor resync: shapes, cursor off and on", PeerAction::CursorResync,
     [](uint64_t i) {
         return json{{"type", i % 4 < 2 ? "viewer-capabilities" : "toggle-cursor"},
                     {i % 4 < 2 ? "cursorShapeV1" : "show", i % 2 == 1}};
     }},
    {"extra displays: request / cancel", PeerAction::MultiMonitor,
     [](uint64_t i) { return json{{"type", i % 2 ? "cancel-multimonitor" : "request-multimonitor"}}; }},
    {"input block: on / off", PeerAction::InputBlock,
     [](uint64_t i) { return json{{"type", "block-input"}, {"enable", i % 2 == 0}}; }},
    {"screen blank: on / off", PeerAction::ScreenBlank,
     [](uint64_t i) { return json{{"type", "blank-screen"}, {"enable", i % 2 == 0}}; }},
};

// The host before the pacing: the work each message asks for, run at once on the channel's
// thread. True when the message was one of the flood's (and so handled here).
bool runUnpaced(HostController& host, const json& m) {
    const std::string type = m.value("type", "");
    auto& cursor = HostControllerTestPeer::cursor(host);
    const auto resync = [&cursor](const char* reason) {
        cursor.resync(kSession, reason);
        gUnpacedResyncs.fetch_add(1);
    };
    // The flags are kept as the handlers kept them; every "on" resyncs, changed or not.
    if (type == "toggle-cursor") {
        const bool show = m.value("show", false);
        quorvin::test::withSession(host, kSession, [show](ViewerSession& s) { s.cursorShown = show; });
        if (show) resync("toggle-cursor-on");
    } else if (type == "viewer-capabilities") {
        const bool on = m.value("cursorShapeV1", false);
        quorvin::test::withSession(host, kSession, [on](ViewerSession& s) { s.cursorShapeV1 = on; });
        if (on) resync("viewer-capabilities");
    } else if (type == "request-multimonitor") {
        HostControllerTestPeer::startMultiMonitor(host, kSession);
        resync("request-multimonitor");
    } else if (type == "cancel-multimonitor") {
        HostControllerTestPeer::stopMultiMonitor(host, kSession);
        resync("cancel-multimonitor");
    } else if (type == "block-input") {
        HostControllerTestPeer::input(host).remote->handleBlockInput(kSession, m.value("enable", false));
    } else if (type == "blank-screen") {
        HostControllerTestPeer::input(host).remote->handleBlankScreen(kSession, m.value("enable", false));
    } else {
        return false;
    }
    return true;
}

struct Row {
    std::string mix;
    bool paced = false;
    double floodS = 0;
    uint64_t handled = 0;    // messages the host handled while the flood lasted
    uint64_t actions = 0;    // what reached the backends (or the viewer, for the cursor)
    uint64_t laneRuns = 0;   // paced: the lane's work handed out
    uint64_t syncs = 0;      // cursor state syncs the viewer received
    uint64_t cursorBytes = 0;
    int listings = 0, answered = 0;
    double listingP50Ms = 0, listingMaxMs = 0;
    bool listingOpen = false;  // a listing still unanswered at the bound: its max is a floor
    double mainWaitMaxMs = 0;
    double drainMs = 0;
    bool drained = true;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

Row runFlood(const Mix& mix, bool paced, std::chrono::milliseconds floodTime) {
    Row row;
    row.mix = mix.name;
    row.paced = paced;
    quorvin::test::FakeStunServer stun;
    quorvin::test::TempDir dir;
    quorvin::test::ScopedEnv data{"XDG_DATA_HOME", dir.path().c_str()};
    quorvin::test::ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
    quorvin::test::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().c_str()};
    auto host = std::make_unique<HostController>();
    HostControllerTestPeer::capture(*host).stun = {"127.0.0.1", stun.port(), 3000};

    std::atomic<uint64_t> handled{0};
    std::atomic<uint64_t> syncs{0}, cursorBytes{0};
    std::mutex listingMutex;
    std::map<std::string, Clock::time_point> listingSent;
    std::vector<double> listingRtt;
    {
        HostController& h = *host;
        quorvin::test::LoopbackChannels loop([&h, &handled, paced](DataChannelManager& c) {
            HostControllerTestPeer::installSessionCallbacks(h, kSession, c);
            c.onControlMessage = [&h, &handled, paced, inner = c.onControlMessage](const json& m) {
                if (paced || !runUnpaced(h, m)) inner(m);
                handled.fetch_add(1);
            };
        });
        loop.viewerEnd().onControlMessage = [&](const json& m) {
            if (m.value("type", "") == quorvin::cursor_shape::kMsgStateSync) syncs.fetch_add(1);
        };
        loop.viewerEnd().onCursorShapeData = [&](const DataChannelManager::bytes& b) { cursorBytes.fetch_add(b.size()); };
        loop.viewerEnd().onFileMessage = [&](const json& m) {
            if (m.value("type", "") != "dir-response") return;
            std::lock_guard<std::mutex> lock(listingMutex);
            const auto it = listingSent.find(m.value("requestId", ""));
            if (it == listingSent.end()) return;
            listingRtt.push_back(msSince(it->second));
            listingSent.erase(it);
        };
        if (!loop.waitOpen() || !loop.waitFileOpen()) fail("the loopback connection did not open");
        quorvin::test::addSession(h, kSession);
        quorvin::test::withSession(h, kSession, [&](ViewerSession& s) {
            s.channels = loop.takeHostEnd();
            s.serverSeenAddress = "127.0.0.1";
            s.fileTransferEnabled = true;
            s.hasInput = true;
        });
        HostControllerTestPeer::greet(h, kSession);
        // The viewer as it starts: cursor shapes on, then the flood.
        loop.viewerEnd().sendControlMessage({{"type", "viewer-capabilities"}, {"cursorShapeV1", true}});
        const auto setUp = Clock::now();
        const auto streaming = [&h] {
            std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(h).mutex);
            return HostControllerTestPeer::sessions(h).byId.at(kSession)->streaming.load();
        };
        while (!streaming() ||
               (mix.action == PeerAction::CursorResync && cursorBytes.load() == 0)) {
            quorvin::platform::pumpMainQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (Clock::now() - setUp > kAnswerBound) {
                fail(streaming() ? "the viewer received no cursor bitmap" : "the session did not start streaming");
            }
        }

        const uint64_t handledBefore = handled.load();
        const uint64_t capturesBefore = gCaptureStarts.load(), grabsBefore = gGrabChanges.load();
        const uint64_t powerBefore = gPowerCalls.load(), syncsBefore = syncs.load(), bytesBefore = cursorBytes.load();
        const uint64_t resyncsBefore = gUnpacedResyncs.load();
        const uint64_t laneBefore = HostControllerTestPeer::pacer(h).ran(mix.action);
        std::atomic<bool> flooding{true};
        std::atomic<uint64_t> sent{0};
        const auto start = Clock::now();
        std::thread sender([&] {
            uint64_t i = 0;
            while (Clock::now() - start < floodTime) {
                const auto due = start + std::chrono::microseconds(i * 1000 / kMessagesPerMs);
                if (Clock::now() < due) std::this_thread::sleep_until(due);
                const uint64_t taken = handled.load() - handledBefore;
                if (i > taken && i - taken >= kMostInFlight) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                loop.viewerEnd().sendControlMessage(mix.message(i));
                ++i;
            }
            sent.store(i);
            flooding.store(false);
        });
        std::thread lister([&] {
            int n = 0;
            while (flooding.load()) {
                const std::string id = "listing-" + std::to_string(n++);
                {
                    std::lock_guard<std::mutex> lock(listingMutex);
                    listingSent[id] = Clock::now();
                }
                loop.viewerEnd().sendFileMessage({{"type", "dir-request"}, {"path", dir.path()}, {"requestId", id}});
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            row.listings = n;
        });
        // The main thread runs the host's main queue, and a plain task goes in every 50 ms.
        std::vector<double> mainWaits;
        auto nextProbe = Clock::now();
        while (flooding.load()) {
            if (Clock::now() >= nextProbe) {
                nextProbe += std::chrono::milliseconds(50);
                const auto posted = Clock::now();
                quorvin::platform::mainQueue().async([&mainWaits, posted] { mainWaits.push_back(msSince(posted)); });
            }
            if (quorvin::platform::pumpMainQueue() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sender.join();
        row.floodS = std::chrono::duration<double>(Clock::now() - start).count();
        row.handled = handled.load() - handledBefore;
        // What the flood's time cost at the backends (what the drain does afterwards is its own).
        const uint64_t captures = gCaptureStarts.load() - capturesBefore, grabs = gGrabChanges.load() - grabsBefore;
        const uint64_t power = gPowerCalls.load() - powerBefore;
        row.syncs = syncs.load() - syncsBefore;
        row.laneRuns = HostControllerTestPeer::pacer(h).ran(mix.action) - laneBefore;
        switch (mix.action) {
            case PeerAction::CursorResync:
                row.actions = paced ? row.laneRuns : gUnpacedResyncs.load() - resyncsBefore;
                break;
            case PeerAction::MultiMonitor: row.actions = captures; break;
            case PeerAction::InputBlock: row.actions = grabs; break;
            default: row.actions = power; break;
        }
        row.cursorBytes = cursorBytes.load() - bytesBefore;
        row.mainWaitMaxMs = mainWaits.empty() ? 0 : *std::max_element(mainWaits.begin(), mainWaits.end());

        // After the flood: until the host handled what was sent and nothing waits in the lane,
        // on the main queue or for a listing.
        const auto floodEnd = Clock::now();
        const uint64_t toHandle = sent.load();
        for (;;) {
            quorvin::platform::pumpMainQueue();
            bool listingsDone = false;
            {
                std::lock_guard<std::mutex> lock(listingMutex);
                listingsDone = listingSent.empty();
            }
            HostControllerTestPeer::drainDisplayWork(h);
            const bool laneIdle =
                HostControllerTestPeer::pacer(h).idle(kSession, quorvin::host::actionTraits(mix.action).lane);
            if (handled.load() - handledBefore >= toHandle && laneIdle && listingsDone &&
                quorvin::platform::mainQueueStats().waiting == 0) {
                break;
            }
            if (Clock::now() - floodEnd > kAnswerBound) {
                row.drained = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        row.drainMs = msSince(floodEnd);
        lister.join();
        {
            std::lock_guard<std::mutex> lock(listingMutex);
            row.answered = static_cast<int>(listingRtt.size());
            std::vector<double> all = listingRtt;
            for (const auto& [id, at] : listingSent) {
                all.push_back(msSince(at));
                row.listingOpen = true;
            }
            row.listingP50Ms = percentile(all, 0.5);
            row.listingMaxMs = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
        }
    }
    host->stop();
    quorvin::platform::pumpMainQueue();  // the input and screen work the stop posted
    host.reset();
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const auto floodTime = std::chrono::milliseconds(quick ? 2000 : 5000);
    if (const char* logHome = std::getenv("BENCH_LOG_HOME")) {
        setenv("XDG_STATE_HOME", logHome, 1);
        Logger::init(1);
    }
    BenchDisplay x;
    quorvin::platform::installDisplayInventory(quorvin::platform::linux_backend::makeDisplayInventory(x.name()));
    quorvin::platform::installScreenSource(
        std::make_shared<CountedScreenSource>(quorvin::platform::linux_backend::makeScreenSource(x.name())));
    quorvin::platform::installCursorSource(quorvin::platform::linux_backend::makeCursorSource(x.name()));
    quorvin::platform::installInputBlocker(
        std::make_shared<CountedBlocker>(quorvin::platform::linux_backend::makeInputBlocker(x.name())));
    quorvin::platform::installScreenPower(
        std::make_shared<CountedPower>(quorvin::platform::linux_backend::makeScreenPower(x.name())));

    std::printf("host: the whole HostController on one loopback connection; X11 backends of a private Xvfb (%s) "
                "split into two displays, a 256x256 cursor; x264. viewer: a DataChannelManager of this process "
                "flooding %d messages/ms at most, %llu in flight at most, for %.0f s a row. unpaced: the host's work "
                "called per message on the channel thread (stand-in for the handlers before the pacing). DPMS: "
                "absent on Xvfb, blank-screen runs to its refusal.\n\n",
                x.name().c_str(), kMessagesPerMs, static_cast<unsigned long long>(kMostInFlight),
                static_cast<double>(floodTime.count()) / 1000.0);
    std::printf("%-42s %-8s %10s %10s %9s %12s %11s %16s %13s %10s\n", "mix", "policy", "handled/s", "actions/s",
                "lane runs", "syncs recv/s", "cursor MB/s", "listing p50/max", "main wait max", "drain");
    for (const Mix& mix : kMixes) {
        for (const bool paced : {false, true}) {
            const Row r = runFlood(mix, paced, floodTime);
            char listing[48], drain[24];
            std::snprintf(listing, sizeof(listing), "%.0f/%s%.0f ms", r.listingP50Ms, r.listingOpen ? ">" : "",
                          r.listingMaxMs);
            std::snprintf(drain, sizeof(drain), "%s%.0f ms", r.drained ? "" : ">", r.drainMs);
            std::printf("%-42s %-8s %10.0f %10.1f %9llu %12.1f %11.2f %16s %10.1f ms %10s\n", r.mix.c_str(),
                        r.paced ? "paced" : "unpaced", static_cast<double>(r.handled) / r.floodS,
                        static_cast<double>(r.actions) / r.floodS,
                        static_cast<unsigned long long>(r.paced ? r.laneRuns : 0),
                        static_cast<double>(r.syncs) / r.floodS,
                        static_cast<double>(r.cursorBytes) / r.floodS / 1e6, listing, r.mainWaitMaxMs, drain);
            std::fflush(stdout);
        }
    }
    quorvin::platform::installScreenPower(nullptr);
    quorvin::platform::installInputBlocker(nullptr);
    quorvin::platform::installCursorSource(nullptr);
    quorvin::platform::installScreenSource(nullptr);
    quorvin::platform::installDisplayInventory(nullptr);
    return 0;
}
