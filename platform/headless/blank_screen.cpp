// The recorded headless screen-power control; see blank_screen.h.
#include "platform/blank_screen.h"

namespace quorvin::platform::headless {

// Plays a screen's power control in memory: a PowerSettings value that requests change, and a log
// of those requests as text. Each request is logged before it is judged, so refused ones show up
// in calls() too. One mutex guards the settings, the log and the refusal flag, so a log entry and
// its effect are seen together.
RecordedScreenPower::RecordedScreenPower(bool supported, PowerSettings initial)
    : supported_(supported), settings_(initial) {}

std::optional<PowerSettings> RecordedScreenPower::query() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("query");
    if (!supported_) return std::nullopt;
    return settings_;
}

bool RecordedScreenPower::setEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(enabled ? "enable" : "disable");
    if (!supported_) return false;
    // Only the switch changes. The level keeps its value until forceLevel() or wake() sets it.
    settings_.enabled = enabled;
    return true;
}

bool RecordedScreenPower::forceLevel(PowerLevel level) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::string("force-") + powerLevelName(level));
    // As the X server: no level is forced while power management is off.
    if (!supported_ || refuseForce_ || !settings_.enabled) return false;
    settings_.level = level;
    return true;
}

std::vector<std::string> RecordedScreenPower::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void RecordedScreenPower::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

PowerSettings RecordedScreenPower::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void RecordedScreenPower::refuseForce(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseForce_ = refuse;
}

// Sets the level directly, without a log entry and whatever the support, enabled and refusal flags
// say, unlike forceLevel().
void RecordedScreenPower::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.level = PowerLevel::On;
}

std::shared_ptr<ScreenPower> makeScreenPower() { return std::make_shared<RecordedScreenPower>(); }

}  // namespace quorvin::platform::headless
