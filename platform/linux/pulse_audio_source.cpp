// The system sound through libpulse: a record stream on the monitor of the default sink. With
// excludeOwnSound, each other program's sink input on that sink also gets a monitor stream of its
// own (pa_stream_set_monitor_stream); while this process plays on the sink, the chunks are the
// mix of those streams instead of the whole monitor, so our own sound stays out. The whole
// monitor stays the clock of the recording either way.
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>

#include "base/logger.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/pulse_connection.h"

namespace quorvin::platform::linux_backend {
namespace {

using pulse::Connection;
using pulse::LoopLock;

constexpr const char* kTag = "SystemAudio";
// The server's chunks: 10 ms keeps the capture's 20 ms frames flowing without a wake-up per
// sample block; much less only costs wake-ups.
constexpr int kFragmentMs = 10;
// A start gives up by itself after this: a server that accepted the connection but never
// answers must not keep a start open forever.
constexpr int kStartBoundMs = 10'000;
// A program's own monitor stream runs a little behind the whole monitor; it joins the mix once
// it holds this much, so its first chunks do not arrive as gaps.
constexpr uint32_t kPrimeFrames = 960;  // 20 ms at 48 kHz
// More than this queued for one program means the mix has stalled for it; older samples go.
constexpr uint32_t kMaxQueuedFrames = 12'000;  // 250 ms at 48 kHz

class RecordingCore;

// The monitor stream of one other program's sink input, and what it delivered not yet mixed.
struct InputStream {
    RecordingCore* core = nullptr;
    uint32_t sinkInput = PA_INVALID_INDEX;
    pa_stream* stream = nullptr;
    std::vector<float> queued;  // interleaved, in the recording's format
    bool primed = false;
};

// Everything of one recording; lives on the audio thread (all members under the loop lock).
class RecordingCore final : public Connection::SinkInputListener, public std::enable_shared_from_this<RecordingCore> {
public:
    RecordingCore(std::shared_ptr<Connection> connection, AudioRecordingRequest request, AudioStartHandler onStarted)
        : connection_(std::move(connection)), request_(std::move(request)), onStarted_(std::move(onStarted)) {}
    ~RecordingCore() override { teardown(); }

    void begin(std::shared_ptr<RecordingCore> self);
    void teardown();
    AudioFormat format() const { return format_; }
    std::string describe() const { return description_; }
    Connection& connection() const { return *connection_; }

    void onSinkInput(const pa_sink_input_info& info) override;
    void onSinkInputGone(uint32_t index) override { dropInput(index); ownInputs_.erase(index); }

private:
    void onContextReady(pa_context* context);
    void onServerInfo(const pa_server_info* info);
    void onSinkInfo(const pa_sink_info* info, int eol);
    void openMonitor();
    void onMonitorState();
    void onMonitorData();
    void addInput(uint32_t sinkInput);
    void dropInput(uint32_t sinkInput);
    static void onInputData(pa_stream* stream, size_t, void* userdata);
    void deliver(const float* monitor, uint32_t frames);
    void fail(const std::string& error);
    void finishStart(const std::string& error);
    pa_buffer_attr bufferAttr() const;

    std::shared_ptr<Connection> connection_;
    AudioRecordingRequest request_;
    AudioStartHandler onStarted_;
    std::shared_ptr<RecordingCore> pendingSelf_;  // keeps the core alive until the start is told
    bool startTold_ = false;
    bool stopped_ = false;
    bool delivering_ = false;  // set once the start handler has returned
    pa_context* context_ = nullptr;
    pa_time_event* deadline_ = nullptr;
    pa_defer_event* tellStart_ = nullptr;
    std::string startError_;
    pa_operation* operation_ = nullptr;
    uint32_t sinkIndex_ = PA_INVALID_INDEX;
    std::string sinkName_;
    std::string monitorSource_;
    pa_stream* monitor_ = nullptr;
    bool listening_ = false;
    std::map<uint32_t, std::unique_ptr<InputStream>> inputs_;  // other programs on the sink
    std::set<uint32_t> ownInputs_;                            // this process's inputs on the sink
    AudioFormat format_;
    std::string description_;
    std::vector<float> mix_;
    std::vector<float> silence_;
};

class PulseRecording final : public AudioRecording {
public:
    explicit PulseRecording(std::shared_ptr<RecordingCore> core) : core_(std::move(core)) {}
    ~PulseRecording() override { stop(); }
    void stop() override {
        if (!core_) return;
        LoopLock lock(core_->connection());
        core_->teardown();
    }
    AudioFormat format() const override {
        LoopLock lock(core_->connection());
        return core_->format();
    }
    std::string describe() const override {
        LoopLock lock(core_->connection());
        return core_->describe();
    }

private:
    std::shared_ptr<RecordingCore> core_;
};

void RecordingCore::begin(std::shared_ptr<RecordingCore> self) {
    pendingSelf_ = std::move(self);
    format_ = request_.format;
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(kStartBoundMs) * PA_USEC_PER_MSEC);
    deadline_ = connection_->api()->time_new(
        connection_->api(), &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* core) {
            static_cast<RecordingCore*>(core)->fail("the sound server did not answer in time");
        },
        this);
    std::weak_ptr<RecordingCore> weak = weak_from_this();
    connection_->whenReady(
        [weak](pa_context* context) {
            if (auto core = weak.lock()) core->onContextReady(context);
        },
        [weak](const std::string& error) {
            if (auto core = weak.lock()) core->fail(error);
        });
}

