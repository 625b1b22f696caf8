// A whole session on 127.0.0.1 over the emulated link (tools/link): quorvin-server, a real host
// controller streaming the synthetic screen, a real viewer controller, and the link between the
// host's media socket and the viewer's, carrying the viewer's unreliable-channel messages
// (reports, NACKs, keyframe requests, ping answers) under the way back's conditions. Shared by
// the live link tests and bench_link_conditions.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "tools/link/link_emulator.h"
#include "lossy_link_support.h"

namespace quorvin::test {

// What the host's side of the session shows at one moment.
struct SessionReading {
    bool present = false;
    int tierNumber = 0;  // "WAN-7" is 7, higher is better; 0 without a tier
    std::string tierName;
    int32_t startupState = 0;
    bool wanTierActive = false;
    int pathFamily = 0;
    int32_t rttMs = 0;
    double bitrateBps = 0;  // the controller's current video bitrate
    uint32_t grantBps = 0;  // the primary display's last grant
    // The last bandwidth probe: when it took the link (steady ms, -1 before the first) and how
    // long it held it (0 while it still does).
    int64_t lastProbeStartMs = -1;
    int64_t lastProbeDurationMs = 0;
};

inline SessionReading readSession(HostController& host, const std::string& sid) {
    SessionReading r;
    std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(host).mutex);
    const auto it = HostControllerTestPeer::sessions(host).byId.find(sid);
    if (it == HostControllerTestPeer::sessions(host).byId.end()) return r;
    const auto& c = it->second->congestion;
    r.present = true;
    r.tierName = c.currentTierName();
    r.tierNumber = r.tierName.rfind("WAN-", 0) == 0 ? std::atoi(r.tierName.c_str() + 4) : 0;
    r.startupState = c.startupState();
    r.wanTierActive = c.wanTierActive();
    r.pathFamily = static_cast<int>(c.pathFamily());
    r.rttMs = c.rttEstimateMs();
    r.bitrateBps = c.currentBitrate();
    r.grantBps = it->second->target.lastDisplayGrant.bitrate;
    r.lastProbeStartMs = it->second->lastProbeStartMs;
    r.lastProbeDurationMs = it->second->probeInFlight ? 0 : it->second->lastProbeDurationMs;
    return r;
}

inline std::string describe(const SessionReading& r) {
    char line[256];
    std::snprintf(line, sizeof(line), "tier=%s startup=%d wanTier=%d path=%d rtt=%dms br=%.2fMbps grant=%.2fMbps",
                  r.tierName.empty() ? "none" : r.tierName.c_str(), r.startupState, r.wanTierActive ? 1 : 0,
                  r.pathFamily, r.rttMs, r.bitrateBps / 1e6, r.grantBps / 1e6);
    return line;
}

}  // namespace quorvin::test
