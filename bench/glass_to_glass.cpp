// Whole-session figures on loopback, every piece of a real session in one process apart from the
// signaling server (a real quorvin-server with its relay, as a child process):
//
//   host    the X11 screen source (MIT-SHM grab of the root window and our BGRX to NV12
//           converter) of a private Xvfb this program starts, which shows a moving pattern the
//           program draws into a window of its own there at the asked rate (XCopyArea and
//           XPutImage, on a thread of its own); the HostController's capture engine with x264, FEC
//           and pacing, sending to 127.0.0.1.
//   viewer  a ViewerController: its receive path and FEC reassembly, libavcodec decoding and the
//           program's presenter drawing into a plain X window on a second private Xvfb (Mesa's
//           software OpenGL there: no GPU, no vsync), through the path it chooses for that
//           driver (printed per window: GLX, whose swap puts the picture through MIT-SHM, on a
//           software renderer), beside the quality tier the host's congestion control held
//           each window's stream at.
//
//   glass-to-glass  per presented frame, from that frame's own capture time (VideoFrame
//                   captureNs, stamped by the screen source as it starts the grab) to the return
//                   of the presenter's swap, both on CLOCK_MONOTONIC of this machine. The two
//                   are paired by frame id: the host's sender reports every frame it sent with
//                   its sequence and capture time, the viewer's render stage reports the wire
//                   sequence of every picture it presented; no clock is estimated. Per stage
//                   (capture to encode start, encode, encoded to sent, sent to reassembled,
//                   decode queue, decode, render queue, upload + draw + swap) as far as the
//                   wrappers this program puts around the installed encoder, decoder and
//                   presenter can see them; p50, p95 and p99 of each, and the frame rate presented
//                   beside the asked one. Two sessions: 1920x1080 at 60 fps, 1280x720 at 30 fps.
//   two displays    the host's screen split into two 1920x1080 displays (xrandr --setmonitor),
//                   each showing a moving pattern of its own; the viewer asks for the second one
//                   as the program does ("request-multimonitor") and shows it in an extra-display
//                   window beside the main one (its own decode and render threads, libavcodec
//                   session and EGL context on a second X window). The host captures, encodes
//                   and sends the second display on its own, so each window's frames are paired
//                   by its own display's sequence; both windows' glass-to-glass and stages.
//   connect         ViewerController::connect ("Connect") and the host's approval ("Accept",
//                   given at once) to the first presented picture, the first connection of this
//                   process apart from the later one; both after the program's start-up warm-up
//                   (app/startup_warm_up.h), whose own time is printed.
//   host CPU        user plus system time of this process (the pattern thread's own CPU taken
//                   out) per encoded frame, with 1, 2 and 4 viewers at 1920x1080 60 fps, beside
//                   the frame rate of the slowest and the fastest viewer's encoder; the
//                   viewers run as child processes (this program again, with --viewer-process:
//                   libavcodec decoding, the headless recording presenter) so their work is not
//                   counted. The Xvfb serving the grab is a process of its own, shown apart.
//
// Run from the build folder of a Release build: bench/bench_glass_to_glass [--quick]
// (pinned: taskset -c 4,5 bench/bench_glass_to_glass). Needs server/quorvin-server built, Xvfb
// and Mesa's EGL.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/startup_warm_up.h"
#include "base/clock.h"
#include "capture/capture_engine.h"
#include "bench/host_controller_bench_peer.h"
#include "host/host_controller.h"
#include "media/video_encoder.h"
#include "media/x264_encoder.h"
#include "platform/dispatch.h"
#include "platform/display_inventory.h"
#include "platform/linux/linux_platform.h"
#include "platform/screen_source.h"
#include "platform/video_decoder.h"
#include "platform/video_presenter.h"
#include "signaling/datachannel_manager.h"
#include "signaling/peer_connection.h"
#include "viewer/sub_display_engine.h"
#include "viewer/sub_display_pipeline.h"
#include "viewer/viewer_controller.h"

// Last: Xlib's macros (None, Status, Bool, ...) would break the project's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Every stamp of this program: CLOCK_MONOTONIC in ns, the clock the screen source stamps
// captureNs with.
int64_t nowNs() { return quorvin::platform::clock().steadyNs(); }
double nowMs() { return static_cast<double>(nowNs()) / 1e6; }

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

// CPU seconds (user + system) of another process, from /proc.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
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

// ---- a private Xvfb -------------------------------------------------------------------------

