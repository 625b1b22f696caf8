// Where the viewer plays the host's sound: one playback stream per output, which pulls
// interleaved float PCM from its owner on the sink's own audio thread. Linux: a libpulse playback
// stream on the default (or a named) sink. Headless: a scripted sink whose output the caller
// pulls by hand (ScriptedAudioSink).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_format.h"

namespace quorvin::platform {

// Fills all `frames` frames (frames x channels floats) of `out`; on the sink's audio thread, one
// call at a time. It should only copy: the sound server waits for it. Must not throw and must
// not stop the output it is called for.
using AudioPullHandler = std::function<void(float* out, uint32_t frames)>;

struct AudioOutputRequest {
    AudioFormat format;
    std::string device;  // empty: the default output; else a sink name
    AudioPullHandler pull;
};

class AudioOutput {
public:
    // Stops the output (as stop()).
    virtual ~AudioOutput() = default;
    // When it returns, no pull runs or will start. Idempotent; any thread but a pull.
    virtual void stop() = 0;
    virtual std::string describe() const = 0;
};

class AudioSink {
public:
    virtual ~AudioSink() = default;
    // Opens a playing output, or returns null with the reason in `error`. Blocks until the
    // stream plays or a bound of its own passes (Linux: 5 s). Not from an audio thread.
    virtual std::unique_ptr<AudioOutput> open(AudioOutputRequest request, std::string* error) = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<AudioSink> audioSink();
// Null restores the headless backend.
void installAudioSink(std::shared_ptr<AudioSink> backend);

namespace headless {

// A deterministic sink: opens succeed (unless scripted to fail) and nothing pulls by itself;
// pull() plays the audio thread's part on the calling thread.
class ScriptedAudioSink final : public AudioSink {
public:
    struct Script {
        std::string failWith;  // non-empty: every open fails with this text
    };

    ScriptedAudioSink();
    ~ScriptedAudioSink() override;
    std::unique_ptr<AudioOutput> open(AudioOutputRequest request, std::string* error) override;

    void setScript(const Script& script);
    // Pulls `frames` frames from the newest open output; empty when none is open.
    std::vector<float> pull(uint32_t frames);
    int outputsOpen() const;
    // The format of the newest open, or nothing-opened's default.
    AudioFormat lastFormat() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

std::shared_ptr<AudioSink> makeAudioSink();

}  // namespace headless
}  // namespace quorvin::platform
