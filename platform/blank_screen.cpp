// The installed screen-power backend and the blanker over it; see blank_screen.h.
#include "platform/blank_screen.h"

#include "base/logger.h"
#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

constexpr const char* kTag = "Host";

BackendSlot<ScreenPower>& slot() {
    static BackendSlot<ScreenPower> s(headless::makeScreenPower());
    return s;
}

}  // namespace

const char* powerLevelName(PowerLevel level) {
    switch (level) {
        case PowerLevel::On: return "on";
        case PowerLevel::Standby: return "standby";
        case PowerLevel::Suspend: return "suspend";
        case PowerLevel::Off: return "off";
    }
    return "?";
}

std::shared_ptr<ScreenPower> screenPower() { return slot().get(); }
void installScreenPower(std::shared_ptr<ScreenPower> backend) { slot().install(std::move(backend)); }

// ---- ScreenBlanker ----------------------------------------------------------------------------

// What the re-assert ticks reach through a weak reference.
struct ScreenBlanker::Core {
    explicit Core(std::shared_ptr<ScreenPower> p) : power(std::move(p)) {}

    const std::shared_ptr<ScreenPower> power;
    std::mutex mutex;  // everything below, and every call on `power`
    bool blanked = false;
    PowerSettings found;            // as blank() found them
    bool reassertFailLogged = false;  // one line per blanked stretch

    void reassert() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!blanked) return;  // a tick that was on its way when the blank ended
        if (power->forceLevel(PowerLevel::Off) || reassertFailLogged) return;
        reassertFailLogged = true;
        Logger::log(LogLevel::Basic, kTag, "Blank screen: the screens could not be turned off again (%s)",
                    power->sourceName());
    }
};

ScreenBlanker::ScreenBlanker(std::shared_ptr<ScreenPower> power, const Queue& reassertQueue)
    : core_(std::make_shared<Core>(std::move(power))), queue_(reassertQueue) {}

ScreenBlanker::~ScreenBlanker() { restore(); }

ScreenBlanker::Result ScreenBlanker::blank() {
    std::lock_guard<std::mutex> op(timerMutex_);
    {
        Core& c = *core_;
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.blanked) return Result::Blanked;
        const std::optional<PowerSettings> found = c.power->query();
        if (!found) return Result::Unsupported;
        // A level can be forced only while power management is on; it goes off again at the end.
        if (!found->enabled && !c.power->setEnabled(true)) {
            Logger::log(LogLevel::Basic, kTag, "Blank screen failed: power management could not be switched on (%s)",
                        c.power->sourceName());
            return Result::Failed;
        }
        if (!c.power->forceLevel(PowerLevel::Off)) {
            if (!found->enabled) c.power->setEnabled(false);
            Logger::log(LogLevel::Basic, kTag, "Blank screen failed: the screens could not be turned off (%s)",
                        c.power->sourceName());
            return Result::Failed;
        }
        c.blanked = true;
        c.found = *found;
        c.reassertFailLogged = false;
        Logger::log(LogLevel::Basic, kTag, "Screens blanked (%s off; power management was %s, level %s)",
                    c.power->sourceName(), found->enabled ? "on" : "off", powerLevelName(found->level));
    }
    const std::weak_ptr<Core> weak = core_;
    timer_.start(kReassertMs, queue_, [weak] {
        if (auto core = weak.lock()) core->reassert();
    });
    return Result::Blanked;
}

void ScreenBlanker::restore() {
    std::lock_guard<std::mutex> op(timerMutex_);
    timer_.stop();
    Core& c = *core_;
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.blanked) return;
    c.blanked = false;
    // On, whatever level the screens stood at before: the host user is meant to see them now.
    const bool on = c.power->forceLevel(PowerLevel::On);
    if (!c.found.enabled) c.power->setEnabled(false);
    Logger::log(LogLevel::Basic, kTag, "Screens restored (%s%s)", c.power->sourceName(),
                on ? "" : ", could not turn them on: local input will");
}

bool ScreenBlanker::blanked() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->blanked;
}

}  // namespace quorvin::platform
