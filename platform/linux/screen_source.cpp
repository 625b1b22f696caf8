// The X11 screen source: one stream is one X connection and one thread. Every 1/fps s (absolute
// deadlines on the steady clock) the thread reads the display's rectangle of the root window
// (MIT-SHM GetImage, or plain GetImage), converts it into a pooled NV12 frame and hands it to
// the engine. A damage object on the root window says whether anything was drawn since the last
// read; when nothing was, the previous frame goes out again marked idle and nothing is read.
//
// The thread waits in ppoll on the X connection (damage events) and an eventfd, so a new frame
// rate applies at once and the destructor never waits out a frame interval. The thread's state
// lives in a core it shares with the stream, so a stream destroyed from its own frame handler
// lets the thread finish by itself instead of joining it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/logger.h"
#include "base/swallowed_exception.h"
#include "base/clock.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_grabber.h"

namespace quorvin::platform::linux_backend {

namespace {

using SteadyClock = std::chrono::steady_clock;

const char* methodName(X11Grabber::Method m) {
    return m == X11Grabber::Method::SharedMemory ? "X11 shm" : "X11 GetImage";
}

struct StreamCore {
    std::string tag;  // "[X11 1920x1080+0+0]" for log lines
    std::unique_ptr<X11Grabber> grabber;
    ScreenFrameHandler onFrame;
    ScreenStopHandler onStopped;
    std::shared_ptr<FramePool> pool = FramePool::create(3);
    int wakeFd = -1;

    std::atomic<bool> quit{false};
    std::atomic<uint32_t> fps{60};
    std::atomic<bool> rateChanged{false};
    std::atomic<bool> getImageWanted{false};
    std::atomic<bool> fallbackTried{false};
    std::atomic<bool> fallbackRuns{false};
    std::atomic<X11Grabber::Method> method{X11Grabber::Method::GetImage};

    // Thread only.
    bool hasDamage = false;
    uint32_t damage = 0;
    uint8_t damageEventBase = 0;
    bool damaged = true;       // something may have been drawn since the last read
    uint32_t subtractSeq = 0;  // damage reported before this request is already in the last read
    FramePtr last;
    GrabFailureLog failures;
    uint64_t xErrorsSeen = 0;

    ~StreamCore() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof(one));
    }

