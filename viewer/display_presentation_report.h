// The "displayPresentation" entries of the viewer's congestion report: one for the connection's
// main display and one per extra-display window, each saying whether the window is under local
// presentation pressure, why, and which frame rate it could keep up with, so the host lowers
// that display's rate instead of sending keyframes into a blocked presenter. The windows
// register here; the report thread builds the array.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "viewer/presentation_pressure.h"

namespace quorvin::viewer {

// The main display's pressure figures, from its render stage.
struct PrimaryPresentationSource {
    // The peak drawable wait since the last report, taken and reset.
    std::function<int64_t()> takePeakWaitMs;
    // Local pressure is reported until that steady ms.
    std::function<int64_t()> localPressureUntilMs;
    // Presentations refused so far.
    std::function<uint64_t()> presentBlocked;
};

// What a window entry was classed as (for the log line and tests).
const char* presentationClassName(int presentationClass);

// The windows register and unregister on the main thread; the report thread builds. The mutex
// guards only the window map: build() copies strong references under it, then reads each
// window without it.
class DisplayPresentationReport {
public:
    explicit DisplayPresentationReport(PresentationClock clock = &platform::clock);

    void registerWindow(std::shared_ptr<SubDisplayPresentation> window);
    void unregisterWindow(int displayIndex);
    void unregisterAll();
    size_t windows() const;

    // The array at the clock's now: the primary entry first (its defaults when `primary` is
    // null), then the windows in display order; windows that are gone are skipped.
    nlohmann::json build(const PrimaryPresentationSource* primary);

    // One entry each, at `nowMs` (tests call them directly).
    static nlohmann::json primaryEntry(const PrimaryPresentationSource* primary, int64_t nowMs);
    static nlohmann::json windowEntry(SubDisplayPresentation& window, int64_t nowMs);

private:
    const PresentationClock clock_;
    mutable std::mutex mutex_;
    std::map<int, std::weak_ptr<SubDisplayPresentation>> windows_;
};

}  // namespace quorvin::viewer
