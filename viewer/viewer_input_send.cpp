// The viewer's input senders: each local mouse, wheel or key event becomes one input event on
// the "input" channel, only while the connection is up and the host lets this viewer's input
// in (and, but for releases, while the host is heard). No batching, coalescing or rate limit:
// the view calls once per local event.
#include <mutex>
#include <utility>

#include "input/viewer_input_writers.h"
#include "signaling/datachannel_manager.h"
#include "viewer/viewer_controller.h"

void ViewerController::setInputSendTap(std::function<void(const json& event)> tap) {
    std::function<void(const json&)> old;
    {
        std::lock_guard<std::mutex> lock(inputTapMutex_);
        old = std::exchange(inputTap_, std::move(tap));
    }
}

void ViewerController::sendInputEvent(const std::optional<json>& event, bool release) {
    // Fast path without the lock; disconnect() clears the flag while it holds sessionMutex.
    if (!event || !dcConnected.load()) return;
    // While the host is silent nothing new is pressed or moved on it: what would arrive late
    // was aimed at a picture that is no longer current. Releases still go, so a key or button
    // the host holds is never left waiting for an up that was dropped.
    if (!release && peerSilent_.load()) return;
    if (!canUseRemoteInputTools()) return;
    std::lock_guard<std::recursive_mutex> session(sessionMutex);
    if (!dcConnected.load()) return;
    std::function<void(const json&)> tap;
    {
        std::lock_guard<std::mutex> lock(inputTapMutex_);
        tap = inputTap_;
    }
    if (tap) {
        tap(*event);
        return;
    }
    if (auto manager = channels()) manager->sendMessage(*event);
}

void ViewerController::sendMouseMove(double normalX, double normalY, int screenWidth, int screenHeight,
                                     int displayIndex) {
    sendInputEvent(quorvin::input::mouseMoveEvent(normalX, normalY, screenWidth, screenHeight, displayIndex));
}

void ViewerController::sendMouseDown(int button, double normalX, double normalY, int displayIndex) {
    sendInputEvent(quorvin::input::mouseButtonEvent(true, button, normalX, normalY, displayIndex));
}

void ViewerController::sendMouseUp(int button, double normalX, double normalY, int displayIndex) {
    sendInputEvent(quorvin::input::mouseButtonEvent(false, button, normalX, normalY, displayIndex), true);
}

void ViewerController::sendMouseWheel(double deltaX, double deltaY, double normalX, double normalY, int displayIndex) {
    sendInputEvent(quorvin::input::scrollEvent(deltaX, deltaY, normalX, normalY, displayIndex));
}

void ViewerController::sendKeyDown(int keyCode, const std::string& code, const std::string& key, bool shift, bool ctrl,
                                   bool alt, bool meta, int displayIndex) {
    sendInputEvent(quorvin::input::keyEvent(true, keyCode, code, key, shift, ctrl, alt, meta, displayIndex));
}

void ViewerController::sendKeyUp(int keyCode, const std::string& code, const std::string& key, bool shift, bool ctrl,
                                 bool alt, bool meta, int displayIndex) {
    sendInputEvent(quorvin::input::keyEvent(false, keyCode, code, key, shift, ctrl, alt, meta, displayIndex), true);
}