class PrivateXvfb {
public:
    PrivateXvfb(int width, int height) {
        int fds[2];
        if (::pipe(fds) != 0) fail("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
            }
            const std::string fd = std::to_string(fds[1]);
            const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                     "-noreset", "+extension", "RANDR", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string text;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (text.find('\n') == std::string::npos) fail("Xvfb did not start");
        name_ = ":" + text.substr(0, text.find('\n'));
    }
    ~PrivateXvfb() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// Splits the screen of `display` (2 * width by height) into two displays side by side, the
// left one primary, as two monitors would be.
void splitIntoTwoDisplays(const std::string& display, int width, int height) {
    const std::string half = std::to_string(width) + "/508x" + std::to_string(height) + "/286";
    const std::string prefix = "DISPLAY=" + display + " xrandr --setmonitor ";
    if (std::system((prefix + "'*bench-left' " + half + "+0+0 screen >/dev/null 2>&1").c_str()) != 0 ||
        std::system((prefix + "bench-right " + half + "+" + std::to_string(width) + "+0 none >/dev/null 2>&1").c_str()) !=
            0) {
        fail("xrandr --setmonitor failed on " + display + " (is x11-xserver-utils installed?)");
    }
}

// ---- the moving content on the host's display -----------------------------------------------

// A window covering one display (its left edge at `x`) showing a textured background with a
// textured block sweeping across it and a bar running down, one step per frame at the asked rate,
// on a thread of its own; `phase` shifts the texture, so two displays show different pictures.
// Each step is synchronised with the X server, so a grab after it sees it.
class MovingPattern {
public:
    MovingPattern(const std::string& display, int width, int height, uint32_t fps, int x = 0, int phase = 0)
        : width_(width), height_(height), fps_(fps), phase_(phase) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) fail("cannot open the host's display " + display);
        const int screen = DefaultScreen(dpy_);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(dpy_, screen);
        window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), x, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(dpy_, window_);
        gc_ = XCreateGC(dpy_, window_, 0, nullptr);
        background_ = XCreatePixmap(dpy_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                    static_cast<unsigned>(DefaultDepth(dpy_, screen)));
        putTexture(background_, width, height, phase_);
        XCopyArea(dpy_, background_, window_, gc_, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                  0);
        XSync(dpy_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~MovingPattern() {
        stop_ = true;
        thread_.join();
        XFreePixmap(dpy_, background_);
        XFreeGC(dpy_, gc_);
        XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
    // CPU time the drawing thread has used so far.
    double cpuSeconds() const { return static_cast<double>(cpuNs_.load()) / 1e9; }

private:
    // A smooth colour texture with fine detail, so the encoder has real work; `phase` shifts it.
    void putTexture(Drawable target, int w, int h, int phase) {
        XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)),
                                     static_cast<unsigned>(DefaultDepth(dpy_, DefaultScreen(dpy_))), ZPixmap, 0,
                                     static_cast<char*>(std::malloc(static_cast<size_t>(w) * h * 4)),
                                     static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const unsigned r = static_cast<unsigned>((x + phase) * 255 / std::max(1, w)) & 0xff;
                const unsigned g = static_cast<unsigned>((y * 255) / std::max(1, h)) & 0xff;
                const unsigned b = static_cast<unsigned>(((x ^ y) + phase * 3) & 0xff);
                XPutPixel(image, x, y, (r << 16) | (g << 8) | b);
            }
        }
        XPutImage(dpy_, target, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XDestroyImage(image);
    }

    void run() {
        const int bw = width_ / 4, bh = height_ / 4;
        const Pixmap block = XCreatePixmap(dpy_, window_, static_cast<unsigned>(bw), static_cast<unsigned>(bh),
                                           static_cast<unsigned>(DefaultDepth(dpy_, DefaultScreen(dpy_))));
        putTexture(block, bw, bh, 97 + phase_);
        const auto period = std::chrono::nanoseconds(1'000'000'000LL / fps_);
        auto next = Clock::now();
        int step = 0, oldX = 0, oldY = 0, oldBar = 0;
        const int barH = 24;
        while (!stop_.load()) {
            // Erase the block and the bar where they were, then draw them one step on.
            XCopyArea(dpy_, background_, window_, gc_, oldX, oldY, static_cast<unsigned>(bw), static_cast<unsigned>(bh),
                      oldX, oldY);
            XCopyArea(dpy_, background_, window_, gc_, 0, oldBar, static_cast<unsigned>(width_), barH, 0, oldBar);
            const int x = (step * 12) % std::max(1, width_ - bw);
            const int y = height_ / 3 + static_cast<int>(std::sin(step * 0.05) * height_ / 4);
            const int bar = (step * 6) % std::max(1, height_ - barH);
            XCopyArea(dpy_, block, window_, gc_, 0, 0, static_cast<unsigned>(bw), static_cast<unsigned>(bh), x, y);
            XSetForeground(dpy_, gc_, 0xf0f0f0u - static_cast<unsigned>((step * 0x030303) & 0x7f7f7f));
            XFillRectangle(dpy_, window_, gc_, 0, bar, static_cast<unsigned>(width_), barH);
            XSync(dpy_, False);
            oldX = x;
            oldY = y;
            oldBar = bar;
            ++step;
            timespec cpu{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            cpuNs_ = static_cast<int64_t>(cpu.tv_sec) * 1'000'000'000LL + cpu.tv_nsec;
            next += period;
            const auto now = Clock::now();
            if (next < now - period) next = now;  // fell far behind: do not catch up in a burst
            std::this_thread::sleep_until(next);
        }
        XFreePixmap(dpy_, block);
    }

    Display* dpy_ = nullptr;
    Window window_ = 0;
    GC gc_ = nullptr;
    Pixmap background_ = 0;
    const int width_, height_;
    const uint32_t fps_;
    const int phase_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> cpuNs_{0};
    std::thread thread_;
};

// ---- what the wrappers and hooks note, per frame ---------------------------------------------

// Stamps of the frames of the current session, from the host's screen, encoder and sender and
// the viewer's reassembly, decoder and presenter. Thread-safe; every member is reached through
// the process-wide instance below, as the encoder and decoder factories are process-wide too.
struct Stamps {
    struct Encode {
        int64_t startNs = 0, endNs = 0;
    };
    struct Sent {
        bool used = false;
        int64_t captureNs = 0, sentNs = 0;
        bool keyframe = false;
        uint32_t bytes = 0;
    };
    struct Decode {
        int64_t startNs = 0, endNs = 0;
    };

    // One display's frames: sequence -> what the sender reported, and the steady ns the
    // viewer's FEC decoder completed it.
    struct Road {
        std::array<Sent, 65536> sent{};
        std::array<int64_t, 65536> reassembled{};
        std::atomic<uint64_t> framesSent{0};
    };

    std::mutex mutex;
    // The screen's frame buffers: pixels -> capture time of the picture they hold now.
    std::unordered_map<const uint8_t*, int64_t> captureOfPixels;
    // Capture time -> encode, bounded (oldest out first).
    std::unordered_map<int64_t, Encode> encodes;
    std::deque<int64_t> encodeOrder;
    // The main display's frames, then the extra display's (each sender numbers its own).
    std::array<Road, 2> roads;
    // Decoded picture -> decode, bounded.
    std::unordered_map<const void*, Decode> decodes;
    std::deque<const void*> decodeOrder;

    std::atomic<uint64_t> framesCaptured{0};  // fresh pictures the screen delivered
    std::atomic<uint64_t> framesEncoded{0};   // non-empty encoder outputs, every target
    // Each encoder's own count of non-empty outputs (one encoder per viewer target), under mutex.
    std::vector<std::shared_ptr<std::atomic<uint64_t>>> encoderCounts;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        captureOfPixels.clear();
        encodes.clear();
        encodeOrder.clear();
        for (auto& road : roads) {
            road.sent.fill({});
            road.reassembled.fill(0);
        }
        decodes.clear();
        decodeOrder.clear();
    }
};

Stamps& stamps() {
    static Stamps* s = new Stamps;  // reached from library threads until the process ends
    return *s;
}

// ---- the host's screen: the X11 source, each fresh picture's pixels noted with its capture time

class StampedScreen final : public quorvin::platform::ScreenSource {
public:
    StampedScreen(std::shared_ptr<quorvin::platform::ScreenSource> inner, uint32_t fps)
        : inner_(std::move(inner)), fps_(fps) {}

    std::unique_ptr<quorvin::platform::ScreenStream> start(const quorvin::platform::ScreenStreamRequest& request,
                                                           std::string* error) override {
        auto wrapped = request;
        wrapped.fps = std::min(request.fps ? request.fps : fps_, fps_);
        auto handler = request.onFrame;
        wrapped.onFrame = [handler](quorvin::platform::FramePtr frame, bool idle) {
            if (frame && !idle) {
                auto& s = stamps();
                {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    s.captureOfPixels[frame->y()] = frame->captureNs;
                }
                ++s.framesCaptured;
            }
            handler(std::move(frame), idle);
        };
        auto stream = inner_->start(wrapped, error);
        if (!stream) return nullptr;
        return std::make_unique<Stream>(std::move(stream), fps_);
    }
    const char* sourceName() const override { return inner_->sourceName(); }

private:
    struct Stream final : quorvin::platform::ScreenStream {
        Stream(std::unique_ptr<quorvin::platform::ScreenStream> s, uint32_t cap) : inner(std::move(s)), cap(cap) {}
        void setFrameRate(uint32_t fps) override { inner->setFrameRate(std::min(fps ? fps : cap, cap)); }
        bool startFallback(const char* reason) override { return inner->startFallback(reason); }
        std::string describe() const override { return inner->describe(); }
        std::unique_ptr<quorvin::platform::ScreenStream> inner;
        uint32_t cap;
    };
    std::shared_ptr<quorvin::platform::ScreenSource> inner_;
    const uint32_t fps_;
};

// ---- x264, each encode timed and tied to the capture time of its picture -----------------------

