// The scripted headless system-audio source; see system_audio_source.h.
#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/system_audio_source.h"

namespace quorvin::platform::headless {
namespace {

// One recording's state, shared by its handle and deliver().
struct RecordingCore {
    // Not recursive and held while onChunk runs, so a chunk handler must not stop or destroy its
    // own recording.
    std::mutex mutex;  // one delivery at a time; stop() waits for it
    bool stopped = false;
    AudioChunkHandler onChunk;
    AudioFormat format;
};

class ScriptedRecording final : public AudioRecording {
public:
    explicit ScriptedRecording(std::shared_ptr<RecordingCore> core) : core_(std::move(core)) {}
    ~ScriptedRecording() override { stop(); }
    // Waits for a chunk in progress, after which the handler is not called again. Clearing it also
    // releases whatever it captured. A repeated call changes nothing, so the destructor can call
    // this after an explicit stop.
    void stop() override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->stopped = true;
        core_->onChunk = nullptr;
    }
    // Read without the lock because complete() sets the format before the handle exists, and
    // nothing here changes it later.
    AudioFormat format() const override { return core_->format; }
    std::string describe() const override { return "scripted source"; }

private:
    std::shared_ptr<RecordingCore> core_;
};

// A start request held back until completeStart() decides how it ends.
struct PendingStart {
    AudioRecordingRequest request;
    AudioStartHandler onStarted;
};

}  // namespace

struct ScriptedAudioSource::Shared {
    mutable std::mutex mutex;  // guards everything below
    Script script;
    std::deque<PendingStart> pending;
    // Weak, so the handle owns the recording's lifetime; deliver() prunes entries whose handle is
    // gone.
    std::vector<std::weak_ptr<RecordingCore>> recordings;
    std::vector<AudioRecordingRequest> requests;

    // Runs the start handler outside the lock; the recording takes chunks once it has returned.
    void complete(PendingStart start, const std::string& error) {
        // An empty error string means success. On failure the handler gets a null recording and
        // the text, and nothing is registered.
        if (!error.empty()) {
            start.onStarted(nullptr, error);
            return;
        }
        auto core = std::make_shared<RecordingCore>();
        core->onChunk = std::move(start.request.onChunk);
        core->format = start.request.format;
        start.onStarted(std::make_unique<ScriptedRecording>(core), std::string());
        // The lock is taken only after the handler has returned, so the handler may call back into
        // the source. If it drops the handle at once, the core is already stopped and its weak
        // entry expires when this method ends.
        std::lock_guard<std::mutex> lock(mutex);
        recordings.push_back(core);
    }
};

ScriptedAudioSource::ScriptedAudioSource() : shared_(std::make_shared<Shared>()) {}
ScriptedAudioSource::~ScriptedAudioSource() = default;

void ScriptedAudioSource::startRecording(AudioRecordingRequest request, AudioStartHandler onStarted) {
    PendingStart start{std::move(request), std::move(onStarted)};
    std::string failWith;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        AudioRecordingRequest logged = start.request;
        // The log keeps the request without its chunk handler, so that logging does not keep the
        // handler's captures alive.
        logged.onChunk = nullptr;
        shared_->requests.push_back(std::move(logged));
        // A scripted failure wins over manual start: it is reported at once from startRecording()
        // and is not queued.
        if (shared_->script.manualStart && shared_->script.failWith.empty()) {
            shared_->pending.push_back(std::move(start));
            return;
        }
        failWith = shared_->script.failWith;
    }
    // Called with the lock released, since the start handler runs inside complete(), which also
    // takes the same mutex to register the recording.
    shared_->complete(std::move(start), failWith);
}

std::vector<SystemAudioDevice> ScriptedAudioSource::devices() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->script.noDevices) return {};
    return {systemAudioDevice()};
}

void ScriptedAudioSource::setScript(const Script& script) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->script = script;
}

// Finishes the oldest waiting start. With two queued, completeStart("") makes the first succeed
// and completeStart("busy") then fails the second; a third call finds the queue empty and returns
// false.
bool ScriptedAudioSource::completeStart(const std::string& error) {
    PendingStart start;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->pending.empty()) return false;
        // Removed from the queue under the lock, so two callers cannot complete the same start.
        start = std::move(shared_->pending.front());
        shared_->pending.pop_front();
    }
    shared_->complete(std::move(start), error);
    return true;
}

size_t ScriptedAudioSource::pendingStarts() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->pending.size();
}

// Hands the same buffer and the caller's format to each running recording; nothing is converted to
// the format that was requested. Returns how many handlers were called: with three recordings of
// which one is stopped, 2.
int ScriptedAudioSource::deliver(const float* interleaved, uint32_t frames, const AudioFormat& format) {
    // Strong references gathered under the source's lock and used after it is released, so chunk
    // handlers may start further recordings. Those are not in this list and get no part of this
    // chunk.
    std::vector<std::shared_ptr<RecordingCore>> live;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        auto& r = shared_->recordings;
        r.erase(std::remove_if(r.begin(), r.end(), [](const auto& w) { return w.expired(); }), r.end());
        for (const auto& w : r)
            if (auto core = w.lock()) live.push_back(std::move(core));
    }
    int took = 0;
    for (const auto& core : live) {
        std::lock_guard<std::mutex> lock(core->mutex);
        // A recording can be stopped between the gathering and this point, so the flag is checked
        // again under its own lock.
        if (core->stopped || !core->onChunk) continue;
        core->onChunk(interleaved, frames, format);
        ++took;
    }
    return took;
}

int ScriptedAudioSource::recordingsRunning() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    int n = 0;
    for (const auto& w : shared_->recordings) {
        auto core = w.lock();
        if (!core) continue;
        // Taken while the source's mutex is held, so the order is source first, then recording.
        // This waits for a chunk in progress and must not be called from a chunk handler.
        std::lock_guard<std::mutex> coreLock(core->mutex);
        n += core->stopped ? 0 : 1;
    }
    return n;
}

std::vector<AudioRecordingRequest> ScriptedAudioSource::requests() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->requests;
}

std::shared_ptr<SystemAudioSource> makeSystemAudioSource() { return std::make_shared<ScriptedAudioSource>(); }

}  // namespace quorvin::platform::headless
