// What the host told the viewer about its displays: the list from "display-list" with its
// topology signature, the logical-to-physical maps of multi-monitor sharing, the extra displays
// waiting for a keyframe until they are mapped, and the last "resolution-state".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvin::viewer {

// A viewer shows at most this many of the host's displays in windows of their own beside the
// one its connection window streams (the media header's logical ids 1 to 3).
inline constexpr int kMaxExtraDisplays = 3;
// The host's display indices a viewer takes: 0 to 31.
inline constexpr int32_t kMaxHostDisplayIndex = 31;

// Written by the dispatch thread (the host's messages) and disconnect's worker, read by the
// receive thread (the decoders' display mapping), the render threads and the window. One leaf
// mutex guards everything; the receive path takes it inside the decoders' mutex, never the
// other way round.
class HostDisplays {
public:
    struct RemoteDisplay {
        std::string name;
        int32_t width = 0;
        int32_t height = 0;
        // The host's index of the display (0 to 31); -1 when the host gave none usable.
        int32_t index = -1;
    };
    // The host's last "resolution-state", field by field.
    struct ResolutionState {
        bool enabled = false;
        bool applied = false;
        bool restorable = false;
        bool ownerSession = false;
        bool canControlResolution = false;
        bool canRestoreResolution = false;
        std::string ownerViewerName;
        std::string hostPlatform;
        int32_t currentWidth = 0;
        int32_t currentHeight = 0;
        std::string currentUnits;
        int32_t requestedWidth = 0;
        int32_t requestedHeight = 0;
        std::string requestedUnits;
        std::string reason;
        std::string error;

        bool operator==(const ResolutionState&) const = default;
    };

    HostDisplays() = default;
    HostDisplays(const HostDisplays&) = delete;
    HostDisplays& operator=(const HostDisplays&) = delete;

    // ---- the display list ----
    // Stores the list and its signature; true when a signature was known and this one differs
    // (the host's displays were rearranged).
    bool setDisplayList(std::vector<RemoteDisplay> list, const std::string& signature);
    std::vector<RemoteDisplay> remoteDisplays() const;
    std::string topologySignature() const;
    // Whether the last list named that host display.
    bool listed(int32_t displayIndex) const;

    // ---- the logical-to-physical maps ----
    // Replaces the map of "multimonitor-active"; the reverse map and the count follow it.
    void setTopology(std::map<uint8_t, int32_t> logicalToPhysical);
    // Disconnect: no display is mapped.
    void clearTopology();
    std::map<uint8_t, int32_t> topology() const;
    // Host display index of a logical display, -1 while unmapped.
    int physicalOf(uint8_t logicalId) const;
    // The lowest logical id mapped to that host display, -1 when none is.
    int logicalOf(int32_t physical) const;

    // ---- extra displays waiting for a topology keyframe ----
    // One bit per logical display (bit L for logical id L, 0 to 3) whose completed frames were
    // dropped because no host display was mapped to it yet.
    void noteUnmappedFrame(uint8_t logicalId);
    // A new connection: nothing waits.
    void forgetPendingKeyframes();
    // The waiting displays that now map to a host display leave the set: each (logical id,
    // host display) once, in logical order; those still unmapped keep waiting.
    std::vector<std::pair<int, int32_t>> takeMappedPending();
    uint8_t pendingKeyframes() const;

    // ---- resolution ----
    void setResolutionState(ResolutionState state);
    ResolutionState resolutionState() const;

private:
    mutable std::mutex mutex_;
    std::vector<RemoteDisplay> remoteDisplays_;
    std::string signature_;
    std::map<uint8_t, int32_t> logicalToPhysical_;
    std::map<int32_t, uint8_t> physicalToLogical_;
    int32_t count_ = 0;
    uint8_t pendingKeyframes_ = 0;
    ResolutionState resolution_;
};

}  // namespace quorvin::viewer
