// Playback through libpulse: one playback stream per output, fed from its owner's pull handler
// whenever the server asks for data. The opener waits for the stream to play, bounded.
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "base/logger.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/pulse_connection.h"

namespace quorvin::platform::linux_backend {
namespace {

using pulse::Connection;
using pulse::LoopLock;

constexpr const char* kTag = "SystemAudio";
// What the server keeps buffered ahead of the speaker: enough to ride over a late wake-up of
// the audio thread on a loaded machine, small next to the sound's own 20 ms frames and queue.
constexpr int kTargetLatencyMs = 40;
// The server asks for more once this much has played; smaller means more wake-ups.
constexpr int kRequestMs = 10;
// An open gives up after this: a local server answers in milliseconds.
constexpr auto kOpenBound = std::chrono::seconds(5);

// One playback stream; members other than the open handshake are for the audio thread (or the
// loop lock). The handshake fields are under `mutex`.
class OutputCore {
public:
    OutputCore(std::shared_ptr<Connection> connection, AudioOutputRequest request)
        : connection_(std::move(connection)), request_(std::move(request)) {}
    ~OutputCore() { teardown(); }

    Connection& connection() const { return *connection_; }
    void begin(const std::shared_ptr<OutputCore>& self);
    // Waits (not on the audio thread) until the stream plays or failed; the error when it failed.
    bool waitOpen(std::string* error);
    void teardown();
    std::string describe() const { return description_; }

private:
    void onContextReady(pa_context* context);
    void onState();
    void onWrite(size_t bytes);
    void tell(bool ok, const std::string& error);

    std::shared_ptr<Connection> connection_;
    AudioOutputRequest request_;
    pa_stream* stream_ = nullptr;
    bool stopped_ = false;
    std::string description_;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool told_ = false;
    bool ok_ = false;
    std::string error_;
};

void OutputCore::begin(const std::shared_ptr<OutputCore>& self) {
    std::weak_ptr<OutputCore> weak = self;
    connection_->whenReady(
        [weak](pa_context* context) {
            if (auto core = weak.lock()) core->onContextReady(context);
        },
        [weak](const std::string& error) {
            if (auto core = weak.lock()) core->tell(false, error);
        });
}

void OutputCore::onContextReady(pa_context* context) {
    if (stopped_) return;
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    if (!pulse::floatSampleFormat(request_.format, &sampleFormat, &map)) {
        tell(false, "unsupported format");
        return;
    }
    stream_ = pa_stream_new(context, "Quorvin host audio", &sampleFormat, &map);
    if (!stream_) {
        tell(false, pulse::contextError(context));
        return;
    }
    pa_stream_set_state_callback(stream_, [](pa_stream*, void* core) { static_cast<OutputCore*>(core)->onState(); }, this);
    pa_stream_set_write_callback(
        stream_, [](pa_stream*, size_t bytes, void* core) { static_cast<OutputCore*>(core)->onWrite(bytes); }, this);
    const size_t bytesPerMs = request_.format.bytesPerFrame() * static_cast<size_t>(request_.format.sampleRate) / 1000;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(bytesPerMs * kTargetLatencyMs);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(bytesPerMs * kRequestMs);
    attr.fragsize = static_cast<uint32_t>(-1);
    const char* device = request_.device.empty() ? nullptr : request_.device.c_str();
    if (pa_stream_connect_playback(stream_, device, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
        const std::string error = pulse::contextError(context);
        pulse::releaseStream(stream_);
        tell(false, error);
    }
}

void OutputCore::onState() {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) {
        const char* sink = pa_stream_get_device_name(stream_);
        description_ = std::string("playback on ") + (sink ? sink : "the default output");
        tell(true, {});
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        pa_context* context = pa_stream_get_context(stream_);
        tell(false, "playback failed: " + pulse::contextError(context));
        if (!stopped_) Logger::log(LogLevel::Basic, kTag, "playback stream ended");
    }
}

void OutputCore::onWrite(size_t bytes) {
    const size_t frameBytes = request_.format.bytesPerFrame();
    while (stream_ && bytes >= frameBytes) {
        void* buffer = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(stream_, &buffer, &size) < 0 || !buffer) return;
        size = std::min(size, bytes) / frameBytes * frameBytes;
        if (size == 0) {
            pa_stream_cancel_write(stream_);
            return;
        }
        const uint32_t frames = static_cast<uint32_t>(size / frameBytes);
        if (request_.pull && !stopped_) {
            request_.pull(static_cast<float*>(buffer), frames);
        } else {
            std::memset(buffer, 0, size);
        }
        if (pa_stream_write(stream_, buffer, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        bytes -= size;
    }
}

void OutputCore::tell(bool ok, const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (told_) return;
    told_ = true;
    ok_ = ok;
    error_ = error;
    cv_.notify_all();
}

bool OutputCore::waitOpen(std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, kOpenBound, [&] { return told_; })) {
        if (error) *error = "the sound server did not open the playback stream in time";
        return false;
    }
    if (!ok_ && error) *error = error_;
    return ok_;
}

void OutputCore::teardown() {
    stopped_ = true;
    pulse::releaseStream(stream_);
    request_.pull = nullptr;
}

class PulseOutput final : public AudioOutput {
public:
    explicit PulseOutput(std::shared_ptr<OutputCore> core) : core_(std::move(core)) {}
    ~PulseOutput() override { stop(); }
    void stop() override {
        LoopLock lock(core_->connection());
        core_->teardown();
    }
    std::string describe() const override {
        LoopLock lock(core_->connection());
        return core_->describe();
    }

private:
    std::shared_ptr<OutputCore> core_;
};

class PulseAudioSink final : public AudioSink {
public:
    std::unique_ptr<AudioOutput> open(AudioOutputRequest request, std::string* error) override {
        auto connection = this->connection();
        if (connection->inLoopThread()) {
            if (error) *error = "an output cannot be opened from the audio thread";
            return nullptr;
        }
        auto core = std::make_shared<OutputCore>(connection, std::move(request));
        {
            LoopLock lock(*connection);
            core->begin(core);
        }
        if (!core->waitOpen(error)) {
            LoopLock lock(*connection);
            core->teardown();
            return nullptr;
        }
        return std::make_unique<PulseOutput>(std::move(core));
    }

private:
    // Made on first use and kept while this backend is installed (see the source's).
    std::shared_ptr<Connection> connection() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connection_) connection_ = Connection::shared();
        return connection_;
    }
    std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<AudioSink> makeAudioSink() { return std::make_shared<PulseAudioSink>(); }

}  // namespace quorvin::platform::linux_backend
