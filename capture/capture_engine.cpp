// NOT YET WIRED: the "no capture" engine. No display is ever captured, so the registry stays
// empty and every function behaves as it does for an unknown id.
#include "capture/capture_engine.h"

#include <atomic>

namespace {
std::atomic<CaptureEngineStandIn*> g_standIn{nullptr};
}  // namespace

void installCaptureEngineStandIn(CaptureEngineStandIn* standIn) { g_standIn.store(standIn); }

ResolutionManager::RestoreSummary ResolutionManager::restoreAll(bool* changed) {
    if (changed) *changed = false;
    return {"restoreAll: no originals saved — nothing to restore"};
}

int CaptureStart(const CaptureStartOpts& opts) {
    auto* s = g_standIn.load();
    return s ? s->start(opts) : -1;
}
void CaptureStop(int captureId) {
    if (auto* s = g_standIn.load()) s->stop(captureId);
}
bool CaptureIsRecording(int) { return false; }
void CaptureStopRecording(int) {}
bool CaptureAddUdpTarget(int, const std::string&) { return false; }
void CaptureRemoveUdpTarget(int, const std::string&) {}
void CapturePauseUdpTarget(int captureId, const std::string& targetName, bool paused) {
    if (auto* s = g_standIn.load()) s->pauseTarget(captureId, targetName, paused);
}
void CaptureRequestTargetKeyframe(int captureId, const std::string& targetName, const std::string& reason) {
    if (auto* s = g_standIn.load()) s->requestKeyframe(captureId, targetName, reason);
}
quorvin::AsyncFrameSender* CaptureGetUdpTargetSender(int captureId, const std::string& targetName) {
    auto* s = g_standIn.load();
    return s ? s->targetSender(captureId, targetName) : nullptr;
}
quorvin::UdpFecState* CaptureGetUdpTargetState(int, const std::string&) { return nullptr; }
int CaptureGetUdpTargetSocket(int, const std::string&) { return -1; }
void CaptureSetUdpTargetAddr(int, const std::string&, const std::string&, uint16_t) {}
uint32_t CaptureGetTargetPreEncodeSkips(int, const std::string&) { return 0; }
void CaptureSetTargetContentClass(int, const std::string&, uint8_t) {}
CaptureStats CaptureGetStats(int) { return {}; }
void CaptureGetFrameSize(int, int& width, int& height) {
    width = 0;
    height = 0;
}
void CaptureSetInputBurst(int, uint32_t) {}
void CaptureSetTargetScrollIntent(int, const std::string&) {}
void CaptureSetTargetRecoveryIdrPriority(int, const std::string&, uint32_t) {}
void CaptureClearTargetRecoveryProtect(int, const std::string&, const std::string&) {}
void CaptureHandleNackTarget(int, const std::string&, uint16_t, const int*, size_t, const int*, size_t) {}
CaptureRecordingTelemetry CaptureGetRecordingTelemetry(int) { return {}; }
std::vector<DisplayIdentity> CaptureListDisplays() {
    auto* s = g_standIn.load();
    return s ? s->displays() : std::vector<DisplayIdentity>{};
}
