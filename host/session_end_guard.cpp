// The process-wide de-duplication of session ends; see session_end_guard.h.
#include "host/session_end_guard.h"

#include <mutex>
#include <set>

#include "platform/dispatch.h"

namespace quorvin::host {

namespace {

// Never destroyed: a forgetting timer may still fire on the timer thread while static
// destructors run at exit, and must not find the set already gone.
std::mutex& disconnectGuardMtx() {
    static std::mutex* const m = new std::mutex;
    return *m;
}
std::set<std::string>& disconnecting() {
    static std::set<std::string>* const ids = new std::set<std::string>;
    return *ids;
}

}  // namespace

bool beginSessionEnd(const std::string& sessionId) {
    {
        std::lock_guard<std::mutex> lock(disconnectGuardMtx());
        if (!disconnecting().insert(sessionId).second) return false;
    }
    // A timer rather than a sleeping thread per end: the forgetting is a set erase, run where
    // the timer fires (the manual clock's advancing thread in tests). Scheduled outside the
    // guard's mutex, which the firing task takes.
    quorvin::platform::after(kSessionEndDedupMs, quorvin::platform::inlineQueue(), [sessionId] {
        std::lock_guard<std::mutex> inner(disconnectGuardMtx());
        disconnecting().erase(sessionId);
    });
    return true;
}

}  // namespace quorvin::host