void RecordingCore::onContextReady(pa_context* context) {
    if (stopped_) return;
    context_ = context;
    if (!request_.device.empty()) {
        monitorSource_ = request_.device;
        openMonitor();
        return;
    }
    operation_ = pa_context_get_server_info(
        context, [](pa_context*, const pa_server_info* info, void* core) { static_cast<RecordingCore*>(core)->onServerInfo(info); },
        this);
    if (!operation_) fail(pulse::contextError(context));
}

void RecordingCore::onServerInfo(const pa_server_info* info) {
    if (operation_) pa_operation_unref(operation_);
    operation_ = nullptr;
    if (!info || !info->default_sink_name || !*info->default_sink_name) {
        fail("no default output");
        return;
    }
    sinkName_ = info->default_sink_name;
    operation_ = pa_context_get_sink_info_by_name(
        context_, info->default_sink_name,
        [](pa_context*, const pa_sink_info* sink, int eol, void* core) { static_cast<RecordingCore*>(core)->onSinkInfo(sink, eol); },
        this);
    if (!operation_) fail(pulse::contextError(context_));
}

void RecordingCore::onSinkInfo(const pa_sink_info* info, int eol) {
    if (eol == 0 && info) {
        sinkIndex_ = info->index;
        if (info->monitor_source_name) monitorSource_ = info->monitor_source_name;
        return;
    }
    if (operation_) pa_operation_unref(operation_);
    operation_ = nullptr;
    if (monitorSource_.empty()) {
        fail("the default output " + sinkName_ + " has no monitor");
        return;
    }
    openMonitor();
}

pa_buffer_attr RecordingCore::bufferAttr() const {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(format_.bytesPerFrame() * static_cast<size_t>(format_.sampleRate) * kFragmentMs / 1000);
    return attr;
}

