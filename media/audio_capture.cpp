#include "media/audio_capture.h"

#include <algorithm>

#include "base/logger.h"

void AudioCapture::addTarget(const std::string& sessionId, quorvin::AsyncFrameSender* sender) {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    auto same = [&](const auto& t) { return t.first == sessionId; };
    if (std::any_of(targets_.begin(), targets_.end(), same)) return;
    targets_.emplace_back(sessionId, sender);
    Logger::log(LogLevel::Basic, "AudioCapture", "addTarget: %s (queued, total=%d)", sessionId.c_str(),
                static_cast<int>(targets_.size()));
}

void AudioCapture::removeTarget(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    auto it = std::find_if(targets_.begin(), targets_.end(), [&](const auto& t) { return t.first == sessionId; });
    if (it == targets_.end()) return;
    targets_.erase(it);
    Logger::log(LogLevel::Basic, "AudioCapture", "removeTarget: %s (remaining=%d)", sessionId.c_str(),
                static_cast<int>(targets_.size()));
}

bool AudioCapture::hasTargets() const {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    return !targets_.empty();
}

size_t AudioCapture::targetCount() const {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    return targets_.size();
}

// NOT YET WIRED: no system-audio stream on this platform yet.
bool SystemAudioCapture::start() {
    Logger::log(LogLevel::Basic, "AudioCapture", "System audio capture not available on this build");
    running_.store(false);
    return false;
}

void SystemAudioCapture::stop() { running_.store(false); }
