// Whole-session figures on loopback, with a real quorvin-server (with its relay), a real
// HostController capturing a synthetic screen and real ViewerControllers presenting through the
// headless presenter:
//
//   glass-to-glass  host capture to the viewer's presentation, p50 and p95, at 1920x1080 60 fps
//                   and 1280x720 30 fps (host and viewer in this process). Two figures: the one
//                   the viewer itself logs (its "GLASS-TO-GLASS" line: the host's encoder-return
//                   stamp from the wire, mapped through the host's wall-clock send stamps), and
//                   from the capture itself (this process sees when the synthetic screen handed
//                   each picture over, which the wire does not carry).
//   connect         ViewerController::connect ("Connect") to the first presented frame, the host
//                   approving at once.
//   host CPU        of the host per viewer with 1, 2 and 4 viewers at 1920x1080 30 fps: user plus
//                   system time of this process over a fixed number of captured frames, divided
//                   by the viewers; the viewers run as child processes (this program again, with
//                   --viewer-process) so their decoding is not counted.
//
// Run from the build folder of a Release build: bench/bench_glass_to_glass [--quick]
// (pinned: taskset -c 0,1 bench/bench_glass_to_glass). Needs server/quorvin-server built.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_controller.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "platform/video_presenter.h"
#include "signaling/datachannel_manager.h"
#include "signaling/peer_connection.h"
#include "viewer/viewer_controller.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double nowMs() { return quorvin::platform::clock().mediaMs(); }

bool pumpUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    while (!done()) {
        quorvin::platform::pumpMainQueue();
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double percentile(std::vector<double> v, double fraction) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank ? rank - 1 : 0)];
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_glass_to_glass: %s\n", what.c_str());
    std::exit(1);
}

// Private data, state and config folders, so nothing touches the user's.
void privateFolders(const std::string& tag) {
    const fs::path dir = fs::temp_directory_path() / ("quorvin-bench-" + tag + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
}

void loopbackOnly() {
    quorvin::rtc::Configuration config;
    config.localAddresses = {"127.0.0.1"};
    DataChannelManager::overrideIceConfiguration(config);
}

// ---- quorvin-server -------------------------------------------------------------------------

class Server {
public:
    explicit Server(const std::string& binary) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDERR_FILENO);
            // Signaling and relay on free ports; no STUN (neither controller asks one here).
            ::execl(binary.c_str(), binary.c_str(), "--host", "127.0.0.1", "--port", "0", "--stun-port", "0",
                    "--relay-port", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (port_ == 0 && Clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            const size_t at = text.find("listening 127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port_ = std::atoi(text.c_str() + at + std::strlen("listening 127.0.0.1:"));
            }
        }
        ::close(out[0]);
        if (port_ == 0) fail("quorvin-server did not start (" + binary + ")");
    }
    ~Server() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// ---- the host's screen: the synthetic pattern at a fixed rate, capture moments recorded -----

class TimedScreen final : public quorvin::platform::ScreenSource {
public:
    explicit TimedScreen(uint32_t fps) : fps_(fps) {}

    std::unique_ptr<quorvin::platform::ScreenStream> start(const quorvin::platform::ScreenStreamRequest& request,
                                                           std::string* error) override {
        auto wrapped = request;
        wrapped.fps = std::min(request.fps ? request.fps : fps_, fps_);
        auto handler = request.onFrame;
        wrapped.onFrame = [this, handler](quorvin::platform::FramePtr frame, bool idle) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                captures_.push_back(nowMs());
                if (captures_.size() > 4096) captures_.pop_front();
            }
            ++frames_;
            handler(std::move(frame), idle);
        };
        auto inner = synthetic_.start(wrapped, error);
        if (!inner) return nullptr;
        return std::make_unique<Stream>(std::move(inner), fps_);
    }
    const char* sourceName() const override { return "bench"; }

    // The newest capture moment at or before `mediaMs` (the picture an encode finished then was
    // working on), or NaN.
    double captureBefore(double mediaMs) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = captures_.rbegin(); it != captures_.rend(); ++it)
            if (*it <= mediaMs) return *it;
        return NAN;
    }
    uint64_t frames() const { return frames_.load(); }

