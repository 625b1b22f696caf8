/*
 * Turns a display list into the numbered set a viewer sees, and that set into the JSON announcing
 * it. Setup happens through the callback during the walk, so the result lists an extra display
 * only after its setup succeeded.
 */
#include "host/multi_monitor.h"

#include "base/logger.h"

namespace quorvin::host {

namespace {

constexpr const char* kTag = "Host";

SharedDisplay describe(const DisplayIdentity& d, int logicalId) {
    return {d.index, logicalId, "Screen " + std::to_string(d.index + 1), d.width, d.height};
}

}  // namespace

std::vector<SharedDisplay> planSharedDisplays(const std::vector<DisplayIdentity>& inventory, int mainDisplay,
                                              const std::string& sessionId, const BindSharedDisplay& bind) {
    std::vector<SharedDisplay> out;
    int nextLogical = 1;
    for (const DisplayIdentity& d : inventory) {
        // Tested before the index limit, so a main display with index 5 still gets id 0.
        if (d.index == mainDisplay) {
            out.push_back(describe(d, 0));
            continue;
        }
        if (d.index < 0 || d.index > kMaxSharedDisplayIndex || nextLogical > kMaxLogicalDisplayId) {
            Logger::log(LogLevel::Basic, kTag, "Multi-monitor: logical id range exhausted, skipping display %d [%s]",
                        d.index, sessionId.c_str());
            continue;
        }
        if (!bind || !bind(d, static_cast<uint8_t>(nextLogical))) continue;
        out.push_back(describe(d, nextLogical));
        // Advances only after a successful bind, keeping ids gapless: with main 0, if display 1
        // fails, display 2 gets id 1.
        ++nextLogical;
    }
    return out;
}

nlohmann::json multiMonitorActiveMessage(const std::vector<SharedDisplay>& displays, int mainDisplayIndex) {
    // Explicitly an array, so no displays gives [] rather than null.
    nlohmann::json list = nlohmann::json::array();
    for (const SharedDisplay& d : displays) {
        list.push_back({{"displayIndex", d.displayIndex},
                        {"logicalId", d.logicalId},
                        {"name", d.name},
                        {"width", d.width},
                        {"height", d.height}});
    }
    return {{"type", "multimonitor-active"}, {"displays", list}, {"mainDisplayIndex", mainDisplayIndex}};
}

}  // namespace quorvin::host
