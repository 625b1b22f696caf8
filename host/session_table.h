// The host's table of connected viewers, the connection requests waiting for approval and who
// holds input, with the lock that comes first in the host's lock order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/session_directory.h"
#include "host/viewer_session.h"

namespace quorvin::host {

// What a viewer names itself with, its name and its code, is kept in its printable form
// (base/log_text.h) cut to these lengths, as the log, the approval dialog, the session card
// and the connection history show it.
inline constexpr size_t kViewerNameMaxBytes = 128;
inline constexpr size_t kViewerCodeMaxBytes = 64;

// A connection request waiting for approval, kept by request id.
struct PendingViewerInfo {
    std::string viewerName;
    std::string viewerCode;
    std::string viewerAvatar;
    std::string viewerIp;  // where the signaling server saw the viewer connect from
};

// Sponsored content the signaling server attached to a connection request.
struct AdData {
    std::string id;
    std::string title;
    std::string imageUrl;
    std::string clickUrl;
    int32_t durationSec = 0;
};

// Called from every thread of the host. Everything here is under `mutex` (the table lock,
// recursive, first in the lock order).
struct SessionTable final : SessionDirectory {
    mutable std::recursive_mutex mutex;
    std::map<std::string, std::unique_ptr<ViewerSession>> byId;
    std::string inputHolderId;
    std::string lastApprovedRequestId;
    std::map<std::string, PendingViewerInfo> pendingViewers;
    std::map<std::string, quorvin::SessionPermissions> pendingPermissions;

    bool withSession(const std::string& sessionId, const std::function<void(ViewerSession&)>& fn) override {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto it = byId.find(sessionId);
        if (it == byId.end() || !it->second) return false;
        fn(*it->second);
        return true;
    }
    void forEachSession(const std::function<void(ViewerSession&)>& fn) override {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        for (auto& [id, session] : byId) {
            if (session) fn(*session);
        }
    }
    void whileLocked(const std::function<void()>& fn) override {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        fn();
    }
};

}  // namespace quorvin::host
