// When the window hears that video started: once per host announcement ("use-encoded-video"),
// or at the first presented picture when no announcement came before it, but never twice for
// the start of one connection, whichever of the two arrives first. Later announcements (a
// display switch, a resolution restart) are video starts of their own: they carry the new
// picture size. Thread-safe (the dispatch thread announces, the render thread presents).
#pragma once

#include <mutex>

namespace quorvin::viewer {

class VideoStartGate {
public:
    // True when this announcement is to be raised as a video start.
    bool announcement() {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool first = !announced_;
        announced_ = true;
        // The first picture already stood for the first announcement.
        if (first && started_) return false;
        started_ = true;
        return true;
    }
    // True when the connection's first picture is to be raised as the video start.
    bool firstPicture() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return false;
        started_ = true;
        return true;
    }
    // A new connection.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        announced_ = false;
        started_ = false;
    }

private:
    std::mutex mutex_;
    bool announced_ = false;  // an announcement came in this connection
    bool started_ = false;    // a video start was raised in this connection
};

}  // namespace quorvin::viewer
