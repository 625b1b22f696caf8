// The host's display-mode changer; see resolution_manager.h.
#include "capture/resolution_manager.h"

#include <cmath>
#include <cstdio>

#include "base/logger.h"

namespace quorvin::resolution {

namespace {

// A mode whose aspect differs by more than this from the request would letterbox or stretch
// the viewer's picture visibly; closer than that the viewer scales without anyone noticing.
constexpr double kAspectTolerance = 0.05;
// The aspect error outweighs the area: one per mille of aspect counts as 1000 pixels of area.
constexpr double kAspectWeight = 1'000'000.0;


}  // namespace

// Returns an index into the caller's `modes`, which `matchOneDisplay` uses to fetch the winner.
// For a 1600x900 request (aspect 1.778), 1600x1000 has aspect 1.6, an error of 0.1, and is skipped
// although its area is close. 1920x1080 and 1280x720 both have error 0 and score by area alone:
// 633,600 against 518,400 pixels, so 1280x720 wins.
std::optional<size_t> chooseMode(const std::vector<platform::DisplayMode>& modes, int32_t requestedWidth,
                                 int32_t requestedHeight) {
    // Both values become divisors below, the height directly and the width through `target`, so
    // zero must not get past here.
    if (requestedWidth < 1 || requestedHeight < 1) return std::nullopt;
    const double target = static_cast<double>(requestedWidth) / requestedHeight;
    // Multiplied as doubles because the product of two large int32 sizes would overflow.
    const double requestedArea = static_cast<double>(requestedWidth) * requestedHeight;
    double best = 1e18;
    std::optional<size_t> chosen;
    for (size_t i = 0; i < modes.size(); ++i) {
        const platform::DisplayMode& m = modes[i];
        if (!m.usableForDesktop || m.width <= 0 || m.height <= 0) continue;
        // Relative to the target, so the tolerance means the same share for wide and for upright
        // pictures.
        const double error = std::fabs(static_cast<double>(m.width) / m.height - target) / target;
        if (error > kAspectTolerance) continue;
        const double score = error * kAspectWeight + std::fabs(static_cast<double>(m.width) * m.height - requestedArea);
        if (score < best) {
            best = score;
            chosen = i;
        }
    }
    return chosen;
}

// Counts `ok`, not `changed`: a display that already matched adds to `anyApplied` and
// `allApplied`, and only `anyChanged` tells whether a mode was really switched. With three
// displays of which one is unsupported, `okCount` is 2 and the word is "partial-apply".
void finalizeAggregate(ApplyResult& result) {
    const size_t n = result.displays.size();
    size_t okCount = 0;
    bool anyChanged = false;
    for (const PerDisplayResult& d : result.displays) {
        if (d.ok) ++okCount;
        if (d.changed) anyChanged = true;
    }
    // Without the `n > 0` test an empty list would count as fully applied, since 0 equals 0.
    result.allApplied = n > 0 && okCount == n;
    result.anyApplied = okCount > 0;
    result.anyChanged = anyChanged;
    result.partialApply = result.anyApplied && !result.allApplied;
    if (n == 0)
        result.aggregate = "failed";
    else if (result.allApplied)
        result.aggregate = anyChanged ? "applied" : "already-matching";
    else if (result.partialApply)
        result.aggregate = "partial-apply";
    else
        result.aggregate = "unsupported";
}

nlohmann::json toDisplaysArray(const std::vector<PerDisplayResult>& displays) {
    nlohmann::json out = nlohmann::json::array();
    for (const PerDisplayResult& d : displays) {
        // "already-matching" is reported as applied too; the separate "changed" field tells the
        // two apart.
        const bool applied = d.ok && d.reason != "unsupported" && d.reason != "failed";
        out.push_back({{"displayId", d.displayId},
                       {"index", d.index},
                       {"currentWidth", d.currentWidth},
                       {"currentHeight", d.currentHeight},
                       {"requestedWidth", d.requestedWidth},
                       {"requestedHeight", d.requestedHeight},
                       {"applied", applied},
                       {"changed", d.changed},
                       {"reason", d.reason},
                       {"error", d.error}});
    }
    return out;
}

}  // namespace quorvin::resolution

namespace {

constexpr const char* kTag = "ResManager";

// Names the step at which a mode change stopped, for the result's `error` and for the restore log.
// Every stage other than `Begin` and `Configure` ends at the last return.
const char* stageError(quorvin::platform::ModeChangeStage stage) {
    switch (stage) {
        case quorvin::platform::ModeChangeStage::Begin:
            return "CGBeginDisplayConfiguration failed";
        case quorvin::platform::ModeChangeStage::Configure:
            return "CGConfigureDisplayWithDisplayMode failed";
        case quorvin::platform::ModeChangeStage::Complete:
        case quorvin::platform::ModeChangeStage::NoFailure:
            break;
    }
    return "CGCompleteDisplayConfiguration failed";
}

}  // namespace

