// Builders of the greeting messages; see greeting_messages.h.
#include "host/greeting_messages.h"

#include <cstdlib>
#include <string>

#include "base/switches.h"

namespace quorvin::host {

// Builds the greeting as JSON objects told apart by their "type" field; nothing is sent or stored
// here. The display picked from the inventory supplies the size and scale for the screen-info
// message, while the display-list message describes the whole inventory. The functions at the end
// read the host user's priority switch and work out how much of a hold is left, the length that
// the override message carries as holdMs.
PrimaryDisplay primaryDisplayOf(const std::vector<DisplayIdentity>& inventory) {
    PrimaryDisplay out;
    // An empty inventory yields the defaults: index 0, size 0 by 0, scale 1.
    if (inventory.empty()) return out;
    size_t pos = 0;
    for (size_t i = 0; i < inventory.size(); ++i) {
        if (inventory[i].primary) {
            pos = i;
            break;
        }
    }
    const DisplayIdentity& d = inventory[pos];
    // With no display marked primary, the size and scale come from the first entry but the index
    // is 0, whatever that entry's own index is.
    out.index = inventory[pos].primary ? d.index : 0;
    out.width = d.width;
    out.height = d.height;
    out.scaleFactor = static_cast<int>(d.backingScale);
    return out;
}

json hostCapabilitiesMessage() {
    return json{{"type", "host-capabilities"},
                {"capabilities", {{"initialPermissionBurst", true}, {"fileTransferPermission", true}}}};
}

json inputControlMessage(bool granted) { return json{{"type", "input-control"}, {"granted", granted}}; }

// The active field is fixed at true, so this message can only announce a hold, not its end.
json hostLocalInputOverrideMessage(int64_t holdMs, int seq) {
    return json{{"type", "host-local-input-override"}, {"active", true}, {"holdMs", holdMs}, {"seq", seq}};
}

json viewPausedMessage(bool paused) { return json{{"type", "view-paused"}, {"paused", paused}}; }

json audioStoppedMessage() { return json{{"type", "audio-stopped"}}; }

json fileTransferPermissionMessage(bool enabled) {
    return json{{"type", "file-transfer-permission"}, {"enabled", enabled}};
}

json audioDevicesMessage() {
    return json{{"type", "audio-devices"},
                {"devices", json::array({{{"id", "system"}, {"name", "System Audio"}, {"isDefault", true}}})}};
}

json screenInfoMessage(const PrimaryDisplay& primary) {
    return json{{"type", "screen-info"},
                {"width", primary.width},
                {"height", primary.height},
                {"scaleFactor", primary.scaleFactor},
                {"platform", "mac"}};
}

json displayListMessage(const std::vector<DisplayIdentity>& inventory, int activeIndex) {
    // Starting from an explicit array makes an empty inventory go out as [] and not as null.
    json displays = json::array();
    for (const DisplayIdentity& d : inventory) {
        // Names count from one, so index 0 is "Screen 1". The signed casts drop fractions and keep
        // negative positions, and the primary flag goes out under two keys.
        displays.push_back({{"index", d.index},
                            {"name", "Screen " + std::to_string(d.index + 1)},
                            {"width", d.width},
                            {"height", d.height},
                            {"left", static_cast<int64_t>(d.boundsX)},
                            {"top", static_cast<int64_t>(d.boundsY)},
                            {"primary", d.primary},
                            {"isPrimary", d.primary}});
    }
    return json{{"type", "display-list"}, {"activeIndex", activeIndex}, {"displays", std::move(displays)}};
}

bool hostLocalInputPrioritySwitchOn(const char* value) {
    return switches::flag(value, true, true, switches::OffWhen::OffWordAnyCase);
}

bool hostLocalInputPrioritySwitchOnNow() {
    return hostLocalInputPrioritySwitchOn(switches::read({}, "QUORVIN_HOST_LOCAL_INPUT_PRIORITY"));
}

// The first reading decides whether the hold runs, the second how long it still lasts. With
// untilMs 1000, readings 990 and 992 give 8; readings 990 and 1005 give 0, not nullopt, because
// the hold ran out in between. A first reading of exactly 1000 already gives nullopt.
std::optional<int64_t> hostLocalInputHoldMs(bool switchOn, int64_t untilMs, int64_t nowMs, int64_t laterNowMs) {
    if (!switchOn || nowMs >= untilMs) return std::nullopt;
    const int64_t remaining = untilMs - laterNowMs;
    return remaining > 0 ? remaining : 0;
}

}  // namespace quorvin::host
