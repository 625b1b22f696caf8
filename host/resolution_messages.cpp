// The "resolution-state" message of a report; see display_mode_state.h.
#include "host/display_mode_state.h"

namespace quorvin::host {

// Builds the report as one flat JSON object. The keys set here are in each message; the
// per-display keys come only with a per-display result, so a reader must cope with their absence.
nlohmann::json resolutionStateMessage(const ResolutionStateReport& r) {
    // The two sizes can be in different units: the current one is labelled logical points, the
    // requested one carries the units of its request, so compare them only after reading both unit
    // fields.
    nlohmann::json m{{"type", "resolution-state"},
                     {"enabled", r.enabled},
                     {"applied", r.applied},
                     {"restorable", r.restorable},
                     {"ownerSession", r.ownerSession},
                     {"canControlResolution", r.canControlResolution},
                     {"canRestoreResolution", r.canRestoreResolution},
                     {"ownerViewerName", r.ownerName},
                     {"hostPlatform", "mac"},
                     {"currentWidth", r.result.currentWidth},
                     {"currentHeight", r.result.currentHeight},
                     {"currentUnits", "logical-points"},
                     {"requestedWidth", r.request.width},
                     {"requestedHeight", r.request.height},
                     {"requestedUnits", r.request.units},
                     {"reason", r.reason},
                     {"error", r.error}};
    if (r.perDisplay && !r.perDisplay->displays.empty()) {
        m["displays"] = quorvin::resolution::toDisplaysArray(r.perDisplay->displays);
        m["partialApply"] = r.perDisplay->partialApply;
        m["allApplied"] = r.perDisplay->allApplied;
        if (r.withPartialRestore) m["partialRestore"] = false;
    }
    // Without per-display results the message ends with "error" as its last added field.
    return m;
}

}  // namespace quorvin::host
