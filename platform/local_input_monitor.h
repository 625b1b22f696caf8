// Watching the host user's own mouse and keyboard, so that the person at the host can take
// input over from viewers. Linux: XInput2 raw events on the root window, read on a thread of
// the monitor's own. Headless: recorded raw events fed by tests.
//
// Telling our injected events from the host user's: the X server reports every raw event with
// the slave device it came from. Events of the physical devices are the user's. Events of the
// XTEST slave devices come from some XTest client; any XTest client looks the same, so such an
// event is ours only when the injection ledger holds a matching injection of this process that
// the event has not yet been matched against. An XTest event nobody here injected (another
// remote tool, xdotool run by the user) counts as the host user's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvin::platform {

enum class LocalInputKind : uint8_t { PointerMove, Button, Scroll, Key };

// One raw input event of the desktop.
struct LocalInputEvent {
    LocalInputKind kind = LocalInputKind::PointerMove;
    bool ours = false;         // injected by this process
    bool hasPosition = false;  // pointer moves: where the pointer now is, in desktop points
    int32_t x = 0, y = 0;
};

// What this process injected lately, one entry per event the X server reports back. Written
// by the injector backends, read by the monitor backends. Thread-safe.
class InjectionLedger {
public:
    // An injection is matched only this long: the server reports it back within milliseconds,
    // a second covers a loaded machine, and a longer window would let another XTest client's
    // events pass for ours.
    static constexpr int64_t kMatchWindowMs = 1000;
    // Bounds the record when nothing reads it (no monitor runs).
    static constexpr size_t kCapacity = 1024;

    void noteInjected(LocalInputKind kind, int64_t nowMs);
    // True, consuming the oldest matching entry, when an injection of `kind` within the match
    // window is on record. Entries past the window are dropped on the way.
    bool claim(LocalInputKind kind, int64_t nowMs);
    size_t pending() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<LocalInputKind, int64_t>> entries_;
};

// The process-wide ledger.
InjectionLedger& injectionLedger();

// Whether a raw event is ours: it came from an XTEST device and the ledger holds a matching
// injection (claimed by this call). Shared by every backend.
bool classifyInjected(bool fromXTestDevice, LocalInputKind kind, int64_t nowMs);

class LocalInputMonitor {
public:
    using Sink = std::function<void(const LocalInputEvent&)>;
    virtual ~LocalInputMonitor() = default;
    // Starts watching; events reach `sink` on the monitor's own thread. False (logged) when the
    // system offers no way to watch, or when already started.
    virtual bool start(Sink sink) = 0;
    // Stops watching and joins the monitor's thread: once it returns, `sink` is not running and
    // is never called again. Must not be called from the sink.
    virtual void stop() = 0;
    virtual bool running() const = 0;
    // For log lines ("headless", "XInput2").
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<LocalInputMonitor> localInputMonitor();
// Null restores the headless backend.
void installLocalInputMonitor(std::shared_ptr<LocalInputMonitor> backend);

namespace headless {

// A monitor fed with recorded raw events. feed() classifies an event exactly as the X11
// backend does and delivers it on the calling thread while the monitor runs.
class RecordedLocalInput final : public LocalInputMonitor {
public:
    bool start(Sink sink) override;
    void stop() override;
    bool running() const override;
    const char* sourceName() const override { return "headless"; }

    // One raw event as the X server would report it. Returns whether it was delivered.
    bool feed(LocalInputKind kind, bool fromXTestDevice, bool hasPosition = false, int32_t x = 0, int32_t y = 0);
    int startCount() const;

private:
    mutable std::mutex mutex_;
    Sink sink_;
    bool running_ = false;
    int starts_ = 0;
};

std::shared_ptr<LocalInputMonitor> makeLocalInputMonitor();

}  // namespace headless
}  // namespace quorvin::platform