class TimedEncoder final : public quorvin::media::VideoEncoder {
public:
    TimedEncoder() : inner_(quorvin::media::makeX264Encoder()) {
        auto& s = stamps();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.encoderCounts.push_back(count_);
    }
    const char* name() const override { return inner_->name(); }
    quorvin::media::VideoEncoderOpenResult open(const quorvin::media::VideoEncoderConfig& c) override {
        return inner_->open(c);
    }
    quorvin::media::EncodedUnit encode(const quorvin::media::Nv12Input& picture) override {
        const int64_t start = nowNs();
        const quorvin::media::EncodedUnit unit = inner_->encode(picture);
        const int64_t end = nowNs();
        if (unit.empty()) return unit;
        auto& s = stamps();
        ++s.framesEncoded;
        ++*count_;
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto it = s.captureOfPixels.find(picture.y);
        if (it != s.captureOfPixels.end() && !s.encodes.count(it->second)) {
            s.encodes[it->second] = {start, end};
            s.encodeOrder.push_back(it->second);
            if (s.encodeOrder.size() > 1024) {
                s.encodes.erase(s.encodeOrder.front());
                s.encodeOrder.pop_front();
            }
        }
        return unit;
    }
    int reconfigure(const quorvin::media::VideoRateChange& change) override { return inner_->reconfigure(change); }
    quorvin::media::VideoEncoderSettings settings() const override { return inner_->settings(); }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<quorvin::media::VideoEncoder> inner_;
    std::shared_ptr<std::atomic<uint64_t>> count_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// ---- libavcodec, each decode timed by the picture it made ---------------------------------------

class TimedDecoder final : public quorvin::platform::VideoDecoder {
public:
    explicit TimedDecoder(std::shared_ptr<quorvin::platform::VideoDecoder> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<quorvin::platform::VideoDecoderSession> open(int width, int height, const uint8_t* sps,
                                                                 size_t spsSize, const uint8_t* pps, size_t ppsSize,
                                                                 std::string* error) override {
        auto session = inner_->open(width, height, sps, spsSize, pps, ppsSize, error);
        if (!session) return nullptr;
        return std::make_unique<Session>(std::move(session));
    }
    const char* decoderName() const override { return inner_->decoderName(); }

private:
    struct Session final : quorvin::platform::VideoDecoderSession {
        explicit Session(std::unique_ptr<quorvin::platform::VideoDecoderSession> s) : inner(std::move(s)) {}
        quorvin::platform::DecodeResult decode(const uint8_t* data, size_t size) override {
            const int64_t start = nowNs();
            auto result = inner->decode(data, size);
            const int64_t end = nowNs();
            if (result.picture) {
                auto& s = stamps();
                std::lock_guard<std::mutex> lock(s.mutex);
                const void* key = result.picture.get();
                if (!s.decodes.count(key)) s.decodeOrder.push_back(key);
                s.decodes[key] = {start, end};
                if (s.decodeOrder.size() > 256) {
                    s.decodes.erase(s.decodeOrder.front());
                    s.decodeOrder.pop_front();
                }
            }
            return result;
        }
        std::unique_ptr<quorvin::platform::VideoDecoderSession> inner;
    };
    std::shared_ptr<quorvin::platform::VideoDecoder> inner_;
};

// ---- the EGL presenter, each presentation timed on the render thread --------------------------

struct PresentRecord {
    const void* picture = nullptr;
    const char* path = "";  // how the presenting surface reaches the screen
    int64_t startNs = 0, endNs = 0;
    int64_t drawableWaitNs = 0, swapNs = 0;  // the presenter's own figures of that call
};
// The render thread's latest presentation; its presented hook follows on the same thread.
thread_local PresentRecord lastPresent;

class TimedPresenter final : public quorvin::platform::VideoPresenter {
public:
    explicit TimedPresenter(std::shared_ptr<quorvin::platform::VideoPresenter> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<quorvin::platform::PresentationSurface> open(void* surface, void* device,
                                                                 std::string* error) override {
        auto s = inner_->open(surface, device, error);
        if (!s) return nullptr;
        return std::make_unique<Surface>(std::move(s));
    }
    const char* presenterName() const override { return inner_->presenterName(); }

private:
    struct Surface final : quorvin::platform::PresentationSurface {
        explicit Surface(std::unique_ptr<quorvin::platform::PresentationSurface> s) : inner(std::move(s)) {}
        quorvin::platform::PresentResult present(const quorvin::platform::I420Picture& picture,
                                                 quorvin::platform::ViewSize view,
                                                 const quorvin::platform::OverlayCursorPosition* cursor) override {
            const int64_t start = nowNs();
            auto result = inner->present(picture, view, cursor);
            lastPresent = {&picture, inner->presentPath(), start, nowNs(), result.drawableWaitNs,
                           result.commitUs * 1000};
            return result;
        }
        quorvin::platform::PresentResult presentInto(const quorvin::platform::I420Picture& picture,
                                                     quorvin::platform::ViewSize view,
                                                     const quorvin::platform::RectF& dest) override {
            const int64_t start = nowNs();
            auto result = inner->presentInto(picture, view, dest);
            lastPresent = {&picture, inner->presentPath(), start, nowNs(), result.drawableWaitNs,
                           result.commitUs * 1000};
            return result;
        }
        quorvin::platform::ViewSize surfaceSize() const override { return inner->surfaceSize(); }
        void setOverlayCursorImage(const quorvin::platform::OverlayCursorImage& image) override {
            inner->setOverlayCursorImage(image);
        }
        bool presentPausePicture(const std::string& text, quorvin::platform::ViewSize view) override {
            return inner->presentPausePicture(text, view);
        }
        void setKeepLastPicture(bool keep) override { inner->setKeepLastPicture(keep); }
        bool lastPicture(std::vector<uint8_t>* rgba, int* width, int* height) const override {
            return inner->lastPicture(rgba, width, height);
        }
        const char* presentPath() const override { return inner->presentPath(); }
        std::unique_ptr<quorvin::platform::PresentationSurface> inner;
    };
    std::shared_ptr<quorvin::platform::VideoPresenter> inner_;
};

// ---- the host -------------------------------------------------------------------------------

class Host {
public:
    Host(const std::string& url, const std::string& display, uint32_t fps) {
        quorvin::platform::installDisplayInventory(quorvin::platform::linux_backend::makeDisplayInventory(display));
        quorvin::platform::installScreenSource(
            std::make_shared<StampedScreen>(quorvin::platform::linux_backend::makeScreenSource(display), fps));
        HostControllerBenchPeer::capture(*host_).stun.host.clear();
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
        host_->onViewerConnected = [this](const std::string& sessionId) {
            std::lock_guard<std::mutex> lock(mutex_);
            sessions_.push_back(sessionId);
        };
        host_->init(url, "bench-host-" + std::to_string(::getpid()), "", 0);
        if (!pumpUntil([this] { return !code().empty(); }, 30)) fail("the host got no code");
    }
    ~Host() {
        for (auto& link : links_) link->sender.setSentFrameObserver(nullptr);
        links_.clear();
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
    // Approves every request that came in since the last call (the user clicking Accept at once)
    // and ties the sender of every streaming session to the stamps; the steady ms of the latest
    // approval, 0 when none.
    double approvePending() {
        std::vector<std::string> ids, sessions;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ids.swap(requests_);
            sessions = sessions_;
        }
        for (const auto& rid : ids) {
            approvedMs_ = nowMs();
            host_->approveConnection(rid, quorvin::SessionPermissions{});
        }
        for (const auto& id : sessions) {
            if (observed_.count(id)) continue;
            const auto session = host_->getSession(id);
            if (!session || !session->streaming || session->captureId < 0) continue;
            if (!observe(session->captureId, id, 0)) continue;
            observed_[id] = true;
        }
        // The first extra display's target of each session, once multi-monitor sharing made it.
        for (const auto& id : sessions) {
            int captureId = -1;
            HostControllerBenchPeer::sessions(*host_).withSession(id, [&](ViewerSession& session) {
                for (const auto& secondary : session.secondaryCaptures)
                    if (secondary.logicalId == 1) captureId = secondary.captureId;
            });
            const std::string key = id + "#" + std::to_string(captureId);
            if (captureId < 0 || observedExtra_.count(key)) continue;
            if (observe(captureId, id, 1)) observedExtra_[key] = true;
        }
        return approvedMs_;
    }
    size_t observedExtraSenders() const { return observedExtra_.size(); }
    // What the host's congestion control holds road `road`'s stream at now: the session's
    // quality tier and the frame rate that display's sender paces for; empty before its sender
    // is found.
    std::string tierOf(size_t road) {
        const auto it = roads_.find(road);
        if (it == roads_.end()) return {};
        std::string name;
        int index = -1;
        HostControllerBenchPeer::sessions(*host_).withSession(it->second.sessionId, [&](ViewerSession& session) {
            index = session.congestion.currentTierIndex();
            name = session.congestion.currentTierName();
        });
        if (index < 0) return {};
        char text[160];
        std::snprintf(text, sizeof text, "%s (tier %d), sender at %u fps", name.c_str(), index,
                      it->second.link->sendState.fps.load());
        return text;
    }
    size_t observedSenders() const { return links_.size(); }
    // Whether the bandwidth probe holds a sender's frames back now.
    bool probing() const {
        for (const auto& link : links_)
            if (link->sendState.probeActive.load()) return true;
        return false;
    }

private:
    std::unique_ptr<HostController> host_ = std::make_unique<HostController>();
    std::mutex mutex_;
    std::string code_;
    std::vector<std::string> requests_;
    std::vector<std::string> sessions_;
    // Ties the sender of the session's target on that capture to the display's road of stamps.
    bool observe(int captureId, const std::string& sessionId, size_t road) {
        auto link = CaptureGetUdpTarget(captureId, sessionId);
        if (!link) return false;
        link->sender.setSentFrameObserver([road](const quorvin::SentFrameNote& note) {
            auto& r = stamps().roads[road];
            ++r.framesSent;
            std::lock_guard<std::mutex> lock(stamps().mutex);
            r.sent[note.frameSeq] = {true, note.captureNs, nowNs(), note.isKeyframe, note.bytes};
        });
        roads_[road] = {sessionId, link};
        links_.push_back(std::move(link));
        return true;
    }
    struct Road {
        std::string sessionId;
        quorvin::CaptureTargetHandle link;
    };
    std::unordered_map<size_t, Road> roads_;  // the latest session's sender of each road

