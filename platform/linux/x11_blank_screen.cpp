// The screens' power control on X11: the DPMS extension on a connection of its own. Forcing the
// level off darkens the monitors and leaves the framebuffer alone, so the root-window grab the
// viewers see is unchanged. Servers that have no DPMS extension, or one that is not capable
// (Xvfb, the dummy driver), answer no power control at all.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/logger.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_errors.h"

namespace quorvin::platform::linux_backend {
namespace {

constexpr const char* kTag = "Host";

CARD16 dpmsLevel(PowerLevel level) {
    switch (level) {
        case PowerLevel::On: return DPMSModeOn;
        case PowerLevel::Standby: return DPMSModeStandby;
        case PowerLevel::Suspend: return DPMSModeSuspend;
        case PowerLevel::Off: return DPMSModeOff;
    }
    return DPMSModeOn;
}

PowerLevel powerLevel(CARD16 level) {
    switch (level) {
        case DPMSModeStandby: return PowerLevel::Standby;
        case DPMSModeSuspend: return PowerLevel::Suspend;
        case DPMSModeOff: return PowerLevel::Off;
        default: return PowerLevel::On;
    }
}

class X11ScreenPower final : public ScreenPower {
public:
    explicit X11ScreenPower(std::string displayName) : displayName_(std::move(displayName)) {}

    std::optional<PowerSettings> query() override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = dpmsDisplay();
        if (!d) return std::nullopt;
        CARD16 level = DPMSModeOn;
        BOOL enabled = False;
        if (!DPMSInfo(d, &level, &enabled)) return std::nullopt;
        return PowerSettings{enabled == True, powerLevel(level)};
    }

    bool setEnabled(bool enabled) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = dpmsDisplay();
        if (!d) return false;
        return sent(d, [&] { return enabled ? DPMSEnable(d) : DPMSDisable(d); });
    }

    bool forceLevel(PowerLevel level) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = dpmsDisplay();
        if (!d) return false;
        // The server answers BadMatch while power management is off.
        return sent(d, [&] { return DPMSForceLevel(d, dpmsLevel(level)); });
    }

    const char* sourceName() const override { return "DPMS"; }

private:
    // The connection when the server has a capable DPMS extension; null otherwise (logged once
    // per connection).
    Display* dpmsDisplay() {
        if (!conn_ || conn_->broken()) {
            std::string error;
            conn_ = XlibConnection::open(displayName_, &error);
            if (!conn_) {
                Logger::log(LogLevel::Basic, kTag, "Blank screen unavailable: %s", error.c_str());
                return nullptr;
            }
            int eventBase = 0, errorBase = 0;
            capable_ = DPMSQueryExtension(conn_->get(), &eventBase, &errorBase) && DPMSCapable(conn_->get());
            if (!capable_) {
                Logger::log(LogLevel::Basic, kTag, "Blank screen unavailable: the X server %s has no DPMS power control",
                            describeDisplayName(displayName_).c_str());
            }
        }
        return capable_ ? conn_->get() : nullptr;
    }

    // Whether a request went through: Xlib queued it, and no protocol error (counted
    // process-wide by our handler) came back for it by the time the server answered.
    template <class Request>
    bool sent(Display* d, Request request) {
        const uint64_t errorsBefore = xlibErrorCount();
        const Status queued = request();
        XSync(d, False);
        return queued && !conn_->broken() && xlibErrorCount() == errorsBefore;
    }

    const std::string displayName_;
    std::mutex mutex_;  // the connection
    std::unique_ptr<XlibConnection> conn_;
    bool capable_ = false;
};

}  // namespace

std::shared_ptr<ScreenPower> makeScreenPower(const std::string& displayName) {
    return std::make_shared<X11ScreenPower>(displayName);
}

}  // namespace quorvin::platform::linux_backend
