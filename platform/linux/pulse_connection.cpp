// The process-wide libpulse connection; see pulse_connection.h.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/logger.h"
#include "base/swallowed_exception.h"
#include "platform/linux/pulse_connection.h"

namespace quorvin::platform::linux_backend::pulse {
namespace {

// Keeps one libpulse context on its own threaded main loop for the recording and playback code.
// The first whenReady call connects, and requests made meanwhile queue as waiters until
// onContextState sees the context ready or failed; a failure drops the context, so a later
// whenReady dials again. Sink input events come in through onSubscription, are looked up by index,
// and go out to the registered listeners. State is touched on the loop thread or by callers
// holding LoopLock. The free functions at the end convert formats, read errors and release
// streams.
constexpr const char* kTag = "SystemAudio";

}  // namespace

// The static holds only a weak reference, so the connection ends with its last holder and the next
// call builds a fresh one. The mutex spans both lookup and creation, so two threads arriving
// together cannot make two.
std::shared_ptr<Connection> Connection::shared() {
    static std::mutex mutex;
    static std::weak_ptr<Connection> current;
    std::lock_guard<std::mutex> lock(mutex);
    auto connection = current.lock();
    if (!connection) {
        connection = std::make_shared<Connection>();
        current = connection;
    }
    return connection;
}

Connection::Connection() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    pa_threaded_mainloop_set_name(loop_, "quorvin-audio");
    started_ = pa_threaded_mainloop_start(loop_) == 0;
    if (!started_) Logger::log(LogLevel::Basic, kTag, "audio thread could not start");
}

Connection::~Connection() {
    if (!loop_) return;
    if (started_) {
        {
            // This scope ends before the loop is stopped below: pa_threaded_mainloop_stop joins
            // the audio thread and must not be called with the loop lock held.
            LoopLock lock(*this);
            dropContext();
        }
        if (inLoopThread()) {
            // The last holder let go on the audio thread itself, which cannot join itself.
            pa_threaded_mainloop* loop = loop_;
            try {
                std::thread([loop] {
                    pa_threaded_mainloop_stop(loop);
                    pa_threaded_mainloop_free(loop);
                }).detach();
            } catch (...) {
                // Without a thread the loop is left running; it holds no context any more.
                quorvin::logSwallowed(kTag, "~Connection loop-stop thread");
            }
            return;
        }
        pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
}

void Connection::connect() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorvin Viewer");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "quorvin-viewer");
    context_ = pa_context_new_with_proplist(api(), "Quorvin Viewer", props);
    // The context took its own copy of the properties, so the list is freed whether or not
    // creation worked.
    pa_proplist_free(props);
    if (!context_) {
        lastError_ = "cannot create a sound-server context";
        return;
    }
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->onContextState(); }, this);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
            static_cast<Connection*>(self)->onSubscription(type, index);
        },
        this);
    // No autospawn: a missing sound server means no system audio, not a daemon started for us.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        lastError_ = contextError(context_);
        dropContext();
    }
}

void Connection::dropContext() {
    if (!context_) return;
    // Callbacks go first, because disconnecting changes the context's state and would otherwise
    // re-enter onContextState in the middle of the drop.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    ready_ = false;
}

// Either handler may run before this returns: failed when the thread is not running or connecting
// fails at once, ready when the context is already up. Otherwise both wait for onContextState, and
// a call made during connecting joins the same attempt.
void Connection::whenReady(std::function<void(pa_context*)> ready, std::function<void(const std::string&)> failed) {
    if (!started_) {
        failed("audio thread not running");
        return;
    }
    if (ready_ && context_) {
        ready(context_);
        return;
    }
    if (!context_) connect();
    if (!context_) {
        failed(lastError_);
        return;
    }
    waiters_.push_back(Waiter{std::move(ready), std::move(failed)});
}

pa_context* Connection::readyContext() const { return ready_ ? context_ : nullptr; }

std::string Connection::lastError() const { return lastError_; }

