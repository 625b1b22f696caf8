// The picture of one extra-display window: one thread takes the window's queued frames, decodes
// them with the platform decoder (a session re-opened whenever a keyframe brings other parameter
// sets or another size) and presents each picture through the platform presenter on the
// window's own native surface, the same seams the main view uses. P-frames are not shown while
// a keyframe is awaited or the chain was cut (poisoned); a decoded keyframe ends both.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/video_decoder.h"
#include "platform/video_presenter.h"
#include "viewer/sub_display_feed.h"

namespace quorvin::viewer {

class SubDisplayPipeline {
public:
    // `surface` and `device`: the window's native window and display connection (both null:
    // offscreen, tests).
    SubDisplayPipeline(std::shared_ptr<SubDisplayFeed> feed, void* surface, void* device);
    // Stops and joins (never from its own thread).
    ~SubDisplayPipeline();
    SubDisplayPipeline(const SubDisplayPipeline&) = delete;
    SubDisplayPipeline& operator=(const SubDisplayPipeline&) = delete;

    void start();
    void stop();

    // The view's size in pixels (main thread writes, the pipeline's thread reads).
    void setViewSize(int widthPx, int heightPx);
    // While on, the surface keeps a copy of each presentation (tests).
    void setKeepLastPicture(bool keep) { keepLast_ = keep; }
    bool lastPicture(std::vector<uint8_t>* rgba, int* width, int* height) const;

    int32_t decodedFrames() const { return decoded_.load(); }
    int32_t presentedFrames() const { return presented_.load(); }

private:
    void run();
    void decodeAndPresent(const PendingSubFrame& frame);

    const std::shared_ptr<SubDisplayFeed> feed_;
    void* const surfaceHandle_;
    void* const device_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> viewSize_{0};
    std::atomic<bool> keepLast_{false};
    std::atomic<int32_t> decoded_{0};
    std::atomic<int32_t> presented_{0};
    std::thread thread_;

    // The pipeline thread's own.
    std::unique_ptr<platform::VideoDecoderSession> session_;
    std::vector<uint8_t> sps_, pps_;
    int decoderWidth_ = 0, decoderHeight_ = 0;
    mutable std::mutex surfaceMutex_;  // guards surface_ for lastPicture()
    std::unique_ptr<platform::PresentationSurface> surface_;
};

}  // namespace quorvin::viewer