    std::unordered_map<std::string, bool> observed_, observedExtra_;
    std::vector<quorvin::CaptureTargetHandle> links_;
    double approvedMs_ = 0;
};

// ---- a viewer -------------------------------------------------------------------------------

class Viewer {
public:
    // `surface`/`device`: the X window and display connection to present into (null: none).
    Viewer(void* surface, void* device) {
        ViewerController::Callbacks cb;
        cb.onVideoStart = [this](int, int) {
            if (firstPictureMs_.load() == 0) firstPictureMs_ = nowMs();
        };
        viewer_->setCallbacks(std::move(cb));
        viewer_->setRenderSurface(surface, device);
        // As the program's connection window does: the host hears the main window's presentation
        // pressure and that of every extra window registered in the report.
        quorvin::viewer::installPresentationReport(*viewer_, report_);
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
    double connectMs() const { return connectMs_; }
    double firstPictureMs() const { return firstPictureMs_.load(); }
    ViewerController& controller() { return *viewer_; }
    quorvin::viewer::DisplayPresentationReport& presentationReport() { return *report_; }

private:
    std::unique_ptr<ViewerController> viewer_ = std::make_unique<ViewerController>();
    const std::shared_ptr<quorvin::viewer::DisplayPresentationReport> report_ =
        std::make_shared<quorvin::viewer::DisplayPresentationReport>();
    double connectMs_ = 0;
    std::atomic<double> firstPictureMs_{0};
};

// The viewer's window: a plain X window of the session's size on the viewer's own display, its
// left edge at `x`.
class ViewerWindow {
public:
    ViewerWindow(const std::string& display, int width, int height, int x = 0) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) fail("cannot open the viewer's display " + display);
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, 0, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, 0, 0);
        XMapWindow(dpy_, window_);
        XSync(dpy_, False);
    }
    // The connection stays open: the EGL display made on it lives until the process ends.
    ~ViewerWindow() {
        XDestroyWindow(dpy_, window_);
        XSync(dpy_, False);
    }
    void* surface() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(window_)); }
    void* device() const { return dpy_; }

private:
    Display* dpy_ = nullptr;
    Window window_ = 0;
};

// ---- the measurements ----------------------------------------------------------------------

// One presented frame, its stages in ms (NaN where a stamp is missing).
struct FrameSample {
    bool keyframe = false;
    double total = NAN;
    double toEncode = NAN, encode = NAN, toSent = NAN, network = NAN, decodeQueue = NAN, decode = NAN,
           renderQueue = NAN, present = NAN, drawableWait = NAN, swap = NAN;
};

// One window's presented frames.
struct WindowFigures {
    std::vector<FrameSample> frames;
    size_t unpaired = 0;  // presented frames whose capture time the sender never reported
    uint64_t presented = 0;
    std::string path;                    // the presenting surface's way to the screen
    std::map<std::string, double> tierMs;  // the stream's tier, ms of the window in each
};

struct GlassResult {
    double connectToPictureMs = NAN, acceptToPictureMs = NAN;
    double laterConnectToPictureMs = NAN, laterAcceptToPictureMs = NAN;  // a second connection
    WindowFigures main;
    std::vector<double> logged;
    double seconds = 0;
    double probeMs = 0;  // how long the bandwidth probe held the sender back in the window
    uint64_t captured = 0, encoded = 0, sent = 0;
    // The extra-display window beside the main one, when the host has two displays.
    bool extra = false;
    WindowFigures extraWindow;
    uint64_t extraSent = 0;
    int32_t extraDecoded = 0, extraRenderDrops = 0;
    double requestToExtraPictureMs = NAN;  // "request-multimonitor" to the window's first picture
};

double ms(int64_t fromNs, int64_t toNs) {
    if (fromNs <= 0 || toNs <= 0) return NAN;
    return static_cast<double>(toNs - fromNs) / 1e6;
}

