// The recording headless injector; see input_injector.h.
#include "base/clock.h"
#include "platform/input_injector.h"
#include "platform/local_input_monitor.h"

namespace quorvin::platform::headless {

// Turns each injection call into an InjectedInput, stores it through record(), and then notes it
// in the shared injection ledger with a steady-clock time. record() has released the mutex by the
// time the ledger is called. One logged event can stand for several ledger notes, as with
// scrolling and typed text.
void RecordingInjector::record(const InjectedInput& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // When full, the older half goes in one step, so the shifting cost is not paid on each later
    // event. events() therefore holds the latest input, not necessarily all of it.
    if (events_.size() >= kCapacity) events_.erase(events_.begin(), events_.begin() + kCapacity / 2);
    events_.push_back(event);
}

void RecordingInjector::movePointer(int32_t x, int32_t y) {
    InjectedInput e;
    e.kind = InjectedInput::Kind::Move;
    e.x = x;
    e.y = y;
    record(e);
    injectionLedger().noteInjected(LocalInputKind::PointerMove, clock().steadyMs());
}

void RecordingInjector::button(MouseButton button, bool down, int32_t clickCount) {
    InjectedInput e;
    e.kind = InjectedInput::Kind::Button;
    e.button = button;
    e.down = down;
    // A release is logged with a click count of 0, whatever the caller passed.
    e.clickCount = down ? clickCount : 0;
    record(e);
    injectionLedger().noteInjected(LocalInputKind::Button, clock().steadyMs());
}

void RecordingInjector::scroll(int32_t stepsX, int32_t stepsY) {
    InjectedInput e;
    e.kind = InjectedInput::Kind::Scroll;
    e.stepsX = stepsX;
    e.stepsY = stepsY;
    record(e);
    // Every wheel step is a press and a release of a wheel button.
    const int64_t now = clock().steadyMs();
    const int64_t steps = static_cast<int64_t>(stepsX < 0 ? -stepsX : stepsX) + (stepsY < 0 ? -stepsY : stepsY);
    // Direction does not matter for the count: stepsX -1 and stepsY 2 make 3 steps, so 6 notes,
    // all with the same time. Zero steps are logged but add no note.
    for (int64_t i = 0; i < 2 * steps; ++i) injectionLedger().noteInjected(LocalInputKind::Scroll, now);
}

void RecordingInjector::key(uint32_t evdevCode, bool down) {
    InjectedInput e;
    e.kind = InjectedInput::Kind::Key;
    e.code = evdevCode;
    e.down = down;
    record(e);
    injectionLedger().noteInjected(LocalInputKind::Key, clock().steadyMs());
}

void RecordingInjector::typeCodePoint(char32_t codePoint) {
    InjectedInput e;
    e.kind = InjectedInput::Kind::Text;
    e.code = static_cast<uint32_t>(codePoint);
    record(e);
    const int64_t now = clock().steadyMs();
    // Two key notes for one character, as for a press and a release, while the log holds a single
    // Text event.
    injectionLedger().noteInjected(LocalInputKind::Key, now);
    injectionLedger().noteInjected(LocalInputKind::Key, now);
}

std::vector<InjectedInput> RecordingInjector::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Empties the log only; notes already made in the ledger stay.
void RecordingInjector::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

std::shared_ptr<InputInjector> makeInputInjector() { return std::make_shared<RecordingInjector>(); }

}  // namespace quorvin::platform::headless