private:
    struct Stream final : quorvin::platform::ScreenStream {
        Stream(std::unique_ptr<quorvin::platform::ScreenStream> s, uint32_t cap) : inner(std::move(s)), cap(cap) {}
        void setFrameRate(uint32_t fps) override { inner->setFrameRate(std::min(fps ? fps : cap, cap)); }
        bool startFallback(const char* reason) override { return inner->startFallback(reason); }
        std::string describe() const override { return inner->describe(); }
        std::unique_ptr<quorvin::platform::ScreenStream> inner;
        uint32_t cap;
    };
    const uint32_t fps_;
    quorvin::platform::headless::SyntheticScreen synthetic_;
    mutable std::mutex mutex_;
    std::deque<double> captures_;
    std::atomic<uint64_t> frames_{0};
};

// ---- the host -------------------------------------------------------------------------------

class Host {
public:
    Host(const std::string& url, int width, int height, uint32_t fps) {
        displays_->set({quorvin::platform::headless::makeDisplay(1, width, height, true)});
        quorvin::platform::installDisplayInventory(displays_);
        screen_ = std::make_shared<TimedScreen>(fps);
        quorvin::platform::installScreenSource(screen_);
        host_->capture.stun.host.clear();
        host_->hostName = "Bench Host";
        host_->onRoomCreated = [this](const std::string& code) {
            std::lock_guard<std::mutex> lock(mutex_);
            code_ = code;
        };
        host_->onConnectionRequest = [this](const std::string& rid, const std::string&, const std::string&,
                                            const std::string&, const HostController::AdData&) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(rid);
        };
        host_->init(url, "bench-host-" + std::to_string(::getpid()), "", 0);
        if (!pumpUntil([this] { return !code().empty(); }, 30)) fail("the host got no code");
    }
    ~Host() {
        host_->clearUiCallbacks();
        host_->stop();
        host_.reset();
        quorvin::platform::installScreenSource(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
    }
    std::string code() {
        std::lock_guard<std::mutex> lock(mutex_);
        return code_;
    }
    // Approves every request that came in since the last call (the user clicking Accept at once).
    void approvePending() {
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ids.swap(requests_);
        }
        for (const auto& rid : ids) host_->approveConnection(rid);
    }
    TimedScreen& screen() { return *screen_; }

private:
    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays_ =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<TimedScreen> screen_;
    std::unique_ptr<HostController> host_ = std::make_unique<HostController>();
    std::mutex mutex_;
    std::string code_;
    std::vector<std::string> requests_;
};

// ---- a viewer -------------------------------------------------------------------------------

class Viewer {
public:
    Viewer() {
        ViewerController::Callbacks cb;
        cb.onVideoStart = [this](int, int) {
            if (firstPictureMs_.load() == 0) firstPictureMs_ = nowMs();
        };
        viewer_->setCallbacks(std::move(cb));
        viewer_->setRenderSurface(&surface_, &device_);
    }
    ~Viewer() {
        viewer_->clearCallbacks();
        viewer_->disconnect();
    }
    void connect(const std::string& url, const std::string& code, int width, int height) {
        viewer_->renderStage().setRenderViewSize(width, height, 1.0);
        connectMs_ = nowMs();
        ViewerController::ConnectOptions options;
        options.signalingUrl = url;
        options.roomCode = code;
        options.viewerName = "Bench";
        options.viewerCode = "111222333";
        options.clipboardSync = false;
        options.showRemoteCursor = false;
        options.stunHost = "";  // loopback: no STUN server is asked
        viewer_->connect(options);
    }
    bool pictured() const { return firstPictureMs_.load() != 0; }
    double connectTimeMs() const { return firstPictureMs_.load() - connectMs_; }
    ViewerController& controller() { return *viewer_; }

private:
    int surface_ = 0, device_ = 0;
    std::unique_ptr<ViewerController> viewer_ = std::make_unique<ViewerController>();
    double connectMs_ = 0;
    std::atomic<double> firstPictureMs_{0};
};

