// Builders of the capture pipeline's messages; see capture_pipeline_messages.h.
#include "host/capture_pipeline_messages.h"

#include <cstdio>
#include <system_error>

namespace quorvin::host {

// Builds the JSON messages for a viewer and picks the path of a recording. The message builders
// copy their arguments into a fresh object beside fixed fields and keep no state, so they can be
// called in any order. The path builder also reads the file system, to check the folder, but
// creates nothing there.
json udpEndpointMessage(const std::string& localAddress, int localPort, const std::string& publicAddress,
                        int publicPort, uint32_t transportEpoch) {
    return json{{"type", "udp-endpoint"},
                {"localAddress", localAddress},
                {"localPort", localPort},
                {"address", publicAddress},
                {"port", publicPort},
                {"transportEpoch", transportEpoch}};
}

json useEncodedVideoMessage(int width, int height) {
    return json{{"type", "use-encoded-video"}, {"codec", "h264"}, {"width", width}, {"height", height}};
}

json pipelineResetMessage() { return json{{"type", "pipeline-reset"}}; }

json screenSwitchedMessage(int activeIndex) { return json{{"type", "screen-switched"}, {"activeIndex", activeIndex}}; }

// Shares its type with the plain switch message, so only the extra reason and previousIndex fields
// tell the two apart.
json screenSwitchedFallbackMessage(int activeIndex, int previousIndex) {
    return json{{"type", "screen-switched"},
                {"activeIndex", activeIndex},
                {"reason", "primary-display-missing"},
                {"previousIndex", previousIndex}};
}

json switchedScreenInfoMessage(int width, int height) {
    return json{{"type", "screen-info"}, {"width", width}, {"height", height}, {"scaleFactor", 1}, {"platform", "mac"}};
}

json fallbackResolutionStateMessage(const FallbackResolutionState& s) {
    // Both flags must hold, so ownedByThisSession counts for nothing while no modes are owned.
    // With modesOwned true and ownedByThisSession false, restoring is off and control is refused
    // even if remote changes are allowed; with modesOwned false, control follows
    // remoteChangeAllowed alone.
    const bool owner = s.modesOwned && s.ownedByThisSession;
    return json{{"type", "resolution-state"},
                {"enabled", s.modesOwned},
                {"applied", s.modesOwned},
                {"restorable", owner},
                {"ownerSession", owner},
                {"canControlResolution", s.remoteChangeAllowed && (owner || !s.modesOwned)},
                {"canRestoreResolution", owner},
                {"ownerViewerName", s.ownerViewerName},
                {"hostPlatform", "mac"},
                {"currentWidth", s.currentWidth},
                {"currentHeight", s.currentHeight},
                {"currentUnits", "physical-pixels"},
                {"requestedWidth", 0},
                {"requestedHeight", 0},
                {"requestedUnits", ""},
                {"reason", "primary-display-missing-fallback"},
                {"error", ""}};
}

std::optional<std::filesystem::path> recordingFilePath(const std::string& folder, const std::tm& t, std::string* why,
                                                       RecordingReport::Outcome* outcome) {
    // Either pointer may be null. Both are written only on refusal, so after a success they keep
    // their earlier values.
    auto refuse = [why, outcome](const char* reason,
                                 RecordingReport::Outcome told) -> std::optional<std::filesystem::path> {
        if (why) *why = reason;
        if (outcome) *outcome = told;
        return std::nullopt;
    };
    using Outcome = RecordingReport::Outcome;
    if (folder.empty()) return refuse("no folder set", Outcome::FolderMissing);
    std::error_code ec;
    const std::filesystem::path dir(folder);
    // The error_code overload reports a failed lookup through ec instead of throwing. It follows
    // symbolic links, so a link to a directory is accepted.
    const auto status = std::filesystem::status(dir, ec);
    if (ec || !std::filesystem::exists(status)) return refuse("folder does not exist", Outcome::FolderMissing);
    if (!std::filesystem::is_directory(status)) return refuse("not a folder", Outcome::NotAFolder);
    char name[128];
    // tm_year counts from 1900 and tm_mon from 0: 125, 0, 9 at 07:05:03 gives
    // quorvin_20250109_070503.mp4. Calls within the same second yield the same name.
    std::snprintf(name, sizeof(name), "quorvin_%04d%02d%02d_%02d%02d%02d.mp4", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return dir / name;
}

}  // namespace quorvin::host
