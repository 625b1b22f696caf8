// The host's display-mode changer: for a viewer's requested size it picks, per display, the
// desktop-usable mode closest to that size whose aspect lies within 5 % of the requested one,
// applies it, and remembers the mode each display had before its first change so that
// restoreAll can put it back. The outcome records, the rule that turns per-display outcomes into
// one word, and their JSON form for "resolution-state" live in quorvin::resolution.
//
// No lock of its own: the host keeps its callers apart (they hold the session-table lock), and
// the platform's display modes are called synchronously on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/display_modes.h"

// A viewer's requested host resolution, from its "viewer-screen". The size is compared with
// the modes' sizes as it is; the units are only echoed back and the rest only logged.
struct ResolutionRequest {
    int32_t width = 0;
    int32_t height = 0;
    std::string units = "logical-points";
    double viewerScaleFactor = 1.0;
    std::string viewerPlatform;
};

namespace quorvin::resolution {

// One display's outcome of a match.
struct PerDisplayResult {
    std::string displayId;  // "0x%x"
    int32_t index = -1;     // position in the match's target list
    int32_t requestedWidth = 0;
    int32_t requestedHeight = 0;
    int32_t currentWidth = 0;  // after the call; 0 when the current mode could not be read
    int32_t currentHeight = 0;
    bool changed = false;
    bool ok = true;
    std::string reason;  // "applied", "already-matching", "unsupported", "failed"
    std::string error;
};

// The aggregate of one match.
struct ApplyResult {
    std::vector<PerDisplayResult> displays;
    bool allApplied = false;
    bool anyApplied = false;
    bool partialApply = false;
    bool anyChanged = false;
    std::string aggregate;
};

// Sets the flags and the aggregate word from `displays`.
void finalizeAggregate(ApplyResult& result);
// One object per result, in order.
nlohmann::json toDisplaysArray(const std::vector<PerDisplayResult>& displays);

// The mode a request chooses among `modes`: skips unusable and empty modes and those whose
// aspect error exceeds 5 %; lowest score (aspect error x 1e6 + area difference) wins, the
// earlier mode on a tie. nullopt when none qualifies.
std::optional<size_t> chooseMode(const std::vector<platform::DisplayMode>& modes, int32_t requestedWidth,
                                 int32_t requestedHeight);

}  // namespace quorvin::resolution

// The size and status of a restore (and of the size a report carries).
struct ResolutionApplyResult {
    int32_t width = 0;
    int32_t height = 0;
    std::string status;
};

class ResolutionManager {
public:
    // Uses the display-modes backend installed when each call runs.
    ResolutionManager() = default;
    ResolutionManager(const ResolutionManager&) = delete;
    ResolutionManager& operator=(const ResolutionManager&) = delete;

    quorvin::resolution::PerDisplayResult matchOneDisplay(uint32_t displayId, const ResolutionRequest& request);
    quorvin::resolution::ApplyResult matchDisplays(const std::vector<uint32_t>& displayIds,
                                                   const ResolutionRequest& request);
    // Puts every remembered mode back, each in its own change. A display whose restore fails
    // stays remembered, so a later restore (or the host's shutdown) tries again; the status is
    // then "failed". `restoredAny` (optional) is set when at least one display was restored.
    ResolutionApplyResult restoreAll(bool* restoredAny = nullptr);

    bool hasSavedModes() const { return !savedModes_.empty(); }
    // The remembered mode of each display (tests and log lines).
    std::map<uint32_t, quorvin::platform::DisplayMode> savedModes() const { return savedModes_; }

private:
    // The mode each display had before its first change since the last restore.
    std::map<uint32_t, quorvin::platform::DisplayMode> savedModes_;
};
