// The host's displays as the viewer keeps them.
#include "viewer/host_displays.h"

namespace quorvin::viewer {

bool HostDisplays::setDisplayList(std::vector<RemoteDisplay> list, const std::string& signature) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first signature only sets the baseline: from empty to "A" returns false, "A" to "B"
    // returns true. An empty signature stored later resets that baseline, so the change after it
    // returns false again.
    const bool shifted = !signature_.empty() && signature_ != signature;
    signature_ = signature;
    remoteDisplays_ = std::move(list);
    return shifted;
}

std::vector<HostDisplays::RemoteDisplay> HostDisplays::remoteDisplays() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returned by value, so the caller can walk the list after the lock is released while a new
    // one is stored.
    return remoteDisplays_;
}

bool HostDisplays::listed(int32_t displayIndex) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : remoteDisplays_) {
        // Entries without a usable index hold -1; the sign test keeps a query for -1 from matching
        // them.
        if (d.index >= 0 && d.index == displayIndex) return true;
    }
    return false;
}

std::string HostDisplays::topologySignature() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signature_;
}

void HostDisplays::setTopology(std::map<uint8_t, int32_t> logicalToPhysical) {
    std::lock_guard<std::mutex> lock(mutex_);
    logicalToPhysical_ = std::move(logicalToPhysical);
    physicalToLogical_.clear();
    for (const auto& [logical, physical] : logicalToPhysical_) physicalToLogical_[physical] = logical;
    count_ = static_cast<int32_t>(logicalToPhysical_.size());
}

// The pending keyframe bits stay set here; only forgetPendingKeyframes or a later mapping clears
// them.
void HostDisplays::clearTopology() {
    std::lock_guard<std::mutex> lock(mutex_);
    logicalToPhysical_.clear();
    physicalToLogical_.clear();
    count_ = 0;
}

std::map<uint8_t, int32_t> HostDisplays::topology() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logicalToPhysical_;
}

int HostDisplays::physicalOf(uint8_t logicalId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = logicalToPhysical_.find(logicalId);
    return it == logicalToPhysical_.end() ? -1 : it->second;
}

int HostDisplays::logicalOf(int32_t physical) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map iterates in ascending key order, so with {1: 5, 2: 5} a query for 5 returns 1.
    for (const auto& [id, mapped] : logicalToPhysical_) {
        if (mapped == physical) return id;
    }
    return -1;
}

void HostDisplays::noteUnmappedFrame(uint8_t logicalId) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The mask keeps the shift within the four tracked bits, so id 2 sets 0x04 and id 5 would
    // share the bit of id 1. Repeated frames leave the set unchanged.
    pendingKeyframes_ |= static_cast<uint8_t>(1u << (logicalId & 3u));
}

void HostDisplays::forgetPendingKeyframes() {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingKeyframes_ = 0;
}

// Lookup and clearing share one lock, so a display is handed out once per wait. With bits 1 and 3
// pending and only 1 mapped, to 4, it returns (1, 4) and leaves 0x08.
std::vector<std::pair<int, int32_t>> HostDisplays::takeMappedPending() {
    std::vector<std::pair<int, int32_t>> resolved;
    std::lock_guard<std::mutex> lock(mutex_);
    for (int id = 0; id < 4; ++id) {
        const auto bit = static_cast<uint8_t>(1u << id);
        if ((pendingKeyframes_ & bit) == 0) continue;
        const auto it = logicalToPhysical_.find(static_cast<uint8_t>(id));
        // A negative host index counts as unmapped, so its bit survives for a later topology.
        if (it == logicalToPhysical_.end() || it->second < 0) continue;
        pendingKeyframes_ = static_cast<uint8_t>(pendingKeyframes_ & ~bit);
        resolved.emplace_back(id, it->second);
    }
    return resolved;
}

uint8_t HostDisplays::pendingKeyframes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingKeyframes_;
}

void HostDisplays::setResolutionState(ResolutionState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The state is replaced whole under the lock, so a reader never gets fields of two messages
    // mixed.
    resolution_ = std::move(state);
}

HostDisplays::ResolutionState HostDisplays::resolutionState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resolution_;
}

}  // namespace quorvin::viewer
