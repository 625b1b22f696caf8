// The installed local-input-monitor backend; see local_input_monitor.h.
#include "platform/local_input_monitor.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

BackendSlot<LocalInputMonitor>& slot() {
    static BackendSlot<LocalInputMonitor> s(headless::makeLocalInputMonitor());
    return s;
}

}  // namespace

std::shared_ptr<LocalInputMonitor> localInputMonitor() { return slot().get(); }
void installLocalInputMonitor(std::shared_ptr<LocalInputMonitor> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform

namespace quorvin::platform {

void InjectionLedger::noteInjected(LocalInputKind kind, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.emplace_back(kind, nowMs);
}

bool InjectionLedger::claim(LocalInputKind kind, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!entries_.empty() && nowMs - entries_.front().second > kMatchWindowMs) entries_.pop_front();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == kind) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

size_t InjectionLedger::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void InjectionLedger::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

InjectionLedger& injectionLedger() {
    static InjectionLedger ledger;
    return ledger;
}

bool classifyInjected(bool fromXTestDevice, LocalInputKind kind, int64_t nowMs) {
    // A physical device's event is the user's whatever the ledger says, and it must not use up
    // an entry that belongs to one of our own events still on its way.
    return fromXTestDevice && injectionLedger().claim(kind, nowMs);
}

}  // namespace quorvin::platform
