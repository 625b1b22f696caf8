// The viewer's input senders (viewer/viewer_input.h).
#include "viewer/viewer_input.h"

#include <utility>

#include "input/viewer_input_writers.h"

namespace quorvin::viewer {

ViewerInput::ViewerInput(Hooks hooks, std::recursive_mutex& session) : hooks_(std::move(hooks)), session_(session) {}

void ViewerInput::setTap(std::function<void(const json& event)> tap) {
    std::function<void(const json&)> old;
    {
        std::lock_guard<std::mutex> lock(tapMutex_);
        old = std::exchange(tap_, std::move(tap));
    }
}

void ViewerInput::send(const std::optional<json>& event, bool release) {
    // Fast path without the lock; the owner's teardown clears the flag while it holds the
    // session lock.
    if (!event || !hooks_.inputChannelOpen()) return;
    // While the host is silent nothing new is pressed or moved on it: what would arrive late
    // was aimed at a picture that is no longer current. Releases still go, so a key or button
    // the host holds is never left waiting for an up that was dropped.
    if (!release && hooks_.hostSilent()) return;
    if (!hooks_.inputUsable()) return;
    std::lock_guard<std::recursive_mutex> session(session_);
    if (!hooks_.inputChannelOpen()) return;
    std::function<void(const json&)> tap;
    {
        std::lock_guard<std::mutex> lock(tapMutex_);
        tap = tap_;
    }
    if (tap) {
        tap(*event);
        return;
    }
    hooks_.send(*event);
}

void ViewerInput::sendMouseMove(double normalX, double normalY, int screenWidth, int screenHeight, int displayIndex) {
    send(quorvin::input::mouseMoveEvent(normalX, normalY, screenWidth, screenHeight, displayIndex));
}

void ViewerInput::sendMouseDown(int button, double normalX, double normalY, int displayIndex) {
    send(quorvin::input::mouseButtonEvent(true, button, normalX, normalY, displayIndex));
}

void ViewerInput::sendMouseUp(int button, double normalX, double normalY, int displayIndex) {
    send(quorvin::input::mouseButtonEvent(false, button, normalX, normalY, displayIndex), true);
}

void ViewerInput::sendMouseWheel(double deltaX, double deltaY, double normalX, double normalY, int displayIndex) {
    send(quorvin::input::scrollEvent(deltaX, deltaY, normalX, normalY, displayIndex));
}

void ViewerInput::sendKeyDown(int keyCode, const std::string& code, const std::string& key, bool shift, bool ctrl,
                              bool alt, bool meta, int displayIndex) {
    send(quorvin::input::keyEvent(true, keyCode, code, key, shift, ctrl, alt, meta, displayIndex));
}

void ViewerInput::sendKeyUp(int keyCode, const std::string& code, const std::string& key, bool shift, bool ctrl,
                            bool alt, bool meta, int displayIndex) {
    send(quorvin::input::keyEvent(false, keyCode, code, key, shift, ctrl, alt, meta, displayIndex), true);
}

}  // namespace quorvin::viewer