    void setUpDamage() {
        xcb_connection_t* c = grabber->connection();
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
        if (!ext || !ext->present) {
            Logger::log(LogLevel::Basic, "Capture", "%s No DAMAGE extension: every frame is read", tag.c_str());
            return;
        }
        // The server takes no other damage request before the version is agreed.
        xcb_generic_error_t* err = nullptr;
        auto* version = xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), &err);
        std::free(version);
        if (!version || err) {
            std::free(err);
            Logger::log(LogLevel::Basic, "Capture", "%s DAMAGE version query failed: every frame is read", tag.c_str());
            return;
        }
        damage = xcb_generate_id(c);
        err = xcb_request_check(
            c, xcb_damage_create_checked(c, damage, grabber->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
        if (err) {
            std::free(err);
            Logger::log(LogLevel::Basic, "Capture", "%s DAMAGE create failed: every frame is read", tag.c_str());
            return;
        }
        hasDamage = true;
        damageEventBase = ext->first_event;
    }

    void handleEvent(const xcb_generic_event_t* ev) {
        const uint8_t type = ev->response_type & 0x7f;
        if (type == 0) {
            // An error of an unchecked request (the damage subtract): logged, never fatal.
            const auto* err = reinterpret_cast<const xcb_generic_error_t*>(ev);
            if (xErrorsSeen++ % 1000 == 0)
                Logger::log(LogLevel::Basic, "Capture", "%s X error %d on request %d.%d (%llu so far)", tag.c_str(),
                            err->error_code, err->major_code, err->minor_code,
                            static_cast<unsigned long long>(xErrorsSeen));
            return;
        }
        if (hasDamage && type == damageEventBase + XCB_DAMAGE_NOTIFY) {
            // Damage the server reported before our last subtract is already in the frame read
            // right after it.
            if (static_cast<int32_t>(ev->full_sequence - subtractSeq) >= 0) damaged = true;
        }
    }

    void drainEvents() {
        xcb_connection_t* c = grabber->connection();
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            handleEvent(ev);
            std::free(ev);
        }
    }

    void deliver(const FramePtr& frame, bool idle) {
        if (!onFrame) return;
        try {
            onFrame(frame, idle);
        } catch (...) {
            Logger::log(LogLevel::Basic, "Capture", "%s Frame handler threw; frame dropped", tag.c_str());
        }
    }

    void produceFrame() {
        if (getImageWanted.load() && grabber->method() == X11Grabber::Method::SharedMemory) {
            grabber->useGetImage();
            Logger::log(LogLevel::Basic, "Capture", "%s Now reading with plain GetImage", tag.c_str());
        }
        if (last && hasDamage && !damaged) {
            deliver(last, true);
            return;
        }
        if (hasDamage) {
            subtractSeq = xcb_damage_subtract(grabber->connection(), damage, XCB_NONE, XCB_NONE).sequence;
            damaged = false;
        }
        const GrabRect& r = grabber->rect();
        MutableFramePtr frame = pool->acquire(r.width, r.height);
        frame->captureNs = clock().steadyNs();
        std::string reason;
        if (!grabber->grabInto(*frame, &reason)) {
            damaged = true;  // read again at the next tick
            uint64_t omitted = 0;
            if (failures.failed(clock().steadyNs(), &omitted))
                Logger::log(LogLevel::Basic, "Capture", "%s Frame grab failed: %s (%llu more not logged)", tag.c_str(),
                            reason.c_str(), static_cast<unsigned long long>(omitted));
            return;
        }
        uint64_t run = 0;
        if (failures.succeeded(&run))
            Logger::log(LogLevel::Basic, "Capture", "%s Frame grab works again after %llu failed frames", tag.c_str(),
                        static_cast<unsigned long long>(run));
        last = std::move(frame);
        deliver(last, false);
    }

    void stopBecause(const std::string& reason) {
        Logger::log(LogLevel::Basic, "Capture", "%s Stream stopped: %s", tag.c_str(), reason.c_str());
        if (!onStopped) return;
        try {
            onStopped(reason);
        } catch (...) {
            quorvin::logSwallowed("Capture", "stopBecause onStopped");
        }
    }

    static SteadyClock::duration interval(uint32_t rate) {
        return std::chrono::nanoseconds(1'000'000'000LL / std::max<uint32_t>(1, rate));
    }

    void run() {
        const int xfd = xcb_get_file_descriptor(grabber->connection());
        auto next = SteadyClock::now();  // the first frame at once
        auto lastFrameAt = next;
        while (!quit.load()) {
            drainEvents();
            if (grabber->connectionBroken()) {
                stopBecause("the connection to the X server was lost");
                return;
            }
            if (rateChanged.exchange(false)) next = lastFrameAt + interval(fps.load());
            const auto now = SteadyClock::now();
            if (now >= next) {
                lastFrameAt = now;
                produceFrame();
                next += interval(fps.load());
                // A late stream skips the ticks it missed rather than bunching them.
                const auto after = SteadyClock::now();
                if (after > next + std::chrono::milliseconds(100)) next = after;
                continue;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
            timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::ppoll(fds, 2, &ts, nullptr) > 0 && (fds[1].revents & POLLIN)) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof(count));
            }
        }
    }
};

class X11ScreenStream final : public ScreenStream {
public:
    explicit X11ScreenStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {
        thread_ = std::thread([core = core_] {
            try {
                core->run();
            } catch (const std::exception& e) {
                Logger::log(LogLevel::Basic, "Capture", "%s Stream thread ended: %s", core->tag.c_str(), e.what());
            } catch (...) {
                Logger::log(LogLevel::Basic, "Capture", "%s Stream thread ended", core->tag.c_str());
            }
        });
    }

