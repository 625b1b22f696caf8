// The process-wide connection to the sound server that the libpulse audio backends share, and
// small libpulse helpers. Internal to platform/linux/.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_format.h"

namespace quorvin::platform::linux_backend::pulse {

// One libpulse threaded main loop (the process's audio thread, "quorvin-audio") and its context,
// shared by every recording and playback stream of the process. The context connects on first
// use and again after it failed (a restarted sound server). Every member below, except
// inLoopThread() and the loop itself, is for the loop thread or a holder of the loop lock.
class Connection {
public:
    // Told about sink inputs (playback streams of any program) while registered.
    class SinkInputListener {
    public:
        virtual ~SinkInputListener() = default;
        virtual void onSinkInput(const pa_sink_input_info& info) = 0;
        virtual void onSinkInputGone(uint32_t index) = 0;
    };

    // The process-wide connection, created with its thread on first use.
    static std::shared_ptr<Connection> shared();
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
    bool inLoopThread() const { return loop_ && pa_threaded_mainloop_in_thread(loop_); }
    bool started() const { return started_; }

    // Calls `ready` with the context once it is ready (at once when it is), or `failed` when the
    // connection fails first.
    void whenReady(std::function<void(pa_context*)> ready, std::function<void(const std::string&)> failed);
    pa_context* readyContext() const;  // null unless ready
    // Whether a sink input is this process's own playback.
    bool isOwnSinkInput(const pa_sink_input_info& info) const;
    // Registers a listener and tells it every current sink input (when the context is ready);
    // from then on it hears of new, changed and removed ones.
    void addListener(SinkInputListener* listener);
    void removeListener(SinkInputListener* listener);
    std::string lastError() const;

private:
    struct Waiter {
        std::function<void(pa_context*)> ready;
        std::function<void(const std::string&)> failed;
    };
    void connect();
    void onContextState();
    void onSubscription(pa_subscription_event_type_t type, uint32_t index);
    void broadcast(const pa_sink_input_info& info);
    void dropContext();

    pa_threaded_mainloop* loop_ = nullptr;
    bool started_ = false;
    pa_context* context_ = nullptr;
    bool ready_ = false;
    std::string lastError_;
    std::vector<Waiter> waiters_;
    std::vector<SinkInputListener*> listeners_;
};

// Holds the loop lock for a scope; does nothing on the loop thread, which holds it already.
class LoopLock {
public:
    explicit LoopLock(const Connection& connection)
        : loop_(connection.inLoopThread() ? nullptr : connection.loop()) {
        if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// The sample sampleFormat and channel map of a float format; false when libpulse cannot carry it.
bool floatSampleFormat(const AudioFormat& format, pa_sample_spec* sampleFormat, pa_channel_map* map);
// Text of the context's last error.
std::string contextError(pa_context* context);
// Clears a stream's callbacks, disconnects and releases it; null-safe.
void releaseStream(pa_stream*& stream);

}  // namespace quorvin::platform::linux_backend::pulse
