// The scripted headless display modes; see display_modes.h.
#include "platform/display_inventory.h"
#include "platform/display_modes.h"

namespace quorvin::platform::headless {

// Holds a mode list, a current mode and scripted failures for each display id. setMode() checks
// the failures, stores the new current mode and logs the change under the mutex; only then does it
// pass the size on to the inventory, if there is one. Scripting a display again replaces its modes
// but keeps the failures set for it.
void ScriptedDisplayModes::script(uint32_t displayId, std::vector<DisplayMode> modes, int currentIndex) {
    std::lock_guard<std::mutex> lock(mutex_);
    Scripted& s = displays_[displayId];
    s.current.reset();
    // The copy has to be taken before the list is moved away below. The sign is tested first,
    // since -1 cast to size_t would be a huge index; an index past the end also leaves no current
    // mode.
    if (currentIndex >= 0 && static_cast<size_t>(currentIndex) < modes.size()) s.current = modes[currentIndex];
    s.modes = std::move(modes);
}

void ScriptedDisplayModes::failSetMode(uint32_t displayId, ModeChangeStage stage, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Indexing creates the entry if the id is new. Such a display then has no current mode, and
    // allModes() gives an empty list for it, not nullopt.
    displays_[displayId].failAt = stage;
    displays_[displayId].failError = error;
}

void ScriptedDisplayModes::failListing(uint32_t displayId, bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    displays_[displayId].failListing = fail;
}

std::vector<ScriptedDisplayModes::Change> ScriptedDisplayModes::changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

void ScriptedDisplayModes::clearChanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.clear();
}

std::optional<DisplayMode> ScriptedDisplayModes::currentMode(uint32_t displayId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = displays_.find(displayId);
    if (it == displays_.end()) return std::nullopt;
    return it->second.current;
}

std::optional<std::vector<DisplayMode>> ScriptedDisplayModes::allModes(uint32_t displayId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = displays_.find(displayId);
    if (it == displays_.end() || it->second.failListing) return std::nullopt;
    return it->second.modes;
}

ModeChangeResult ScriptedDisplayModes::setMode(uint32_t displayId, const DisplayMode& mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = displays_.find(displayId);
        // A display that was never scripted fails at Configure with -1.
        if (it == displays_.end()) return {ModeChangeStage::Configure, -1};
        // The failure stays in force for later calls until failSetMode() sets NoFailure. A failed
        // call changes neither the current mode nor the log.
        if (it->second.failAt != ModeChangeStage::NoFailure) return {it->second.failAt, it->second.failError};
        // The mode is taken as given, without looking for it in the display's list.
        it->second.current = mode;
        changes_.push_back({displayId, mode.width, mode.height});
    }
    // Outside our lock: the inventory raises the display's event, whose handler may read modes.
    if (inventory_) inventory_->setMode(displayId, mode.width, mode.height);
    return {};
}

std::shared_ptr<DisplayModes> makeDisplayModes() { return std::make_shared<ScriptedDisplayModes>(); }

DisplayMode makeMode(int32_t width, int32_t height, bool usable) {
    DisplayMode m;
    // Width goes in the upper 32 bits, height in the lower: 1920 by 1080 gives 0x0000078000000438.
    // The casts to uint32_t keep a negative height from spreading its sign bits over the width.
    m.id = (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) | static_cast<uint32_t>(height);
    m.width = width;
    m.height = height;
    m.refreshHz = 60.0;
    m.usableForDesktop = usable;
    return m;
}

}  // namespace quorvin::platform::headless