    ~X11ScreenStream() override {
        core_->quit.store(true);
        core_->wake();
        if (!thread_.joinable()) return;
        // Destroyed from its own frame handler: the thread sees `quit` when the handler returns.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

    void setFrameRate(uint32_t fps) override {
        core_->fps.store(std::max<uint32_t>(1, fps));
        core_->rateChanged.store(true);
        core_->wake();
    }

    bool startFallback(const char* reason) override {
        bool expected = false;
        if (!core_->fallbackTried.compare_exchange_strong(expected, true)) return core_->fallbackRuns.load();
        const char* why = reason ? reason : "";
        if (core_->method.load() == X11Grabber::Method::GetImage) {
            Logger::log(LogLevel::Basic, "Capture", "%s Fallback (%s): plain GetImage already runs", core_->tag.c_str(),
                        why);
        } else {
            core_->getImageWanted.store(true);
            core_->method.store(X11Grabber::Method::GetImage);
            core_->wake();
            Logger::log(LogLevel::Basic, "Capture", "%s Fallback (%s): switching to plain GetImage", core_->tag.c_str(),
                        why);
        }
        core_->fallbackRuns.store(true);
        return true;
    }

    std::string describe() const override { return methodName(core_->method.load()); }

private:
    std::shared_ptr<StreamCore> core_;
    std::thread thread_;
};

class X11ScreenSource final : public ScreenSource {
public:
    explicit X11ScreenSource(std::string displayName) : displayName_(std::move(displayName)) {}

    std::unique_ptr<ScreenStream> start(const ScreenStreamRequest& request, std::string* error) override {
        auto fail = [error](std::string why) -> std::unique_ptr<ScreenStream> {
            Logger::log(LogLevel::Basic, "Capture", "X11 capture start failed: %s", why.c_str());
            if (error) *error = std::move(why);
            return nullptr;
        };
        const DisplayIdentity& d = request.display;
        // Bounds are root-window pixels (scale 1); anything not representable there is outside.
        if (!std::isfinite(d.boundsX) || !std::isfinite(d.boundsY) || std::fabs(d.boundsX) > 1e6 ||
            std::fabs(d.boundsY) > 1e6)
            return fail("display rectangle origin is outside the root window");
        GrabRect rect;
        rect.x = static_cast<int>(std::lround(d.boundsX));
        rect.y = static_cast<int>(std::lround(d.boundsY));
        rect.width = request.width & ~1;
        rect.height = request.height & ~1;
        std::string why;
        auto grabber = X11Grabber::open(displayName_, rect, true, &why);
        if (!grabber) return fail(why);

        auto core = std::make_shared<StreamCore>();
        const GrabRect& r = grabber->rect();
        core->tag = "[X11 " + std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
                    "+" + std::to_string(r.y) + "]";
        core->method.store(grabber->method());
        core->fps.store(std::max<uint32_t>(1, request.fps));
        core->onFrame = request.onFrame;
        core->onStopped = request.onStopped;
        core->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (core->wakeFd < 0) return fail("eventfd failed");
        core->grabber = std::move(grabber);
        core->setUpDamage();
        const std::string& shmWhy = core->grabber->sharedMemoryUnusedReason();
        Logger::log(LogLevel::Basic, "Capture", "%s Stream of display %u at %u fps via %s%s%s%s", core->tag.c_str(),
                    d.displayId, core->fps.load(), methodName(core->grabber->method()), shmWhy.empty() ? "" : " (",
                    shmWhy.c_str(), shmWhy.empty() ? "" : ")");
        try {
            return std::make_unique<X11ScreenStream>(std::move(core));
        } catch (const std::system_error&) {
            return fail("cannot start the stream's thread");
        }
    }

    const char* sourceName() const override { return "X11"; }

private:
    const std::string displayName_;
};

}  // namespace

std::shared_ptr<ScreenSource> makeScreenSource(const std::string& displayName) {
    return std::make_shared<X11ScreenSource>(displayName);
}

}  // namespace quorvin::platform::linux_backend
