// Reading and judging the viewer's per-display presentation entries.
#include "congestion/presentation_pressure.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/switches.h"
#include "congestion/feedback_report.h"
#include "congestion/recovery_policy.h"

namespace quorvin {

namespace viewer_presentation {

// Gathers the four switches from one lookup, which a caller may replace with its own. No switch is
// combined with the version switch here; the helpers below do that.
PresentationSwitches readPresentationSwitches(const EnvLookup& env) {
    auto get = [&env](const char* name) { return switches::read(env, name); };
    PresentationSwitches s;
    s.presentationV2 = switches::onUnlessZero(get("QUORVIN_VIEWER_PRESENTATION_V2"));
    s.reasonPassthrough = switches::onUnlessZero(get("QUORVIN_VIEWER_REASON_PASSTHROUGH"));
    s.localPressureFeedback = switches::onUnlessZero(get("QUORVIN_VIEWER_LOCAL_PRESSURE_FEEDBACK"));
    s.lanLocalPressureNoIdr = switches::onUnlessZero(get("QUORVIN_LAN_LOCAL_PRESSURE_NO_IDR"));
    return s;
}

const PresentationSwitches& presentationSwitches() {
    // Read once in the program, and again after a test changed an override.
    static const switches::CachedSnapshot<PresentationSwitches> instance([] { return readPresentationSwitches(); });
    return instance.get();
}

// The version switch acts as a master: with it off, this and the next two helpers return false
// whatever their own switches say.
bool viewerReasonPassthroughEnabled() {
    return presentationSwitches().presentationV2 && presentationSwitches().reasonPassthrough;
}
bool localPressureFeedbackEnabled() {
    return presentationSwitches().presentationV2 && presentationSwitches().localPressureFeedback;
}
bool lanLocalPressureNoIdrEnabled() {
    return presentationSwitches().presentationV2 && presentationSwitches().lanLocalPressureNoIdr;
}

// Matches whole strings only. The null check must come first, because building a string_view from
// a null pointer is undefined. The hard backlog reason, viewer-h264-backlog-hard, is not in the
// list, so it returns false here.
bool isLocalPressureNoIdrReason(const char* reason) {
    if (reason == nullptr) return false;
    const std::string_view r(reason);
    return r == "viewer-present-blocked" || r == "viewer-h264-backlog-soft" || r == "viewer-render-backlog-soft" ||
           r == "decode-backpressure";
}

}  // namespace viewer_presentation

namespace {

// Beyond any real number of displays; keeps a hostile index out of the host's arithmetic.
constexpr int32_t kMaxWireDisplayIndex = 1000;

// Unsigned values are tested first because the JSON library also reports them as integers, and one
// above the int64 maximum must saturate instead of turning negative.
int64_t readPeakMs(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(viewer_presentation::kUnboundedPeakMs) ? viewer_presentation::kUnboundedPeakMs
                                                                                : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return std::max<int64_t>(v.get<int64_t>(), 0);
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Casting a NaN or an infinity to an integer is undefined, so both become 0, as negative
        // waits do. A fraction is cut off: 250.9 gives 250.
        if (!std::isfinite(d) || d <= 0.0) return 0;
        // 9.2e18 is the largest double below 2^63, so the conversion cannot overflow.
        if (d >= 9.2e18) return viewer_presentation::kUnboundedPeakMs;
        return static_cast<int64_t>(d);
    }
    return 0;
}

}  // namespace