// The stages of frame `seq` of a display's road, presented at `presentedNs` as `shown` (the
// presenting thread's latest presentation); false when the sender's slot does not hold this
// frame (never reported, or one 65536 frames older). Under the stamps' mutex.
bool sampleOf(const Stamps::Road& road, uint16_t seq, int64_t presentedNs, const PresentRecord& shown,
              FrameSample* f) {
    auto& s = stamps();
    const Stamps::Sent sent = road.sent[seq];
    if (!sent.used || sent.captureNs <= 0 || presentedNs - sent.sentNs >= 10'000'000'000LL) return false;
    f->keyframe = sent.keyframe;
    f->total = ms(sent.captureNs, presentedNs);
    const auto enc = s.encodes.find(sent.captureNs);
    if (enc != s.encodes.end()) {
        f->toEncode = ms(sent.captureNs, enc->second.startNs);
        f->encode = ms(enc->second.startNs, enc->second.endNs);
        f->toSent = ms(enc->second.endNs, sent.sentNs);
    }
    const int64_t done = road.reassembled[seq];
    if (done >= sent.sentNs - 1'000'000'000LL) f->network = ms(sent.sentNs, done);
    const auto dec = s.decodes.find(shown.picture);
    if (dec != s.decodes.end()) {
        if (std::isfinite(f->network)) f->decodeQueue = ms(done, dec->second.startNs);
        f->decode = ms(dec->second.startNs, dec->second.endNs);
        f->renderQueue = ms(dec->second.endNs, shown.startNs);
    }
    f->present = ms(shown.startNs, shown.endNs);
    if (std::isfinite(f->present)) {
        f->drawableWait = static_cast<double>(shown.drawableWaitNs) / 1e6;
        f->swap = static_cast<double>(shown.swapNs) / 1e6;
    }
    return true;
}

// The measured stretch: the host approves whoever asks, and the time the probe held the sender
// and each window's tier are added up as they pass (the tiers under `mutex`, as the samples).
void watchWindow(Host& host, double seconds, bool twoDisplays, std::mutex& mutex, GlassResult& r) {
    double lastMs = nowMs();
    pumpUntil(
        [&] {
            host.approvePending();
            const double now = nowMs();
            if (host.probing()) r.probeMs += now - lastMs;
            const std::string mainTier = host.tierOf(0);
            const std::string extraTier = twoDisplays ? host.tierOf(1) : std::string();
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!mainTier.empty()) r.main.tierMs[mainTier] += now - lastMs;
                if (!extraTier.empty()) r.extraWindow.tierMs[extraTier] += now - lastMs;
            }
            lastMs = now;
            return false;
        },
        seconds);
}

