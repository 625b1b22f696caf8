// The host's system-audio source: a shared capture whose Opus packets fan out to the listening
// viewers, one target per session (the session's primary media sender).
//
// The target table is complete. NOT YET WIRED: the system-audio stream and its Opus encoder;
// SystemAudioCapture::start() reports that no stream could be started.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvin {
class AsyncFrameSender;
}

// Thread-safe: the target table has its own lock (a leaf: nothing else is taken under it).
class AudioCapture {
public:
    AudioCapture() = default;
    virtual ~AudioCapture() = default;
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // True when the stream and its encoder run.
    virtual bool start() = 0;
    virtual void stop() = 0;
    bool isRunning() const { return running_.load(); }

    // Adds (sessionId, sender) unless a target of that session exists already.
    void addTarget(const std::string& sessionId, quorvin::AsyncFrameSender* sender);
    void removeTarget(const std::string& sessionId);
    bool hasTargets() const;
    size_t targetCount() const;

protected:
    std::atomic<bool> running_{false};

private:
    mutable std::mutex targetsMutex_;
    std::vector<std::pair<std::string, quorvin::AsyncFrameSender*>> targets_;
};

class SystemAudioCapture final : public AudioCapture {
public:
    SystemAudioCapture() = default;
    ~SystemAudioCapture() override { stop(); }
    bool start() override;
    void stop() override;
};