// ---- the measurements ----------------------------------------------------------------------

struct GlassResult {
    double connectMs = NAN;
    size_t samples = 0;
    double loggedP50 = NAN, loggedP95 = NAN;    // as the viewer logs it
    double captureP50 = NAN, captureP95 = NAN;  // from the capture moment
    double fps = 0, mbps = 0;
};

GlassResult measureGlass(const std::string& serverBinary, int width, int height, uint32_t fps, double seconds) {
    Server server(serverBinary);
    Host host(server.url(), width, height, fps);
    Viewer viewer;
    std::mutex mutex;
    std::vector<double> logged, fromCapture;
    std::atomic<bool> collecting{false};
    viewer.controller().glassToGlassMeter().setSampleObserver([&](const quorvin::viewer::GlassToGlassMeter::Sample& s) {
        if (!collecting.load()) return;
        const double captured = host.screen().captureBefore(s.hostMediaMs);
        std::lock_guard<std::mutex> lock(mutex);
        logged.push_back(s.glassMs);
        if (std::isfinite(captured)) fromCapture.push_back(s.glassMs + (s.hostMediaMs - captured));
    });
    viewer.connect(server.url(), host.code(), width, height);
    if (!pumpUntil(
            [&] {
                host.approvePending();
                return viewer.pictured();
            },
            60)) {
        fail("no picture within 60 s");
    }
    GlassResult r;
    r.connectMs = viewer.connectTimeMs();
    // Two seconds for the stream to settle (the first keyframe, the controller's start), then
    // the measured stretch.
    pumpUntil([] { return false; }, 2);
    collecting = true;
    pumpUntil([] { return false; }, seconds);
    collecting = false;
    const auto report = viewer.controller().glassToGlassMeter().report(quorvin::platform::clock().steadyMs());
    viewer.controller().glassToGlassMeter().setSampleObserver(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    r.samples = logged.size();
    r.loggedP50 = percentile(logged, 0.5);
    r.loggedP95 = percentile(logged, 0.95);
    r.captureP50 = percentile(fromCapture, 0.5);
    r.captureP95 = percentile(fromCapture, 0.95);
    r.fps = report.fps;
    r.mbps = report.mbps;
    return r;
}

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A viewer in a child process: this program again with --viewer-process. It prints "pictured"
// on its first presented frame and ends when its standard input closes.
struct ChildViewer {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    bool pictured = false;
};

ChildViewer spawnViewer(const std::string& self, const std::string& url, const std::string& code) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    ChildViewer c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(self.c_str(), self.c_str(), "--viewer-process", url.c_str(), code.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    c.toChild = in[1];
    c.fromChild = out[0];
    ::fcntl(c.fromChild, F_SETFL, O_NONBLOCK);
    return c;
}

bool childPictured(ChildViewer& c) {
    if (c.pictured) return true;
    char buf[64];
    const ssize_t n = ::read(c.fromChild, buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)).find("pictured") != std::string::npos) c.pictured = true;
    return c.pictured;
}

void endChild(ChildViewer& c) {
    ::close(c.toChild);
    ::close(c.fromChild);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(c.pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(c.pid, &status, WNOHANG) == 0) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
    }
}

struct CpuResult {
    int viewers = 0;
    uint64_t frames = 0;
    double cpuMsPerFrame = 0;
    double coresPerViewer = 0;
};

