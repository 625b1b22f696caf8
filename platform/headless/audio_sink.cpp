// The scripted headless audio sink; see audio_sink.h.
#include <algorithm>
#include <mutex>

#include "platform/audio_sink.h"

namespace quorvin::platform::headless {
namespace {

// One output's state, shared by its handle and pull().
struct OutputCore {
    std::mutex mutex;  // one pull at a time; stop() waits for it
    bool stopped = false;
    // Emptied by stop(), so whatever the handler captured is released then, even if a pull still
    // holds a reference to the core.
    AudioPullHandler pull;
    AudioFormat format;
};

// The owner's handle to an output. Destroying it stops the output, so letting go of the pointer
// from open() is enough to end pulling.
class ScriptedOutput final : public AudioOutput {
public:
    explicit ScriptedOutput(std::shared_ptr<OutputCore> core) : core_(std::move(core)) {}
    ~ScriptedOutput() override { stop(); }
    void stop() override {
        // pull() runs the handler under this same mutex, so once stop() returns no handler call is
        // running and none will start. The handler must not call stop() itself: the mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->stopped = true;
        core_->pull = nullptr;
    }
    std::string describe() const override { return "scripted sink"; }

private:
    std::shared_ptr<OutputCore> core_;
};

}  // namespace

// Lock order: this mutex first, then an output's own. pull() lets go of this one before running a
// handler, so a slow handler does not hold up open() or setScript().
struct ScriptedAudioSink::Shared {
    mutable std::mutex mutex;  // guards everything below
    Script script;
    // Weak, so the sink does not keep an output alive; the lasting reference is the one in
    // ScriptedOutput.
    std::vector<std::weak_ptr<OutputCore>> outputs;  // oldest first
    AudioFormat lastFormat;

    std::shared_ptr<OutputCore> newestOpen() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) {
            auto core = it->lock();
            if (!core) continue;
            std::lock_guard<std::mutex> coreLock(core->mutex);
            if (!core->stopped) return core;
        }
        return nullptr;
    }
};

ScriptedAudioSink::ScriptedAudioSink() : shared_(std::make_shared<Shared>()) {}
ScriptedAudioSink::~ScriptedAudioSink() = default;

std::unique_ptr<AudioOutput> ScriptedAudioSink::open(AudioOutputRequest request, std::string* error) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // A scripted failure leaves early, before the request's handler is taken or lastFormat is
    // updated.
    if (!shared_->script.failWith.empty()) {
        if (error) *error = shared_->script.failWith;
        return nullptr;
    }
    auto core = std::make_shared<OutputCore>();
    core->pull = std::move(request.pull);
    core->format = request.format;
    shared_->lastFormat = request.format;
    auto& o = shared_->outputs;
    // Entries of destroyed outputs are dropped here, so the list does not grow with each open and
    // close.
    o.erase(std::remove_if(o.begin(), o.end(), [](const auto& w) { return w.expired(); }), o.end());
    o.push_back(core);
    return std::make_unique<ScriptedOutput>(std::move(core));
}

void ScriptedAudioSink::setScript(const Script& script) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->script = script;
}

std::vector<float> ScriptedAudioSink::pull(uint32_t frames) {
    auto core = shared_->newestOpen();
    if (!core) return {};
    std::lock_guard<std::mutex> lock(core->mutex);
    // Checked again because the output may have been stopped after newestOpen() released its lock.
    if (core->stopped || !core->pull) return {};
    // Zero-filled, so samples the handler leaves alone read as 0.0. 480 frames of 2 channels give
    // 960 floats; a negative channel count is taken as 0.
    std::vector<float> out(static_cast<size_t>(frames) * static_cast<size_t>(std::max(core->format.channels, 0)));
    core->pull(out.data(), frames);
    return out;
}

int ScriptedAudioSink::outputsOpen() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    int n = 0;
    for (const auto& w : shared_->outputs) {
        auto core = w.lock();
        if (!core) continue;
        std::lock_guard<std::mutex> coreLock(core->mutex);
        n += core->stopped ? 0 : 1;
    }
    return n;
}

AudioFormat ScriptedAudioSink::lastFormat() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->lastFormat;
}

std::shared_ptr<AudioSink> makeAudioSink() { return std::make_shared<ScriptedAudioSink>(); }

}  // namespace quorvin::platform::headless
