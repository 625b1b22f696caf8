// The messages the capture pipeline sends a viewer when its stream starts, moves to another
// display or falls back from an unplugged one, and the name of an automatic recording's file.
// Pure: the controller decides when to send them.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/recording_report.h"

namespace quorvin::host {

using json = nlohmann::json;

// Where the session's media comes from: the host's LAN address and the target socket's port,
// the public address STUN reported for that socket (empty and 0 without one), and the transport
// epoch the viewer must quote back.
json udpEndpointMessage(const std::string& localAddress, int localPort, const std::string& publicAddress,
                        int publicPort, uint32_t transportEpoch);
json useEncodedVideoMessage(int width, int height);
json pipelineResetMessage();
// After a display switch: only the new display's index.
json screenSwitchedMessage(int activeIndex);
// After the session's display was unplugged and it was moved to another one.
json screenSwitchedFallbackMessage(int activeIndex, int previousIndex);
// The picture size after a display switch; the scale is always reported as 1 there.
json switchedScreenInfoMessage(int width, int height);

// What the viewer is told of the host's display modes after such a fallback.
struct FallbackResolutionState {
    bool modesOwned = false;          // some session owns changed display modes
    bool ownedByThisSession = false;
    bool remoteChangeAllowed = false;  // the host user's policy
    std::string ownerViewerName;
    int currentWidth = 0;
    int currentHeight = 0;
};
json fallbackResolutionStateMessage(const FallbackResolutionState& state);

// "<folder>/quorvin_YYYYMMDD_HHMMSS.mp4" from the local time, however long the folder's path.
// nullopt, with the reason in `why` (and as the host user is told it in `outcome`), when the
// folder is empty, missing or not a folder: the recording would otherwise fail only when its
// first sample is written.
std::optional<std::filesystem::path> recordingFilePath(const std::string& folder, const std::tm& localTime,
                                                       std::string* why,
                                                       RecordingReport::Outcome* outcome = nullptr);

}  // namespace quorvin::host