void RecordingCore::openMonitor() {
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    if (!pulse::floatSampleFormat(request_.format, &sampleFormat, &map)) {
        fail("unsupported format");
        return;
    }
    monitor_ = pa_stream_new(context_, "Quorvin system audio", &sampleFormat, &map);
    if (!monitor_) {
        fail(pulse::contextError(context_));
        return;
    }
    pa_stream_set_state_callback(
        monitor_, [](pa_stream*, void* core) { static_cast<RecordingCore*>(core)->onMonitorState(); }, this);
    pa_stream_set_read_callback(
        monitor_, [](pa_stream*, size_t, void* core) { static_cast<RecordingCore*>(core)->onMonitorData(); }, this);
    const pa_buffer_attr attr = bufferAttr();
    if (pa_stream_connect_record(monitor_, monitorSource_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
        fail(pulse::contextError(context_));
}

void RecordingCore::onMonitorState() {
    const pa_stream_state_t state = pa_stream_get_state(monitor_);
    if (state == PA_STREAM_READY) {
        if (startTold_) return;
        if (const pa_sample_spec* sampleFormat = pa_stream_get_sample_spec(monitor_)) {
            format_.sampleRate = static_cast<int>(sampleFormat->rate);
            format_.channels = sampleFormat->channels;
        }
        const bool exclude = request_.excludeOwnSound && request_.device.empty() && sinkIndex_ != PA_INVALID_INDEX;
        description_ = "monitor " + monitorSource_ + (exclude ? " (own sound left out)" : "");
        if (exclude) {
            listening_ = true;
            connection_->addListener(this);
        }
        finishStart({});
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        fail("recording " + monitorSource_ + " failed: " + pulse::contextError(context_));
    }
}

void RecordingCore::onMonitorData() {
    const size_t frameBytes = format_.bytesPerFrame();
    while (monitor_ && pa_stream_readable_size(monitor_) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(monitor_, &data, &bytes) < 0 || bytes == 0) break;
        const uint32_t frames = static_cast<uint32_t>(bytes / frameBytes);
        if (data) {
            deliver(static_cast<const float*>(data), frames);
        } else {
            silence_.assign(static_cast<size_t>(frames) * static_cast<size_t>(format_.channels), 0.0f);
            deliver(silence_.data(), frames);  // a hole in the stream
        }
        if (monitor_) pa_stream_drop(monitor_);
    }
}

void RecordingCore::onSinkInput(const pa_sink_input_info& info) {
    if (stopped_) return;
    if (info.sink != sinkIndex_) {  // elsewhere (or moved away): not part of this monitor
        dropInput(info.index);
        ownInputs_.erase(info.index);
        return;
    }
    if (connection_->isOwnSinkInput(info)) {
        dropInput(info.index);
        ownInputs_.insert(info.index);
        return;
    }
    ownInputs_.erase(info.index);
    if (!inputs_.count(info.index)) addInput(info.index);
}

void RecordingCore::addInput(uint32_t sinkInput) {
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    if (!pulse::floatSampleFormat(format_, &sampleFormat, &map)) return;
    auto input = std::make_unique<InputStream>();
    input->core = this;
    input->sinkInput = sinkInput;
    input->stream = pa_stream_new(context_, "Quorvin system audio (one program)", &sampleFormat, &map);
    if (!input->stream) return;
    pa_stream_set_monitor_stream(input->stream, sinkInput);
    pa_stream_set_read_callback(input->stream, &RecordingCore::onInputData, input.get());
    const pa_buffer_attr attr = bufferAttr();
    if (pa_stream_connect_record(input->stream, monitorSource_.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
        pulse::releaseStream(input->stream);
        return;
    }
    inputs_[sinkInput] = std::move(input);
}

void RecordingCore::dropInput(uint32_t sinkInput) {
    auto it = inputs_.find(sinkInput);
    if (it == inputs_.end()) return;
    pulse::releaseStream(it->second->stream);
    inputs_.erase(it);
}

void RecordingCore::onInputData(pa_stream* stream, size_t, void* userdata) {
    auto* input = static_cast<InputStream*>(userdata);
    const size_t channels = static_cast<size_t>(input->core->format_.channels);
    const size_t frameBytes = input->core->format_.bytesPerFrame();
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        const size_t samples = bytes / frameBytes * channels;
        if (data) {
            const float* f = static_cast<const float*>(data);
            input->queued.insert(input->queued.end(), f, f + samples);
        } else {
            input->queued.insert(input->queued.end(), samples, 0.0f);
        }
        pa_stream_drop(stream);
    }
    const size_t cap = static_cast<size_t>(kMaxQueuedFrames) * channels;
    if (input->queued.size() > cap)
        input->queued.erase(input->queued.begin(), input->queued.begin() + static_cast<std::ptrdiff_t>(input->queued.size() - cap));
}

void RecordingCore::deliver(const float* monitor, uint32_t frames) {
    if (!delivering_ || stopped_ || !request_.onChunk || frames == 0) return;
    const size_t channels = static_cast<size_t>(format_.channels);
    const size_t need = static_cast<size_t>(frames) * channels;
    const bool mixOthers = !ownInputs_.empty();
    if (mixOthers) mix_.assign(need, 0.0f);
    // Every program's queue moves on with the monitor, mixed or not, so switching between the
    // whole monitor and the mix keeps the programs in step.
    for (auto& [index, input] : inputs_) {
        auto& q = input->queued;
        if (!input->primed) {
            if (q.size() < static_cast<size_t>(kPrimeFrames) * channels) continue;
            input->primed = true;
        }
        const size_t take = std::min(need, q.size());
        if (mixOthers)
            for (size_t i = 0; i < take; ++i) mix_[i] += q[i];
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(take));
        if (take < need) input->primed = false;  // ran dry: wait for a new cushion
    }
    if (mixOthers) {
        for (auto& s : mix_) s = std::clamp(s, -1.0f, 1.0f);
        request_.onChunk(mix_.data(), frames, format_);
    } else {
        request_.onChunk(monitor, frames, format_);
    }
}

