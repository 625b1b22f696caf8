// What the viewer's last disconnect() stopped, joined or closed, in order ("audio",
// "clipboard", "feedback", "relay-bind", "udp-receive", "udp-socket", "dispatch", "decode",
// "render", "file-send", "signaling", "peer-connection", "renderer"); a step that found nothing
// to do is not listed. Noted by the controller and its media path, read by tests.
//
// Its mutex is a leaf, taken alone and briefly.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace quorvin::viewer {

class TeardownTrace {
public:
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.clear();
    }
    void note(const char* step) {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.emplace_back(step);
    }
    std::vector<std::string> steps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
};

}  // namespace quorvin::viewer
