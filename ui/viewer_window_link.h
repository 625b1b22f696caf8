// What the main view asks of a viewer window it opens for an outgoing connection, and what the
// window reports back. The application fills MainViewActions::openViewerWindow with the real
// window; tests fill it with a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvin {

// The connection's switches, from the settings at the moment the connection starts.
struct ViewerConnectionOptions {
    bool matchRemoteResolution = false;
    bool multiMonitorSeparate = false;
    bool clipboardSync = true;
    bool blockInput = false;
    bool blankScreen = false;
    bool showRemoteCursor = false;
    bool operator==(const ViewerConnectionOptions&) const = default;
};

struct ViewerWindowRequest {
    std::string signalingUrl;
    std::string roomCode;    // the partner's code
    std::string viewerName;  // the own display name
    std::optional<std::string> viewerAvatar;  // Base64 text
    ViewerConnectionOptions options;
    std::optional<std::string> passwordHash;  // of a saved device's password
    std::optional<std::string> proxyHost;
    uint16_t proxyPort = 0;  // 0: none
    std::optional<std::string> viewerCode;  // the own room code
    int32_t lang = 0;
    int32_t keyboardMode = 0;
};

// One extra display of the host, as a multi-display report lists it.
struct RemoteDisplayDescription {
    int32_t displayIndex = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The window's reports, raised on the main thread, each only while it is set. The view may
// empty any of them at any time (it does before it closes a window it gave up on).
struct ViewerWindowEvents {
    std::function<void(const std::string& status)> onStatusUpdate;
    std::function<void()> onConnectionReady;
    std::function<void(const std::optional<std::string>& hostName, const std::optional<std::string>& hostAvatar)>
        onHostIdentityReceived;
    std::function<void(const std::string& reason)> onConnectionFailed;
    std::function<void()> onPasswordPromptRequested;
    std::function<void()> onPasswordRejected;
    std::function<void()> onDisconnected;
    std::function<void()> onFullyClosed;
    std::function<void(const std::vector<RemoteDisplayDescription>& displays)> onMultiMonitorActive;
};

// An opened viewer window. Main thread only.
class ViewerWindowLink {
public:
    virtual ~ViewerWindowLink() = default;
    // Staged close: the window goes, the connection is torn down, then onDisconnected (while
    // still set) and onFullyClosed are raised.
    virtual void close() = 0;
    // Sends a password attempt on the connection's signaling client; false when there is none.
    virtual bool sendPasswordAttempt(const std::string& passwordHash) = 0;
};

// Opens the window for the request and starts its connection; returns at once. The window
// keeps `events` and raises them later, never from inside this call.
using OpenViewerWindow =
    std::function<std::shared_ptr<ViewerWindowLink>(const ViewerWindowRequest& request,
                                                    std::shared_ptr<ViewerWindowEvents> events)>;

}  // namespace quorvin
