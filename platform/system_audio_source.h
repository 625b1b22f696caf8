// The sound this computer plays, as the host sends it to viewers: a recording of the default
// output's monitor, started asynchronously, delivering interleaved float chunks on the backend's
// own audio thread. Linux: libpulse (also pipewire-pulse) recording the default sink's monitor,
// leaving out this process's own playback. Headless: a scripted source (ScriptedAudioSource).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_format.h"

namespace quorvin::platform {

// One sound device a viewer may choose to listen to.
struct SystemAudioDevice {
    std::string id;
    std::string name;
    bool isDefault = false;
};

// Called on the backend's audio thread, one call at a time, never before the start handler has
// returned and never after AudioRecording::stop() has returned. `format` is what the samples
// are in (the sound server's answer to the request). Must not throw, must not stop the
// recording it is called for.
using AudioChunkHandler = std::function<void(const float* interleaved, uint32_t frames, const AudioFormat& format)>;

class AudioRecording {
public:
    // Stops the recording (as stop()).
    virtual ~AudioRecording() = default;
    // When it returns, no chunk handler call runs or will start. Any thread may call it,
    // including the start handler of this recording on the audio thread.
    virtual void stop() = 0;
    // What the chunks carry.
    virtual AudioFormat format() const = 0;
    // What is recorded, for log lines.
    virtual std::string describe() const = 0;
};

// Called exactly once per start: a running recording and an empty text, or null and the reason.
using AudioStartHandler = std::function<void(std::unique_ptr<AudioRecording> recording, const std::string& error)>;

struct AudioRecordingRequest {
    AudioFormat format;            // asked of the sound server, which converts to it
    std::string device;            // empty: the monitor of the default output; else a source name
    bool excludeOwnSound = true;   // leave out what this process plays (default output only)
    AudioChunkHandler onChunk;
};

class SystemAudioSource {
public:
    virtual ~SystemAudioSource() = default;
    // Starts a recording and returns at once. `onStarted` runs exactly once, on the audio thread
    // or (headless) on the calling thread; the backend gives up by itself after a bound of its
    // own (Linux: 10 s), so a caller that waits less must be ready for a late call.
    virtual void startRecording(AudioRecordingRequest request, AudioStartHandler onStarted) = 0;
    // The sound devices a viewer can choose: the one system-audio entry while a sound server
    // answers, none otherwise. May block for a short bounded time (Linux: 2 s).
    virtual std::vector<SystemAudioDevice> devices() = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<SystemAudioSource> systemAudioSource();
// Null restores the headless backend.
void installSystemAudioSource(std::shared_ptr<SystemAudioSource> backend);

// The single device the system-audio source offers.
SystemAudioDevice systemAudioDevice();

namespace headless {

// A deterministic source. Starts complete at once on the calling thread (or wait for
// completeStart() when `manualStart` is set); chunks reach running recordings only through
// deliver(), on the calling thread, in the format the caller gives.
class ScriptedAudioSource final : public SystemAudioSource {
public:
    struct Script {
        bool manualStart = false;   // starts wait for completeStart()
        std::string failWith;       // non-empty: every start fails with this text
        bool noDevices = false;     // devices() lists nothing
    };

    ScriptedAudioSource();
    ~ScriptedAudioSource() override;
    void startRecording(AudioRecordingRequest request, AudioStartHandler onStarted) override;
    std::vector<SystemAudioDevice> devices() override;

    void setScript(const Script& script);
    // Completes the oldest waiting start on the calling thread: with a running recording, or
    // failed with `error` when it is not empty. False when no start waits.
    bool completeStart(const std::string& error = {});
    size_t pendingStarts() const;
    // Hands the chunk to every running recording; returns how many took it.
    int deliver(const float* interleaved, uint32_t frames, const AudioFormat& format);
    int recordingsRunning() const;
    // Every request so far, oldest first (handlers left out).
    std::vector<AudioRecordingRequest> requests() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

std::shared_ptr<SystemAudioSource> makeSystemAudioSource();

}  // namespace headless
}  // namespace quorvin::platform