CpuResult measureCpu(const std::string& serverBinary, const std::string& self, int viewers, uint64_t frames) {
    Server server(serverBinary);
    Host host(server.url(), 1920, 1080, 30);
    std::vector<ChildViewer> children;
    for (int i = 0; i < viewers; ++i) children.push_back(spawnViewer(self, server.url(), host.code()));
    const bool all = pumpUntil(
        [&] {
            host.approvePending();
            bool every = true;
            for (auto& c : children) every = childPictured(c) && every;
            return every;
        },
        120);
    if (!all) fail("not every viewer got a picture within 120 s");
    pumpUntil([] { return false; }, 2);
    const uint64_t startFrames = host.screen().frames();
    const double startCpu = cpuSeconds();
    const double startWall = nowMs();
    pumpUntil([&] { return host.screen().frames() >= startFrames + frames; }, 120);
    const double cpu = cpuSeconds() - startCpu;
    const double wallS = (nowMs() - startWall) / 1000.0;
    CpuResult r;
    r.viewers = viewers;
    r.frames = host.screen().frames() - startFrames;
    r.cpuMsPerFrame = cpu * 1000.0 / static_cast<double>(std::max<uint64_t>(1, r.frames)) / viewers;
    r.coresPerViewer = cpu / wallS / viewers;
    for (auto& c : children) endChild(c);
    return r;
}

int viewerProcess(const std::string& url, const std::string& code) {
    privateFolders("viewer");
    loopbackOnly();
    quorvin::platform::installVideoPresenter(std::make_shared<quorvin::platform::headless::RecordingPresenter>());
    {
        Viewer viewer;
        viewer.connect(url, code, 1920, 1080);
        bool told = false;
        for (;;) {
            quorvin::platform::pumpMainQueue();
            if (!told && viewer.pictured()) {
                told = true;
                std::printf("pictured\n");
                std::fflush(stdout);
            }
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) break;  // the parent closed its end (or wrote): done
        }
    }
    quorvin::platform::installVideoPresenter(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && std::strcmp(argv[1], "--viewer-process") == 0) return viewerProcess(argv[2], argv[3]);
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string server = (fs::path(self).parent_path().parent_path() / "server" / "quorvin-server").string();
    if (!fs::exists(server)) fail("no " + server + " (build quorvin-server first)");
    privateFolders("host");
    loopbackOnly();
    quorvin::platform::installVideoPresenter(std::make_shared<quorvin::platform::headless::RecordingPresenter>());

    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    std::printf("glass-to-glass on loopback, %d cores usable (quorvin-server, HostController, ViewerController)\n",
                cores);
    const double seconds = quick ? 5 : 15;
    struct Shape {
        int w, h;
        uint32_t fps;
    };
    for (const Shape s : {Shape{1920, 1080, 60}, Shape{1280, 720, 30}}) {
        const GlassResult r = measureGlass(server, s.w, s.h, s.fps, seconds);
        std::printf("  %dx%d %u fps: capture-to-present p50 %.1f ms p95 %.1f ms | as logged p50 %.1f ms p95 %.1f ms | "
                    "%zu frames, %.1f fps, %.2f Mbit/s | connect %.0f ms\n",
                    s.w, s.h, s.fps, r.captureP50, r.captureP95, r.loggedP50, r.loggedP95, r.samples, r.fps, r.mbps,
                    r.connectMs);
        std::fflush(stdout);
    }
    std::printf("host CPU per viewer at 1920x1080 30 fps (viewers in child processes)\n");
    const uint64_t frames = quick ? 150 : 300;
    for (int viewers : {1, 2, 4}) {
        const CpuResult r = measureCpu(server, self, viewers, frames);
        std::printf("  %d viewer%s: %.2f ms CPU per frame per viewer, %.1f %% of a core per viewer (%llu frames)\n",
                    viewers, viewers == 1 ? " " : "s", r.cpuMsPerFrame, r.coresPerViewer * 100.0,
                    static_cast<unsigned long long>(r.frames));
        std::fflush(stdout);
    }
    quorvin::platform::installVideoPresenter(nullptr);
    DataChannelManager::overrideIceConfiguration(std::nullopt);
    return 0;
}
