// The X11 display inventory: the RandR monitors of the X screen (see x11_displays.h for what a
// display is here), read afresh on every call. The connection is kept between calls (callers
// ask on every display decision, some on every repaint) and opened again once it breaks.
#include <atomic>
#include <chrono>
#include <mutex>

#include "base/logger.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_errors.h"

namespace quorvin::platform::linux_backend {

namespace {

class X11DisplayInventory final : public DisplayInventory {
public:
    explicit X11DisplayInventory(std::string displayName) : displayName_(std::move(displayName)) {}

    std::vector<DisplayIdentity> activeDisplays() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A connection that broke since the last call is replaced once; a read that breaks it
        // now gives no displays.
        if (conn_ && conn_->broken()) conn_.reset();
        if (!conn_) {
            std::string error;
            conn_ = XlibConnection::open(displayName_, &error);
            if (!conn_) {
                logUnreachable(error);
                return {};
            }
        }
        auto displays = readX11Displays(conn_->get(), false);
        if (conn_->broken()) return {};
        return identitiesOf(displays);
    }

    const char* sourceName() const override { return "X11"; }

private:
    // One line a minute is enough for a display that is not there.
    void logUnreachable(const std::string& error) {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        if (loggedOnce_ && now - lastLogS_ < 60) return;
        loggedOnce_ = true;
        lastLogS_ = now;
        Logger::log(LogLevel::Basic, "Capture", "Display inventory: %s; no displays", error.c_str());
    }

    const std::string displayName_;
    std::mutex mutex_;
    std::unique_ptr<XlibConnection> conn_;
    bool loggedOnce_ = false;
    int64_t lastLogS_ = 0;
};

}  // namespace

std::shared_ptr<DisplayInventory> makeDisplayInventory(const std::string& displayName) {
    return std::make_shared<X11DisplayInventory>(displayName);
}

}  // namespace quorvin::platform::linux_backend