// The entry is reset before anything is read, so a reused object keeps nothing from an earlier
// report, and after a false return it holds plain defaults.
bool parsePresentationEntry(const nlohmann::json& value, PresentationEntry& entry) {
    entry = PresentationEntry{};
    if (!value.is_object()) return false;
    if (auto it = value.find("displayIndex"); it != value.end() && it->is_number()) {
        // Read as a double so that the clamp comes before the narrowing cast: 5e9 becomes 1000,
        // 2.7 becomes 2, and each negative value becomes -1, the primary display.
        const double d = it->get<double>();
        entry.displayIndex = d < 0 ? -1 : static_cast<int32_t>(std::min<double>(d, kMaxWireDisplayIndex));
    }
    if (auto it = value.find("localPressure"); it != value.end() && it->is_boolean()) {
        entry.localPressure = it->get<bool>();
    }
    if (auto it = value.find("presentWaitPeakMs"); it != value.end()) entry.presentWaitPeakMs = readPeakMs(*it);
    if (auto it = value.find("reason"); it != value.end() && it->is_string()) {
        entry.reason = sanitizeReasonText(it->get_ref<const std::string&>(), kRecordReasonMaxChars);
    }
    const auto count = [&](const char* key) {
        auto it = value.find(key);
        return it == value.end() ? 0 : readReportedCount(*it);
    };
    entry.suggestedMaxFps = count("suggestedMaxFps");
    entry.h264QueueDepth = count("h264QueueDepth");
    entry.renderQueueDepth = count("renderQueueDepth");
    return true;
}

int32_t presentationPhysicalDisplay(int32_t wireDisplay, int32_t primaryDisplayIndex) {
    if (wireDisplay >= 0) return wireDisplay;
    return primaryDisplayIndex < 0 ? 0 : primaryDisplayIndex;
}

// The order of the tests matters. Starvation is ruled out first, because capping a viewer that
// waits for frames would slow it further; contradictory claims come next, and only then are caps
// considered.
PresentationDecision decidePresentationPressure(const PresentationEntry& e) {
    using namespace viewer_presentation;
    PresentationDecision d;
    // A blocked present with both queues empty and no measured wait has nothing to present, so it
    // counts as starvation and not as pressure.
    const bool starvedPresent = e.reason == "viewer-present-blocked" && e.h264QueueDepth == 0 &&
                                e.renderQueueDepth == 0 && e.presentWaitPeakMs == 0;
    if (e.reason == "upstream-starved" || starvedPresent) {
        d.action = PresentationAction::UpstreamStarved;
        return d;
    }
    if (e.localPressure && e.reason == "none" && e.presentWaitPeakMs == 0 && e.suggestedMaxFps == 0) {
        d.action = PresentationAction::InvariantViolation;
        return d;
    }

    // From here each outcome carries this flag, Subfloor and None included; the two returns above
    // leave it false.
    d.noteLocalPressure = true;
    // A hard backlog gets its cap even without the localPressure flag or a measured wait.
    if (e.reason == "viewer-h264-backlog-hard") {
        d.fpsCap = 30;
        d.holdMs = 2000;
    } else if (e.localPressure && e.presentWaitPeakMs >= kPressureFloorMs) {
        // The last table row excludes its upper bound, which is this very value, so the loop below
        // would match no row. Without a suggestion from the viewer, no cap results.
        if (e.presentWaitPeakMs == kUnboundedPeakMs) {
            if (e.suggestedMaxFps > 0) {
                d.fpsCap = e.suggestedMaxFps;
                d.holdMs = 2000;
            }
        } else {
            for (const CadenceResponseTier& row : kCadenceResponseTiers) {
                if (e.presentWaitPeakMs < row.minPeakMs || e.presentWaitPeakMs >= row.maxPeakMs) continue;
                // The viewer's suggestion can only lower the row's rate. A 350 ms peak selects 45
                // fps for 2000 ms; a suggestion of 40 makes it 40, and one of 60 leaves it at 45.
                d.fpsCap = e.suggestedMaxFps > 0 ? std::min(row.fps, e.suggestedMaxFps) : row.fps;
                d.holdMs = row.holdMs;
                break;
            }
        }
    } else if (e.localPressure) {
        d.action = PresentationAction::Subfloor;
        return d;
    }
    // Both values must be set for a cap. An entry without pressure, for example, reaches this line
    // with zeros and keeps the action None.
    if (d.fpsCap >= 1 && d.holdMs >= 1) d.action = PresentationAction::Cap;
    return d;
}

// Zero means no refresh has been sent yet, so the first is due at once. After one at 10000, the
// next is due from 11500 on.
bool upstreamStarvedRefreshDue(int64_t lastRefreshMs, int64_t nowMs) {
    return lastRefreshMs == 0 || nowMs - lastRefreshMs >= kUpstreamStarvedRefreshSpacingMs;
}

}  // namespace quorvin
