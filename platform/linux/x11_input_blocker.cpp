// Local input blocking through XInput2 device grabs. Grabbing a slave device takes its events
// away from its master, so the host user's keyboards and mice stop reaching the desktop while
// the XTest devices (viewers' injected input) keep working. The grab selects no events, so
// nothing is reported to us and nothing needs reading. The server drops the grabs by itself
// if this process dies; devices plugged in while blocked are not grabbed.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_input_support.h"

namespace quorvin::platform::linux_backend {
namespace {

constexpr const char* kTag = "Host";

class XiInputBlocker final : public InputBlocker {
public:
    XiInputBlocker(std::string displayName, std::function<bool(const XiSlaveDevice&)> select)
        : displayName_(std::move(displayName)), select_(std::move(select)) {}

    ~XiInputBlocker() override { unblock(); }

    bool block() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (blocked_) return true;
        Display* d = display();
        if (!d) return false;
        bool all = true;
        for (const XiSlaveDevice& device : xiSlaveDevices(d)) {
            if (!select_(device)) continue;
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XIEventMask mask;
            mask.deviceid = device.id;
            mask.mask_len = sizeof(bits);
            mask.mask = bits;
            const Status status = XIGrabDevice(d, device.id, DefaultRootWindow(d), CurrentTime, None, XIGrabModeAsync,
                                               XIGrabModeAsync, False, &mask);
            if (status == GrabSuccess) {
                grabbed_.push_back(device.id);
            } else {
                all = false;
                Logger::log(LogLevel::Basic, kTag, "Input blocking: could not grab '%s' (status %d)",
                            device.name.c_str(), static_cast<int>(status));
            }
        }
        XSync(d, False);
        blocked_ = true;
        Logger::log(LogLevel::Basic, kTag, "Host input blocked (%zu devices grabbed)", grabbed_.size());
        return all;
    }

    void unblock() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!blocked_) return;
        blocked_ = false;
        if (conn_ && !conn_->broken()) {
            Display* d = conn_->get();
            for (int id : grabbed_) XIUngrabDevice(d, id, CurrentTime);
            XSync(d, False);
        }
        grabbed_.clear();
    }

    bool blocked() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocked_;
    }

    const char* sourceName() const override { return "XInput2"; }

private:
    Display* display() {
        if (conn_ && !conn_->broken()) return conn_->get();
        std::string error;
        conn_ = XlibConnection::open(displayName_, &error);
        if (!conn_) {
            Logger::log(LogLevel::Basic, kTag, "Input blocking unavailable: %s", error.c_str());
            return nullptr;
        }
        if (xi2Opcode(conn_->get()) < 0) {
            Logger::log(LogLevel::Basic, kTag, "Input blocking unavailable: the X server has no XInput 2.2");
            conn_.reset();
            return nullptr;
        }
        return conn_->get();
    }

    const std::string displayName_;
    const std::function<bool(const XiSlaveDevice&)> select_;
    mutable std::mutex mutex_;  // the connection and the grab list
    std::unique_ptr<XlibConnection> conn_;
    std::vector<int> grabbed_;
    bool blocked_ = false;
};

}  // namespace

bool isPhysicalInputDevice(const XiSlaveDevice& device) { return device.attached && !device.xtest; }

std::shared_ptr<InputBlocker> makeInputBlocker(const std::string& displayName) {
    return std::make_shared<XiInputBlocker>(displayName, &isPhysicalInputDevice);
}

}  // namespace quorvin::platform::linux_backend
