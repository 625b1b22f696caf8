// The messages a viewer is greeted with when its "input" channel opens, built from the
// session's flags and the display inventory. Pure: the controller decides when to send them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture_engine.h"

namespace quorvin::host {

using json = nlohmann::json;

// The display a viewer sees first: the first one the platform names main, else index 0.
struct PrimaryDisplay {
    int index = 0;
    int32_t width = 0;
    int32_t height = 0;
    int scaleFactor = 1;  // backing scale truncated toward zero
};
PrimaryDisplay primaryDisplayOf(const std::vector<DisplayIdentity>& inventory);

json hostCapabilitiesMessage();
json inputControlMessage(bool granted);
json hostLocalInputOverrideMessage(int64_t holdMs, int seq);
json viewPausedMessage(bool paused);
json audioStoppedMessage();
json fileTransferPermissionMessage(bool enabled);
json audioDevicesMessage();
json screenInfoMessage(const PrimaryDisplay& primary);
json displayListMessage(const std::vector<DisplayIdentity>& inventory, int activeIndex);

// The host user's input-priority switch: on unless the value is "0" or "false" in any case.
// Null (unset) and empty mean on.
bool hostLocalInputPrioritySwitchOn(const char* value);
// The same for the environment's QUORVIN_HOST_LOCAL_INPUT_PRIORITY, read afresh on each call.
bool hostLocalInputPrioritySwitchOnNow();

// The remaining host-user hold in ms to announce, or nullopt when the hold is not running.
// `nowMs` and `laterNowMs` are two readings of the steady clock, the second for the hold length.
std::optional<int64_t> hostLocalInputHoldMs(bool switchOn, int64_t untilMs, int64_t nowMs, int64_t laterNowMs);

}  // namespace quorvin::host
