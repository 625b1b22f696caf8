// The dispatcher's hand-over probe; see control_route_probe.h.
#include "host/control_route_probe.h"

#include <atomic>
#include <mutex>

namespace quorvin::host {

namespace {

// Lets noteControlRoute return without touching the mutex while no probe is set; the probe itself
// is read and written only under probeMutex().
std::atomic<bool> g_installed{false};

std::mutex& probeMutex() {
    static std::mutex m;
    return m;
}
ControlRouteProbe& probeSlot() {
    static ControlRouteProbe slot;
    return slot;
}

}  // namespace

void setControlRouteProbe(ControlRouteProbe probe) {
    std::lock_guard<std::mutex> lock(probeMutex());
    // Read before the move below, which leaves the parameter's state unspecified.
    g_installed.store(static_cast<bool>(probe));
    probeSlot() = std::move(probe);
}

void noteControlRoute(const std::string& sessionId, const char* route, const nlohmann::json& detail) {
    if (!g_installed.load(std::memory_order_relaxed)) return;
    ControlRouteProbe copy;
    {
        // Copied out so the probe runs unlocked; it may have been removed since the flag was read,
        // hence the check before the call.
        std::lock_guard<std::mutex> lock(probeMutex());
        copy = probeSlot();
    }
    if (copy) copy(sessionId, route, detail);
}

}  // namespace quorvin::host