void RecordingCore::fail(const std::string& error) {
    if (startTold_) {
        // A recording that ran and broke: it ends quietly; the capture sees no more chunks.
        Logger::log(LogLevel::Basic, kTag, "recording ended: %s", error.c_str());
        teardown();
        return;
    }
    teardown();
    finishStart(error.empty() ? "recording failed" : error);
}

void RecordingCore::finishStart(const std::string& error) {
    if (startTold_) return;
    startTold_ = true;
    if (deadline_) {
        connection_->api()->time_free(deadline_);
        deadline_ = nullptr;
    }
    startError_ = error;
    // The handler runs from a deferred event of its own, outside every stream callback, so it may
    // stop (and free) the recording it is handed.
    tellStart_ = connection_->api()->defer_new(
        connection_->api(),
        [](pa_mainloop_api* api, pa_defer_event* event, void* userdata) {
            api->defer_free(event);
            auto* core = static_cast<RecordingCore*>(userdata);
            core->tellStart_ = nullptr;
            std::shared_ptr<RecordingCore> keep = std::move(core->pendingSelf_);
            AudioStartHandler handler = std::move(core->onStarted_);
            core->onStarted_ = nullptr;
            if (!handler) return;
            if (core->startError_.empty() && !core->stopped_) {
                handler(std::make_unique<PulseRecording>(keep), std::string());
                core->delivering_ = !core->stopped_;
            } else {
                handler(nullptr, core->startError_.empty() ? "recording stopped" : core->startError_);
            }
        },
        this);
}

void RecordingCore::teardown() {
    if (stopped_ && !monitor_ && inputs_.empty()) {
        request_.onChunk = nullptr;
        return;
    }
    stopped_ = true;
    delivering_ = false;
    if (listening_) connection_->removeListener(this);
    listening_ = false;
    if (deadline_) {
        connection_->api()->time_free(deadline_);
        deadline_ = nullptr;
    }
    if (operation_) {
        pa_operation_cancel(operation_);
        pa_operation_unref(operation_);
        operation_ = nullptr;
    }
    for (auto& [index, input] : inputs_) pulse::releaseStream(input->stream);
    inputs_.clear();
    ownInputs_.clear();
    pulse::releaseStream(monitor_);
    request_.onChunk = nullptr;
}

class PulseAudioSource final : public SystemAudioSource {
public:
    void startRecording(AudioRecordingRequest request, AudioStartHandler onStarted) override {
        auto connection = this->connection();
        auto core = std::make_shared<RecordingCore>(connection, std::move(request), std::move(onStarted));
        LoopLock lock(*connection);
        core->begin(core);
    }

    std::vector<SystemAudioDevice> devices() override {
        auto connection = this->connection();
        if (connection->inLoopThread()) {
            if (connection->readyContext()) return {systemAudioDevice()};
            return {};
        }
        struct Answer {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
            bool ok = false;
        };
        auto answer = std::make_shared<Answer>();
        auto tell = [answer](bool ok) {
            std::lock_guard<std::mutex> lock(answer->mutex);
            answer->done = true;
            answer->ok = ok;
            answer->cv.notify_all();
        };
        {
            LoopLock lock(*connection);
            connection->whenReady([tell](pa_context*) { tell(true); }, [tell](const std::string&) { tell(false); });
        }
        std::unique_lock<std::mutex> lock(answer->mutex);
        // A local sound server answers in milliseconds; a hung one must not hold the greeting.
        answer->cv.wait_for(lock, std::chrono::seconds(2), [&] { return answer->done; });
        if (answer->ok) return {systemAudioDevice()};
        return {};
    }

private:
    // Made on first use and kept while this backend is installed, so that a capture stopped and
    // started again finds the server connected.
    std::shared_ptr<Connection> connection() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connection_) connection_ = Connection::shared();
        return connection_;
    }
    std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<SystemAudioSource> makeSystemAudioSource() { return std::make_shared<PulseAudioSource>(); }

}  // namespace quorvin::platform::linux_backend
