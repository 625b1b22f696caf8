// The recorded headless local-input monitor; see local_input_monitor.h.
#include "base/clock.h"
#include "platform/local_input_monitor.h"

namespace quorvin::platform::headless {

// A second start while running is refused: the new sink is dropped, the first one stays in place
// and the start count does not move.
bool RecordedLocalInput::start(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return false;
    sink_ = std::move(sink);
    running_ = true;
    ++starts_;
    return true;
}

void RecordedLocalInput::stop() {
    // Declared outside the locked block so the old sink is destroyed after the mutex is released;
    // code run by its destruction can then call back into this object.
    Sink old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        old = std::move(sink_);
        sink_ = nullptr;
    }
}

bool RecordedLocalInput::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

int RecordedLocalInput::startCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
}

bool RecordedLocalInput::feed(LocalInputKind kind, bool fromXTestDevice, bool hasPosition, int32_t x, int32_t y) {
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return false;
        // The sink is copied and called unlocked, so it may itself call stop() or running()
        // without deadlocking on the mutex.
        sink = sink_;
    }
    LocalInputEvent event;
    event.kind = kind;
    event.ours = classifyInjected(fromXTestDevice, kind, clock().steadyMs());
    event.hasPosition = hasPosition;
    event.x = x;
    event.y = y;
    if (sink) sink(event);
    // True means the monitor was running, even when the sink was empty and nobody received the
    // event.
    return true;
}

std::shared_ptr<LocalInputMonitor> makeLocalInputMonitor() { return std::make_shared<RecordedLocalInput>(); }

}  // namespace quorvin::platform::headless
