// The installed video-presenter backend and the placement arithmetic both backends share; see
// video_presenter.h.
#include "platform/video_presenter.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {

RectF videoRect(int frameWidth, int frameHeight, int drawableWidth, int drawableHeight) {
    RectF r;
    // The rectangle stays all zero for an empty frame or drawable, which also keeps the divisions
    // below away from zero.
    if (frameWidth <= 0 || frameHeight <= 0 || drawableWidth <= 0 || drawableHeight <= 0) return r;
    const float frameAspect = static_cast<float>(frameWidth) / static_cast<float>(frameHeight);
    const float drawableAspect = static_cast<float>(drawableWidth) / static_cast<float>(drawableHeight);
    // A relatively wider frame fills the width and gets bars above and below: 1920 x 1080 in 1000
    // x 1000 gives height 562.5 at y 218.75.
    if (frameAspect > drawableAspect) {
        r.width = static_cast<float>(drawableWidth);
        r.height = static_cast<float>(drawableWidth) / frameAspect;
        r.y = (static_cast<float>(drawableHeight) - r.height) / 2.0f;
    } else {
        // Equal aspects land here too, with x at about 0. A 640 x 480 frame in 1920 x 1080 becomes
        // 1440 wide at x 240.
        r.height = static_cast<float>(drawableHeight);
        r.width = frameAspect * static_cast<float>(drawableHeight);
        r.x = (static_cast<float>(drawableWidth) - r.width) / 2.0f;
    }
    return r;
}

// Doesn't look at position.visible; whether to draw the cursor at all is left to the caller.
RectF overlaySpriteRect(const RectF& video, int frameWidth, int frameHeight, const OverlayCursorImage& image,
                        const OverlayCursorPosition& position) {
    RectF r;
    if (frameWidth <= 0 || frameHeight <= 0) return r;
    const float scaleX = video.width / static_cast<float>(frameWidth);
    const float scaleY = video.height / static_cast<float>(frameHeight);
    // Also keeps a zero or negative scale out of the divisions below. With the video at half size,
    // a 32-pixel-wide image of scale 2 is drawn 32 * 0.5 / 2 = 8 pixels wide.
    const float source = image.sourceScale > 0.1f ? image.sourceScale : 1.0f;
    const float shapeW = image.width > 0 ? static_cast<float>(image.width) : 16.0f;
    const float shapeH = image.height > 0 ? static_cast<float>(image.height) : 21.0f;
    r.width = shapeW * scaleX / source;
    r.height = shapeH * scaleY / source;
    // The hotspot, not the image's corner, is where the remote pointer is: an I-beam's or a
    // resize arrow's hotspot sits inside the image.
    r.x = position.x / static_cast<float>(frameWidth) * video.width + video.x -
          static_cast<float>(image.hotspotX) * scaleX / source;
    // The hotspot offset is scaled exactly like the image size, so the hotspot stays on the
    // position at any video scale.
    r.y = position.y / static_cast<float>(frameHeight) * video.height + video.y -
          static_cast<float>(image.hotspotY) * scaleY / source;
    return r;
}

namespace {
BackendSlot<VideoPresenter>& slot() {
    static BackendSlot<VideoPresenter> s(std::make_shared<headless::RecordingPresenter>());
    return s;
}
}  // namespace

std::shared_ptr<VideoPresenter> videoPresenter() { return slot().get(); }
void installVideoPresenter(std::shared_ptr<VideoPresenter> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
