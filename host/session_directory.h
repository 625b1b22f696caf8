// The narrow view of the session table that the host's concerns get instead of the controller:
// find one viewer's record, or visit every record, with the table lock held for the call (or
// for a stretch of calls).
#pragma once

#include <functional>
#include <string>

class ViewerSession;

namespace quorvin::host {

// Called from any thread. Each call takes the session-table lock (recursive, first in the
// host's lock order) for its length; `fn` may call back into the directory but must not keep
// the record past its return.
class SessionDirectory {
public:
    virtual ~SessionDirectory() = default;
    // Runs `fn` on the record of `sessionId`; false, with `fn` not run, for an unknown id.
    virtual bool withSession(const std::string& sessionId, const std::function<void(ViewerSession&)>& fn) = 0;
    // Runs `fn` on every record, in the table's order.
    virtual void forEachSession(const std::function<void(ViewerSession&)>& fn) = 0;
    // Runs `fn` with the table lock held throughout, so the calls above made inside it (the
    // lock is recursive) see one table and their sends never interleave with another's.
    virtual void whileLocked(const std::function<void()>& fn) = 0;
};

}  // namespace quorvin::host