void Connection::onContextState() {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) {
        ready_ = true;
        // Subscribing comes before the listing below, so an input that appears in between is still
        // announced. The unref gives up only our handle; the request itself carries on.
        pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        if (op) pa_operation_unref(op);
        // Taken out of the member first, since a handler may call whenReady again and change
        // waiters_ during the loop.
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto& w : waiters) w.ready(context_);
        // Listeners added while there was no ready context got no listing from addListener, so
        // they get it here.
        if (!listeners_.empty()) {
            op = pa_context_get_sink_input_info_list(
                context_,
                [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
                    if (eol == 0 && info) static_cast<Connection*>(self)->broadcast(*info);
                },
                this);
            if (op) pa_operation_unref(op);
        }
        return;
    }
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        lastError_ = contextError(context_);
        Logger::log(LogLevel::Basic, kTag, "sound server connection ended: %s", lastError_.c_str());
        // Dropped before the waiters are told, so a handler that calls whenReady again starts a
        // new connection instead of queueing on the dead one.
        dropContext();
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto& w : waiters) w.failed(lastError_);
    }
}

void Connection::onSubscription(pa_subscription_event_type_t type, uint32_t index) {
    // The type packs two fields: removal of a sink input is 0x22, where the facility mask leaves
    // 0x02 (sink input) and the type mask leaves 0x20 (remove).
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT || !context_) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
        const auto listeners = listeners_;  // a listener may unregister while told
        for (auto* l : listeners)
            if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end()) l->onSinkInputGone(index);
        return;
    }
    if (listeners_.empty()) return;
    // New and changed inputs take the same path, as the event carries only an index. If the input
    // has vanished by the time of the reply, eol is negative and nothing is broadcast.
    pa_operation* op = pa_context_get_sink_input_info(
        context_, index,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
            if (eol == 0 && info) static_cast<Connection*>(self)->broadcast(*info);
        },
        this);
    if (op) pa_operation_unref(op);
}

// Reaches every registered listener, including for a listing requested on behalf of a new one, so
// listeners must accept repeats of an input they know. The copy allows unregistering during the
// loop, and the search skips those already gone.
void Connection::broadcast(const pa_sink_input_info& info) {
    const auto listeners = listeners_;
    for (auto* l : listeners)
        if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end()) l->onSinkInput(info);
}

bool Connection::isOwnSinkInput(const pa_sink_input_info& info) const {
    // The client index covers streams on this connection; the process id below catches those this
    // process opened through another client. An input with neither match counts as another
    // program's.
    if (context_ && info.client != PA_INVALID_INDEX && info.client == pa_context_get_index(context_)) return true;
    const char* pid = info.proplist ? pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    return pid && std::to_string(::getpid()) == pid;
}

// The pointer is not owned: a listener must call removeListener before it dies. Existing inputs
// are reported later from the audio thread, not during this call.
void Connection::addListener(SinkInputListener* listener) {
    listeners_.push_back(listener);
    if (!ready_ || !context_) return;
    pa_operation* op = pa_context_get_sink_input_info_list(
        context_,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
            if (eol == 0 && info) static_cast<Connection*>(self)->broadcast(*info);
        },
        this);
    if (op) pa_operation_unref(op);
}

void Connection::removeListener(SinkInputListener* listener) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

bool floatSampleFormat(const AudioFormat& format, pa_sample_spec* sampleFormat, pa_channel_map* map) {
    sampleFormat->format = PA_SAMPLE_FLOAT32LE;
    sampleFormat->rate = format.sampleRate > 0 ? static_cast<uint32_t>(format.sampleRate) : 0;
    // Out-of-range counts become 0, which the validity check rejects. A bare cast would wrap: 258
    // channels would turn into 2 and pass.
    sampleFormat->channels = format.channels > 0 && format.channels <= static_cast<int>(PA_CHANNELS_MAX)
                                 ? static_cast<uint8_t>(format.channels)
                                 : 0;
    if (!pa_sample_spec_valid(sampleFormat)) return false;
    return pa_channel_map_init_auto(map, sampleFormat->channels, PA_CHANNEL_MAP_DEFAULT) != nullptr;
}

std::string contextError(pa_context* context) {
    const int err = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
    const char* text = pa_strerror(err);
    return text ? text : "unknown error";
}

// Clears the callbacks first, because their userdata may be freed right after this returns, as
// dropInput does. The caller's pointer is nulled through the reference, so a second call does
// nothing and loops testing the pointer stop.
void releaseStream(pa_stream*& stream) {
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

}  // namespace quorvin::platform::linux_backend::pulse