// `twoDisplays`: the host's screen is 2 * width by height, split into two displays, and the
// viewer shows the second in an extra-display window of its own, as the program does.
GlassResult measureGlass(const std::string& serverBinary, const std::string& hostDisplay,
                         const std::string& viewerDisplay, int width, int height, uint32_t fps, double seconds,
                         bool twoDisplays = false) {
    namespace qv = quorvin::viewer;
    stamps().reset();
    // Before the viewer, so they outlive its threads.
    std::mutex mutex;
    GlassResult r;
    std::atomic<bool> collecting{false};
    Server server(serverBinary);
    MovingPattern pattern(hostDisplay, width, height, fps);
    std::unique_ptr<MovingPattern> secondPattern;
    if (twoDisplays) secondPattern = std::make_unique<MovingPattern>(hostDisplay, width, height, fps, width, 160);
    Host host(server.url(), hostDisplay, fps);
    ViewerWindow window(viewerDisplay, width, height);
    // Presented on the window's render thread: paired with its display's road of stamps.
    auto record = [&](WindowFigures& into, size_t road, uint16_t seq, int64_t presentedNs) {
        const PresentRecord shown = lastPresent;
        FrameSample f;
        bool paired = false;
        {
            std::lock_guard<std::mutex> lock(stamps().mutex);
            paired = sampleOf(stamps().roads[road], seq, presentedNs, shown, &f);
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++into.presented;
        if (into.path.empty() && shown.path) into.path = shown.path;
        if (paired) {
            into.frames.push_back(f);
        } else {
            ++into.unpaired;
        }
    };
    auto viewer = std::make_unique<Viewer>(window.surface(), window.device());
    // The connection's routes from the host's display index to the window that shows it.
    const auto routes = std::make_shared<qv::SubDisplayRoutes>();
    std::atomic<bool> announced{false};
    viewer->controller().updateCallbacks([routes, &announced](ViewerController::Callbacks& c) {
        c.onSubDisplays = [&announced](const std::vector<ViewerController::SubDisplayInfo>& displays) {
            for (const auto& d : displays)
                if (d.displayIndex == 1) announced = true;
        };
        c.onSubDisplayFrame = [routes](int displayIndex, const uint8_t* data, unsigned length, bool keyframe, int w,
                                       int h, uint16_t seq, double hostTimeMs) {
            if (displayIndex == 1) {
                std::lock_guard<std::mutex> lock(stamps().mutex);
                stamps().roads[1].reassembled[seq] = nowNs();
            }
            routes->route(displayIndex, data, length, keyframe, w, h, seq, hostTimeMs);
        };
        c.onDisplayFeedState = [routes](int displayIndex, const std::string& state, const std::string& reason) {
            routes->routeFeedState(displayIndex, state, reason);
        };
    });
    // The extra display's window, wired to the engine as the program's extra windows are: its
    // feed, presentation state (gate, pressure, watchdog, in the connection's report) and
    // pipeline (own decode and render threads, libavcodec session, EGL context).
    std::unique_ptr<ViewerWindow> extraWin;
    std::shared_ptr<qv::SubDisplayFeed> extraFeed;
    std::shared_ptr<qv::SubDisplayPresentation> extraPresentation;
    std::unique_ptr<qv::SubDisplayPipeline> extraPipeline;
    std::atomic<uint64_t> extraPictures{0};
    if (twoDisplays) {
        r.extra = true;
        ViewerController& engine = viewer->controller();
        extraWin = std::make_unique<ViewerWindow>(viewerDisplay, width, height, width);
        extraFeed = std::make_shared<qv::SubDisplayFeed>(1, qv::engineFeedHooks(engine));
        extraFeed->start();
        extraPresentation =
            std::make_shared<qv::SubDisplayPresentation>(1, qv::feedSources(extraFeed), qv::engineWatchdogActions(engine));
        extraPresentation->pipelineStarted();
        viewer->presentationReport().registerWindow(extraPresentation);
        qv::SubDisplayHooks hooks;
        hooks.framePresented = [&](uint16_t seq, int64_t presentedNs) {
            ++extraPictures;
            if (collecting.load()) record(r.extraWindow, 1, seq, presentedNs);
        };
        qv::attachPresentation(hooks, extraPresentation);
        qv::attachEngineNotes(hooks, engine);
        extraPipeline =
            std::make_unique<qv::SubDisplayPipeline>(extraFeed, extraWin->surface(), extraWin->device(), std::move(hooks));
        extraPipeline->shareFiguresWith(*extraPresentation);
        extraPipeline->setViewSize(width, height);
        extraPipeline->start();
        routes->registerFeed(1, extraFeed);
    }
    viewer->controller().updateStageHooks([&](ViewerController::StageHooks& hooks) {
        hooks.primaryFrameObserver = [](const quorvin::FinalizedFrame& frame) {
            const int64_t now = nowNs();
            std::lock_guard<std::mutex> lock(stamps().mutex);
            stamps().roads[0].reassembled[frame.frameSeq] = now;
        };
        hooks.framePresented = [&](uint16_t seq, int64_t presentedNs) {
            if (collecting.load()) record(r.main, 0, seq, presentedNs);
        };
    });
    viewer->controller().glassToGlassMeter().setSampleObserver([&](const quorvin::viewer::GlassToGlassMeter::Sample& s) {
        if (!collecting.load()) return;
        std::lock_guard<std::mutex> lock(mutex);
        r.logged.push_back(s.glassMs);
    });
    // Connects the current viewer and approves it, failing with `failure` when no picture comes;
    // answers when the host approved (0: not seen).
    auto connectUntilPicture = [&](const char* failure) {
        viewer->connect(server.url(), host.code(), width, height);
        double approved = 0;
        if (!pumpUntil(
                [&] {
                    approved = host.approvePending();
                    return viewer->pictured();
                },
                60)) {
            fail(failure);
        }
        return approved;
    };
    double approvedMs = connectUntilPicture("no picture within 60 s");
    r.connectToPictureMs = viewer->firstPictureMs() - viewer->connectMs();
    r.acceptToPictureMs = approvedMs > 0 ? viewer->firstPictureMs() - approvedMs : NAN;
    if (twoDisplays) {
        // The viewer asks for the host's other displays, as its Displays menu does.
        const double requested = nowMs();
        viewer->controller().commands().sendDataChannelMessage({{"type", "request-multimonitor"}});
        if (!pumpUntil(
                [&] {
                    host.approvePending();
                    return announced.load() && extraPictures.load() > 0 && host.observedExtraSenders() > 0;
                },
                60)) {
            fail(std::string("the second display's window got no picture within 60 s (announced: ") +
                 (announced.load() ? "yes" : "no") + ", its sender found: " +
                 (host.observedExtraSenders() ? "yes" : "no") + ")");
        }
        r.requestToExtraPictureMs = nowMs() - requested;
    }
    // Two seconds for the streams to settle (the first keyframe, the controller's start), then
    // the measured stretch.
    pumpUntil(
        [&] {
            host.approvePending();
            return false;
        },
        2);
    if (host.observedSenders() == 0) fail("the host's sender of the session was not found");
    auto& roads = stamps().roads;
    const uint64_t captured0 = stamps().framesCaptured, encoded0 = stamps().framesEncoded;
    const uint64_t sent0 = roads[0].framesSent, extraSent0 = roads[1].framesSent;
    const double start = nowMs();
    collecting = true;
    watchWindow(host, seconds, twoDisplays, mutex, r);
    collecting = false;
    r.seconds = (nowMs() - start) / 1000.0;
    r.captured = stamps().framesCaptured - captured0;
    r.encoded = stamps().framesEncoded - encoded0;
    r.sent = roads[0].framesSent - sent0;
    r.extraSent = roads[1].framesSent - extraSent0;
    viewer->controller().glassToGlassMeter().setSampleObserver(nullptr);
    viewer->controller().updateStageHooks([](ViewerController::StageHooks& hooks) {
        hooks.primaryFrameObserver = nullptr;
        hooks.framePresented = nullptr;
    });
    if (extraPipeline) {
        // As the program closes its extra windows: the routes and the report forget the window
        // first, then its feed and pipeline stop.
        routes->unregisterAll();
        viewer->presentationReport().unregisterAll();
        extraFeed->stop();
        extraPipeline->stop();
        r.extraDecoded = extraPipeline->decodedFrames();
        r.extraRenderDrops = extraPipeline->stats().renderFrameDrops.load();
        extraPipeline.reset();
        extraWin.reset();
    }
    GlassResult out;
    {
        std::lock_guard<std::mutex> lock(mutex);
        out = r;
    }
    // A later connection of this process to the same host: the first viewer gone (the host
    // ends its session), a new one presenting into the same window.
    viewer.reset();
    viewer = std::make_unique<Viewer>(window.surface(), window.device());
    approvedMs = connectUntilPicture("no picture for the second connection within 60 s");
    out.laterConnectToPictureMs = viewer->firstPictureMs() - viewer->connectMs();
    out.laterAcceptToPictureMs = viewer->firstPictureMs() - approvedMs;
    return out;
}

// `signedFigure`: a stage between stamps of two threads that may come in either order keeps its
// sign; the others are clamped at 0 (a clock read a few ns apart).
void printStage(const char* name, const std::vector<FrameSample>& frames, double FrameSample::*member,
                bool signedFigure = false) {
    std::vector<double> v;
    for (const auto& f : frames)
        if (std::isfinite(f.*member)) v.push_back(signedFigure ? f.*member : std::max(0.0, f.*member));
    if (v.empty()) {
        std::printf("    %-44s (no stamps)\n", name);
        return;
    }
    std::printf("    %-44s p50 %6.1f  p95 %6.1f  p99 %6.1f ms  (%zu frames)\n", name, percentile(v, 0.5),
                percentile(v, 0.95), percentile(v, 0.99), v.size());
}

std::string belowAsked(double presentedFps, uint32_t fps) {
    return presentedFps < 0.95 * fps ? " (below the asked " + std::to_string(fps) + " fps)" : "";
}

// One window's stages and where its slowest frame spent its time.
void printWindow(const WindowFigures& w) {
    double tierTotal = 0;
    for (const auto& [tier, spent] : w.tierMs) tierTotal += spent;
    std::printf("    presented through %s; the host held its stream at", w.path.empty() ? "(nothing)" : w.path.c_str());
    if (w.tierMs.empty()) std::printf(" (no tier seen)");
    for (const auto& [tier, spent] : w.tierMs)
        std::printf(" %s for %.0f %% of the window;", tier.c_str(), tierTotal > 0 ? 100.0 * spent / tierTotal : 0.0);
    std::printf("\n");
    printStage("capture to swap return (glass-to-glass)", w.frames, &FrameSample::total);
    printStage("capture to encode start", w.frames, &FrameSample::toEncode);
    printStage("encode (x264)", w.frames, &FrameSample::encode);
    printStage("encoded to sent (queue, FEC, pacing, send)", w.frames, &FrameSample::toSent);
    printStage("sent to reassembled (loopback, FEC decoder)", w.frames, &FrameSample::network, true);
    printStage("reassembled to decode start (decode queue)", w.frames, &FrameSample::decodeQueue);
    printStage("decode (libavcodec)", w.frames, &FrameSample::decode);
    printStage("decoded to present start (render queue)", w.frames, &FrameSample::renderQueue);
    printStage("upload + draw + swap (presenter)", w.frames, &FrameSample::present);
    printStage("  of which the wait for a free frame", w.frames, &FrameSample::drawableWait);
    printStage("  of which the swap call", w.frames, &FrameSample::swap);
    const auto slowest = std::max_element(w.frames.begin(), w.frames.end(),
                                          [](const FrameSample& a, const FrameSample& b) { return a.total < b.total; });
    if (slowest != w.frames.end()) {
        const std::pair<const char*, double> stages[] = {
            {"capture to encode start", slowest->toEncode}, {"encode", slowest->encode},
            {"encoded to sent", slowest->toSent},           {"sent to reassembled", slowest->network},
            {"decode queue", slowest->decodeQueue},         {"decode", slowest->decode},
            {"render queue", slowest->renderQueue},         {"upload + draw + swap", slowest->present}};
        const auto longest = std::max_element(std::begin(stages), std::end(stages), [](const auto& a, const auto& b) {
            return !(std::isfinite(a.second) && a.second >= (std::isfinite(b.second) ? b.second : -1e9));
        });
        std::printf("    slowest frame (%s) %.1f ms, of which %s %.1f ms\n", slowest->keyframe ? "keyframe" : "P frame",
                    slowest->total, longest->first, longest->second);
    }
    if (w.unpaired) {
        std::printf("    %zu presented frame%s had no capture time from the sender\n", w.unpaired,
                    w.unpaired == 1 ? "" : "s");
    }
}

void printGlass(int width, int height, uint32_t fps, const GlassResult& r, bool first) {
    const double presentedFps = static_cast<double>(r.main.presented) / r.seconds;
    std::printf("  %dx%d, asked %u fps: %spresented %.1f fps%s; grabbed %.1f, encoded %.1f, sent %.1f fps over %.1f s\n",
                width, height, fps, r.extra ? "main window " : "", presentedFps, belowAsked(presentedFps, fps).c_str(),
                static_cast<double>(r.captured) / r.seconds, static_cast<double>(r.encoded) / r.seconds,
                static_cast<double>(r.sent) / r.seconds, r.seconds);
    if (r.extra) std::printf("    (grabbed and encoded count both displays)\n");
    printWindow(r.main);
    std::printf("    the bandwidth probe held the main sender for %.0f ms of the window\n", r.probeMs);
    if (!r.logged.empty()) {
        std::printf("    as the viewer logs it (encoder return, mapped by wall stamps): p50 %.1f p95 %.1f ms\n",
                    percentile(r.logged, 0.5), percentile(r.logged, 0.95));
    }
    std::printf("    %s connection: Connect to first picture %.0f ms, Accept to first picture %.0f ms; a later one to "
                "the same host: %.0f ms, %.0f ms\n",
                first ? "the process's first" : "a later", r.connectToPictureMs, r.acceptToPictureMs,
                r.laterConnectToPictureMs, r.laterAcceptToPictureMs);
    if (r.extra) {
        const double extraFps = static_cast<double>(r.extraWindow.presented) / r.seconds;
        std::printf("  the second display's extra window: presented %.1f fps%s; its sender sent %.1f fps; decoded %d, "
                    "never shown %d; \"request-multimonitor\" to its first picture %.0f ms\n",
                    extraFps, belowAsked(extraFps, fps).c_str(), static_cast<double>(r.extraSent) / r.seconds,
                    r.extraDecoded, r.extraRenderDrops, r.requestToExtraPictureMs);
        printWindow(r.extraWindow);
    }
    std::fflush(stdout);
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
    uint64_t encoded = 0;
    double seconds = 0;
    double cpuMsPerEncodedFrame = 0;
    double coresPerViewer = 0;
    double xvfbCores = 0;
    double grabbedFps = 0;
    // Frames encoded per second by the slowest and the fastest viewer's encoder.
    double slowestViewerFps = 0, fastestViewerFps = 0;
};

// Each encoder's count now, by encoder.
std::unordered_map<const void*, uint64_t> encoderCountsNow() {
    auto& s = stamps();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::unordered_map<const void*, uint64_t> out;
    for (const auto& c : s.encoderCounts) out[c.get()] = c->load();
    return out;
}

CpuResult measureCpu(const std::string& serverBinary, const std::string& self, const std::string& hostDisplay,
                     pid_t xvfb, int viewers, uint64_t frames, uint32_t fps) {
    stamps().reset();
    Server server(serverBinary);
    MovingPattern pattern(hostDisplay, 1920, 1080, fps);
    Host host(server.url(), hostDisplay, fps);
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
    const uint64_t startEncoded = stamps().framesEncoded, startCaptured = stamps().framesCaptured;
    const auto startPerEncoder = encoderCountsNow();
    const double startCpu = selfCpuSeconds() - pattern.cpuSeconds();
    const double startXvfb = processCpuSeconds(xvfb);
    const double startWall = nowMs();
    const uint64_t want = frames * static_cast<uint64_t>(viewers);
    pumpUntil([&] { return stamps().framesEncoded >= startEncoded + want; }, 120);
    const double cpu = selfCpuSeconds() - pattern.cpuSeconds() - startCpu;
    const double wallS = (nowMs() - startWall) / 1000.0;
    CpuResult r;
    r.viewers = viewers;
    r.encoded = stamps().framesEncoded - startEncoded;
    r.seconds = wallS;
    r.cpuMsPerEncodedFrame = cpu * 1000.0 / static_cast<double>(std::max<uint64_t>(1, r.encoded));
    r.coresPerViewer = cpu / wallS / viewers;
    r.xvfbCores = (processCpuSeconds(xvfb) - startXvfb) / wallS;
    r.grabbedFps = static_cast<double>(stamps().framesCaptured - startCaptured) / wallS;
    std::vector<uint64_t> perEncoder;
    for (const auto& [encoder, count] : encoderCountsNow()) {
        const auto before = startPerEncoder.find(encoder);
        const uint64_t delta = count - (before == startPerEncoder.end() ? 0 : before->second);
        if (delta > 0) perEncoder.push_back(delta);
    }
    if (!perEncoder.empty()) {
        const auto [lo, hi] = std::minmax_element(perEncoder.begin(), perEncoder.end());
        r.slowestViewerFps = static_cast<double>(*lo) / wallS;
        r.fastestViewerFps = static_cast<double>(*hi) / wallS;
    }
    for (auto& c : children) endChild(c);
    return r;
}

int viewerProcess(const std::string& url, const std::string& code) {
    privateFolders("viewer");
    loopbackOnly();
    quorvin::platform::installVideoDecoder(quorvin::platform::linux_backend::makeAvcodecVideoDecoder(
        quorvin::platform::linux_backend::decodeThreadsForMachine()));
    quorvin::platform::installVideoPresenter(std::make_shared<quorvin::platform::headless::RecordingPresenter>());
    {
        Viewer viewer(nullptr, nullptr);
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
    quorvin::platform::installVideoDecoder(nullptr);
    return 0;
}

// Whether the program's presenter opens on a window of that display (the reason when not), and
// the path it takes there.
bool presenterOpens(const std::string& display, std::string* why, std::string* path) {
    ViewerWindow window(display, 64, 64);
    auto surface = quorvin::platform::linux_backend::makeEglVideoPresenter()->open(window.surface(), window.device(), why);
    if (surface) *path = surface->presentPath();
    return surface != nullptr;
}

// The presenter alone, nothing else of a session in this process: one 1920x1080 picture shown
// 1:1 on a window of the viewer's display, upload + draw + swap per call through each path.
void printPresenterAlone(const std::string& display) {
    using quorvin::platform::PresentPath;
    quorvin::platform::I420Picture a(1920, 1080), b(1920, 1080);
    a.fill(80, 100, 150);
    b.fill(160, 150, 100);
    for (const PresentPath path : {PresentPath::GlxWindow, PresentPath::EglWindow}) {
        ViewerWindow window(display, 1920, 1080);
        std::string why;
        auto surface =
            quorvin::platform::linux_backend::makeVideoPresenterOnPath(path)->open(window.surface(), window.device(), &why);
        if (!surface) {
            std::printf("  presenter alone through %s: does not open (%s)\n", quorvin::platform::presentPathName(path),
                        why.c_str());
            continue;
        }
        std::vector<double> total, swap;
        const int64_t start = nowNs();
        for (int i = 0; i < 65; ++i) {
            const int64_t t0 = nowNs();
            const auto r = surface->present(i % 2 ? a : b, {1920, 1080}, nullptr);
            if (i < 5) continue;  // the first calls allocate the textures and the back buffers
            total.push_back(static_cast<double>(nowNs() - t0) / 1e6);
            swap.push_back(static_cast<double>(r.commitUs) / 1e3);
        }
        const double seconds = static_cast<double>(nowNs() - start) / 1e9;
        std::printf("  presenter alone, 1920x1080 shown 1:1 through %s: upload + draw + swap p50 %.1f p95 %.1f ms (the "
                    "swap call, which on a software renderer also runs the shader, p50 %.1f ms); %.1f presentations/s\n",
                    surface->presentPath(), percentile(total, 0.5), percentile(total, 0.95), percentile(swap, 0.5),
                    65.0 / seconds);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && std::strcmp(argv[1], "--viewer-process") == 0) return viewerProcess(argv[2], argv[3]);
    XInitThreads();
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string server = (fs::path(self).parent_path().parent_path() / "server" / "quorvin-server").string();
    if (!fs::exists(server)) fail("no " + server + " (build quorvin-server first)");
    privateFolders("host");
    loopbackOnly();

    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    std::printf("glass-to-glass on 127.0.0.1, %d cores usable, load average %s\n", cores, loadAverage().c_str());

    // The program's start-up warm-up, with the program's own backends, before the first
    // connection (the program runs it on a thread of its own while its windows come up).
    const int decodeThreads = quorvin::platform::linux_backend::decodeThreadsForMachine();
    quorvin::platform::installVideoDecoder(quorvin::platform::linux_backend::makeAvcodecVideoDecoder(decodeThreads));
    quorvin::platform::installVideoPresenter(quorvin::platform::linux_backend::makeEglVideoPresenter());
    const auto warm = quorvin::StartupWarmUp().wait();
    std::printf("start-up warm-up (as the program does at start, off the connection's path): %.0f ms (peer connection "
                "engine %.0f ms, video codecs %.0f ms, presenter %.0f ms)%s%s\n",
                warm.totalMs, warm.peerEngineMs, warm.videoCodecsMs, warm.presenterMs,
                warm.failures.empty() ? "" : "; incomplete: ", warm.failures.c_str());
    PrivateXvfb viewerX(2 * 1920, 1080);  // room for the main and an extra window side by side
    std::string why, path;
    if (!presenterOpens(viewerX.name(), &why, &path)) fail("the presenter does not open on Xvfb: " + why);
    std::printf("the presenter's path on the viewer's Xvfb: %s\n", path.c_str());
    printPresenterAlone(viewerX.name());
    quorvin::media::installVideoEncoderFactory([] { return std::make_unique<TimedEncoder>(); });
    quorvin::platform::installVideoDecoder(
        std::make_shared<TimedDecoder>(quorvin::platform::linux_backend::makeAvcodecVideoDecoder(decodeThreads)));
    std::printf("viewer decodes with %d slice thread%s (the program's count on this machine)\n", decodeThreads,
                decodeThreads == 1 ? "" : "s");
    quorvin::platform::installVideoPresenter(
        std::make_shared<TimedPresenter>(quorvin::platform::linux_backend::makeEglVideoPresenter()));
    std::printf("host: X11 screen source of a private Xvfb showing a moving pattern drawn by this program, our "
                "converter, x264, FEC and pacing; viewer: receive path, libavcodec, the program's presenter on a plain X "
                "window of a second private Xvfb (Mesa software OpenGL, no GPU, no vsync); quorvin-server as "
                "signaling and relay\n");
    std::printf("stand-ins: the screen content (the bench's pattern), the viewer's windows (plain X windows, not the "
                "connection window and its extra-display windows), the GPU (software OpenGL on Xvfb), the host's two "
                "displays (two monitors of one Xvfb screen, set with xrandr); host cursor, audio and input stay "
                "headless\n");
    std::printf("stage figures are each stage's own percentiles (they do not add up to the total's); \"sent\" is the "
                "sender's report after the frame's last datagram left, so on loopback the viewer may complete the "
                "frame before it (a negative figure)\n");

    const double seconds = quick ? 5 : 15;
    struct Shape {
        int w, h;
        uint32_t fps;
    };
    bool first = true;
    for (const Shape s : {Shape{1920, 1080, 60}, Shape{1280, 720, 30}}) {
        PrivateXvfb hostX(s.w, s.h);
        const GlassResult r = measureGlass(server, hostX.name(), viewerX.name(), s.w, s.h, s.fps, seconds);
        printGlass(s.w, s.h, s.fps, r, first);
        first = false;
    }
    // Two displays: the host's screen split in two, the second shown in an extra-display window
    // beside the main one, each display captured, encoded and sent on its own.
    std::printf("two displays, 1920x1080 each, asked 60 fps: the host's screen split into two displays, each with a "
                "moving pattern of its own, each captured, encoded and sent on its own; the viewer asks for the "
                "second (\"request-multimonitor\") and shows it in an extra-display window (own decode and render "
                "threads, libavcodec session, GL context on a second X window) beside the main one\n");
    {
        PrivateXvfb hostX(2 * 1920, 1080);
        splitIntoTwoDisplays(hostX.name(), 1920, 1080);
        const GlassResult r = measureGlass(server, hostX.name(), viewerX.name(), 1920, 1080, 60, seconds, true);
        printGlass(1920, 1080, 60, r, false);
    }
    constexpr uint32_t kCpuFps = 60;
    std::printf("host CPU per viewer at 1920x1080, asked %u fps (viewers in child processes: libavcodec, headless "
                "recording presenter; the pattern thread's CPU taken out)\n", kCpuFps);
    const uint64_t frames = quick ? 150 : 300;
    PrivateXvfb hostX(1920, 1080);
    for (int viewers : {1, 2, 4}) {
        const CpuResult r = measureCpu(server, self, hostX.name(), hostX.pid(), viewers, frames, kCpuFps);
        std::printf("  %d viewer%s: %.2f ms host CPU per encoded frame, %.1f %% of a core per viewer; %llu frames "
                    "encoded in %.1f s (grabbed %.1f fps), each viewer's encoder %.1f to %.1f fps%s; Xvfb %.1f %% of "
                    "a core\n",
                    viewers, viewers == 1 ? " " : "s", r.cpuMsPerEncodedFrame, r.coresPerViewer * 100.0,
                    static_cast<unsigned long long>(r.encoded), r.seconds, r.grabbedFps, r.slowestViewerFps,
                    r.fastestViewerFps, r.slowestViewerFps < kCpuFps * 0.95 ? " (below the asked rate)" : "",
                    r.xvfbCores * 100.0);
        std::fflush(stdout);
    }
    std::printf("load average at the end %s\n", loadAverage().c_str());
    quorvin::platform::installVideoPresenter(nullptr);
    quorvin::platform::installVideoDecoder(nullptr);
    quorvin::media::installVideoEncoderFactory(nullptr);
    DataChannelManager::overrideIceConfiguration(std::nullopt);
    return 0;
}
