// The host's system sound for its viewers: a shared capture cut into 20 ms Opus frames, each sent
// as one audio datagram to every listening session (one target per session: its media sender,
// or its send state for direct sending). SystemAudioCapture records the platform's system-audio
// source (platform/system_audio_source.h) at 48 kHz stereo.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvin {
class AsyncFrameSender;
struct UdpFecState;
class TargetSealer;
namespace platform {
class AudioRecording;
}
}  // namespace quorvin

// Thread contract: the owner (host session control) calls start, stop and the target operations
// from its threads; sendToAllTargets runs on the capture's audio thread. `targetsMutex_` guards
// the target list and is taken after the capture's PCM lock and before a sender's own lock.
class AudioCapture {
public:
    // One listening session. Exactly one of the two pointers is set. A target added with a
    // keep-alive holds its sender alive and reads `removed` before each send; one added without
    // neither owns nor keeps alive what it points to: the session's owner removes the target
    // before its sender (or send state) goes away.
    struct AudioTarget {
        std::string id;
        quorvin::UdpFecState* state = nullptr;       // direct sending
        quorvin::AsyncFrameSender* sender = nullptr;  // queued sending
        std::shared_ptr<const void> keepAlive;        // null unless added with one
        const std::atomic<bool>* removed = nullptr;   // set by the sender's owner once it is gone
        // Direct sending seals under the target's key (the fan-out thread's own context).
        std::shared_ptr<quorvin::TargetSealer> sealer;
    };

    AudioCapture() = default;
    virtual ~AudioCapture() = default;
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // True when the stream and its encoder run afterwards.
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const { return running_.load(); }

    // Adds a target unless one with this session id exists already (which then stays as it was).
    void addTarget(const std::string& sessionId, quorvin::AsyncFrameSender* sender);
    void addTarget(const std::string& sessionId, quorvin::UdpFecState* state);
    // A queued target whose sender lives in a record shared with its owner (the capture's
    // target handle): `keepAlive` keeps `sender` and `removed` valid for as long as the target
    // stays, so the owner removing its target while sound is being sent frees nothing under
    // it. Once `removed` is set the target is skipped; it stays listed until removeTarget.
    void addTarget(const std::string& sessionId, std::shared_ptr<const void> keepAlive, quorvin::AsyncFrameSender* sender,
                   const std::atomic<bool>* removed);
    void removeTarget(const std::string& sessionId);
    void clearTargets();
    bool hasTargets() const;
    size_t targetCount() const;
    std::vector<std::string> targetIds() const;  // in the order they were added

    // Wraps one Opus packet in the audio datagram and hands it to every target. The packet's
    // sequence number is taken (and advanced) whether or not anyone listens.
    void sendToAllTargets(const uint8_t* opus, uint32_t len);
    // The number the next packet will carry.
    uint16_t nextSequence() const { return audioSeq_.load(); }

protected:
    std::atomic<bool> running_{false};

private:
    mutable std::mutex targetsMutex_;
    std::vector<AudioTarget> targets_;
    std::atomic<uint16_t> audioSeq_{0};
};

// The system sound of the installed system-audio source. Thread contract: start, stop,
// setPcmTap and destruction from the owner's threads, one at a time; the samples arrive on the
// source's audio thread. The owner stops using the object before destroying it.
class SystemAudioCapture final : public AudioCapture {
public:
    // How long start() waits for the source, counted on the process clock from the request.
    static constexpr int64_t kStartTimeoutMs = 5000;
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kFrameSamples = 960;  // per channel: 20 ms at 48 kHz
    static constexpr int kBitrateBps = 64000;

    // Called with every 20 ms frame (960 stereo frames) before it is encoded, on the audio
    // thread under the capture's PCM lock: it must not call back into this object.
    using PcmTap = std::function<void(const float* interleavedStereo, uint32_t frames)>;

    SystemAudioCapture();
    ~SystemAudioCapture() override;

    // Makes the encoder and asks the source for a 48 kHz stereo recording, waiting at most
    // kStartTimeoutMs. True when running afterwards (at once when already running).
    bool start() override;
    // Ignores the device: there is one system sound.
    bool start(const std::string& device);
    void stop() override;
    void setPcmTap(PcmTap tap);

    struct Core;  // encoder, PCM buffer and tap, shared with the recording's chunk handler
    struct StartAttempt;

private:
    std::shared_ptr<Core> core_;
    std::unique_ptr<quorvin::platform::AudioRecording> recording_;
};