// Works through read, compare, remember, choose and set, returning at the first step that settles
// the outcome. `ok` starts out true, so only the failing paths set it. `index` keeps its -1 here;
// `matchDisplays` fills it in.
quorvin::resolution::PerDisplayResult ResolutionManager::matchOneDisplay(uint32_t displayId,
                                                                         const ResolutionRequest& request) {
    using quorvin::resolution::PerDisplayResult;
    const auto modes = quorvin::platform::displayModes();
    PerDisplayResult r;
    char id[16];
    // The longest id, "0xffffffff", takes 11 bytes with its terminator, so 16 are enough.
    std::snprintf(id, sizeof(id), "0x%x", displayId);
    r.displayId = id;
    r.requestedWidth = request.width;
    r.requestedHeight = request.height;

    const std::optional<quorvin::platform::DisplayMode> current = modes->currentMode(displayId);
    if (!current) {
        r.ok = false;
        r.reason = "failed";
        r.error = "cannot get current mode";
        return r;
    }
    r.currentWidth = current->width;
    r.currentHeight = current->height;
    // Returns before the mode is remembered, so a display that already fits adds nothing for
    // `restoreAll` to undo.
    if (current->width == request.width && current->height == request.height) {
        r.reason = "already-matching";
        return r;
    }
    // The mode before the first change is the one a restore returns to, however many changes
    // follow.
    savedModes_.try_emplace(displayId, *current);

    const auto all = modes->allModes(displayId);
    if (!all) {
        r.ok = false;
        r.reason = "failed";
        r.error = "cannot enumerate modes";
        return r;
    }
    const std::optional<size_t> chosen = quorvin::resolution::chooseMode(*all, request.width, request.height);
    if (!chosen) {
        r.ok = false;
        r.reason = "unsupported";
        r.error = "no acceptable mode within 5% aspect tolerance";
        return r;
    }
    const quorvin::platform::DisplayMode& winner = (*all)[*chosen];
    // The best candidate can be the current mode even though it differs from the request: at
    // 1280x720 with 1600x900 asked for, staying put may be the closest choice. Returning here
    // avoids a needless reconfiguration.
    if (winner.width == current->width && winner.height == current->height) {
        r.reason = "already-matching";
        return r;
    }
    // By now the earlier mode is in `savedModes_`, so a change that goes through can be undone.
    const quorvin::platform::ModeChangeResult applied = modes->setMode(displayId, winner);
    if (!applied.ok()) {
        r.ok = false;
        r.reason = "failed";
        r.error = stageError(applied.failedAt);
        return r;
    }
    // Set only after the change succeeded; on the failure path above, the current size stays the
    // one read at the start.
    r.changed = true;
    r.currentWidth = winner.width;
    r.currentHeight = winner.height;
    r.reason = "applied";
    return r;
}

quorvin::resolution::ApplyResult ResolutionManager::matchDisplays(const std::vector<uint32_t>& displayIds,
                                                                  const ResolutionRequest& request) {
    quorvin::resolution::ApplyResult result;
    // Rejected before any display is touched, so `displays` stays empty.
    if (displayIds.empty() || request.width < 1 || request.height < 1) {
        result.aggregate = "failed";
        return result;
    }
    Logger::log(LogLevel::Verbose, kTag, "matchDisplays: %zu targets, req=%dx%d (%s, scale=%.1f)", displayIds.size(),
                request.width, request.height, request.units.c_str(), request.viewerScaleFactor);
    // A display that fails does not stop the loop; the remaining ones are still tried.
    for (size_t i = 0; i < displayIds.size(); ++i) {
        quorvin::resolution::PerDisplayResult r = matchOneDisplay(displayIds[i], request);
        r.index = static_cast<int32_t>(i);
        result.displays.push_back(std::move(r));
    }
    // Has to follow the loop, because the flags and the word are derived from the filled list.
    quorvin::resolution::finalizeAggregate(result);
    Logger::log(LogLevel::Verbose, kTag, "matchDisplays: aggregate=%s applied=%d all=%d", result.aggregate.c_str(),
                result.anyApplied ? 1 : 0, result.allApplied ? 1 : 0);
    return result;
}

// `width` and `height` end up as those of the last display restored, in ascending id order, and
// stay 0 if none was. When one of two displays fails, the status is "failed" while `restoredAny`
// is still true.
ResolutionApplyResult ResolutionManager::restoreAll(bool* restoredAny) {
    // Cleared first so that the early return below also leaves a definite answer.
    if (restoredAny) *restoredAny = false;
    ResolutionApplyResult result;
    if (savedModes_.empty()) {
        Logger::log(LogLevel::Verbose, kTag, "restoreAll: no originals saved — nothing to restore");
        result.status = "already-matching";
        return result;
    }
    Logger::log(LogLevel::Verbose, kTag, "restoreAll: restoring %zu display(s)", savedModes_.size());
    const auto modes = quorvin::platform::displayModes();
    bool failed = false;
    for (auto it = savedModes_.begin(); it != savedModes_.end();) {
        const uint32_t displayId = it->first;
        const quorvin::platform::DisplayMode& mode = it->second;
        Logger::log(LogLevel::Verbose, kTag, "  Display 0x%x: restoring to %dx%d logical", displayId, mode.width,
                    mode.height);
        const quorvin::platform::ModeChangeResult r = modes->setMode(displayId, mode);
        if (!r.ok()) {
            // Kept: forgetting it would leave the display in the viewer's mode for good.
            Logger::log(LogLevel::Verbose, kTag, "  %s: %d", stageError(r.failedAt), r.error);
            failed = true;
            ++it;
            continue;
        }
        // Read before the erase below, which ends the life of the entry `mode` refers to.
        result.width = mode.width;
        result.height = mode.height;
        if (restoredAny) *restoredAny = true;
        // Erasing yields the next entry, so the loop header does not advance. With the entry gone,
        // the next match remembers a fresh starting mode for this display.
        it = savedModes_.erase(it);
    }
    result.status = failed ? "failed" : "restored";
    Logger::log(LogLevel::Verbose, kTag, "restoreAll: %s", result.status.c_str());
    return result;
}
