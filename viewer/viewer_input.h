// The viewer's input senders: each local mouse, wheel or key event becomes one input event on
// the "input" channel, only while the connection is up and the host lets this viewer's input
// in (and, but for releases, while the host is heard). No batching, coalescing or rate limit:
// the view calls once per local event.
//
// Threads. The senders run on the main thread (the video view, the window's focus handling and
// the menu). The input channel's flag is checked once without a lock and again under the
// owner's session lock, which the owner's teardown holds while it clears the flag and closes the
// channels, so a sender never uses a torn-down channel. Dropped events leave no trace.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvin::viewer {

class ViewerInput {
public:
    using json = nlohmann::json;

    // What the senders read and call, fixed at construction.
    struct Hooks {
        // The host's "input" channel is open.
        std::function<bool()> inputChannelOpen;
        // The host fell silent and has not been heard since.
        std::function<bool()> hostSilent;
        // The host lets this viewer's input in.
        std::function<bool()> inputUsable;
        // One event on the "input" channel (called under the session lock).
        std::function<void(const json& event)> send;
    };

    ViewerInput(Hooks hooks, std::recursive_mutex& session);
    ViewerInput(const ViewerInput&) = delete;
    ViewerInput& operator=(const ViewerInput&) = delete;

    void sendMouseMove(double normalX, double normalY, int screenWidth, int screenHeight, int displayIndex);
    void sendMouseDown(int button, double normalX, double normalY, int displayIndex);
    void sendMouseUp(int button, double normalX, double normalY, int displayIndex);
    void sendMouseWheel(double deltaX, double deltaY, double normalX, double normalY, int displayIndex);
    void sendKeyDown(int keyCode, const std::string& code, const std::string& key, bool shift, bool ctrl, bool alt,
                     bool meta, int displayIndex);
    void sendKeyUp(int keyCode, const std::string& code, const std::string& key, bool shift, bool ctrl, bool alt,
                   bool meta, int displayIndex);

    // While set, takes every input event in place of the "input" channel; the gates still
    // apply, the channel need not exist.
    void setTap(std::function<void(const json& event)> tap);

private:
    // A release goes out even while the host is silent.
    void send(const std::optional<json>& event, bool release = false);

    const Hooks hooks_;
    std::recursive_mutex& session_;
    mutable std::mutex tapMutex_;
    std::function<void(const json& event)> tap_;
};

}  // namespace quorvin::viewer
