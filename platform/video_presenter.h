// Presentation of decoded pictures in the viewer's video view.
//
// The window gives the controller the view's native surface (the X11 Window id of its
// GtkDrawingArea, cast through uintptr_t to void*) and display connection (the X11 Display*);
// the controller opens one PresentationSurface on them when it connects and releases it at
// disconnect. Drawing happens on the controller's render thread, the pause picture on its decode
// thread; a surface serialises the two itself.
//
// The view's size is not read from the surface: the window tells the controller's render stage
// (RenderStage::setRenderViewSize, device pixels and scale) on every resize, and each call
// below carries that size as the drawable size. A size of 0 x 0 means "not told yet": the surface
// then uses its own current size. Occlusion is the render stage's business
// (RenderStage::setRenderOccluded): an occluded view is simply not presented to.
//
// Each picture is drawn aspect-fitted (letterbox or pillarbox, centred, black bars) by a
// three-plane I420 shader, BT.709 limited range, with a light unsharp mask on luma; the overlay
// cursor is drawn on top, its hotspot placed at the cursor position.
//
// Linux: OpenGL 3.3 core (libepoxy) drawing into the X11 window through an EGL window surface,
// or through GLX when the driver is a software renderer (platform/present_path.h says why); with
// no window (tests, benchmarks) a surfaceless EGL context drawing into an offscreen framebuffer.
// Headless: records what it was asked to present.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/present_path.h"
#include "platform/video_decoder.h"

namespace quorvin::platform {

// The drawable size in device pixels; 0 x 0: the surface's own size.
struct ViewSize {
    int widthPx = 0;
    int heightPx = 0;
};

// The overlay cursor's picture: RGBA, not premultiplied, rows from the top.
struct OverlayCursorImage {
    int width = 0;
    int height = 0;
    int hotspotX = 0;
    int hotspotY = 0;
    // Pixels of the image per pixel of the remote display (2 for a HiDPI shape); values at or
    // below 0.1 count as 1.
    float sourceScale = 1.0f;
    std::vector<uint8_t> rgba;
};

// Where the overlay cursor is, in pixels of the remote frame.
struct OverlayCursorPosition {
    bool visible = false;
    float x = 0;
    float y = 0;
};

struct RectF {
    float x = 0, y = 0, width = 0, height = 0;
};

// The aspect-fitted rectangle of a frame in a drawable (pixels, y down).
RectF videoRect(int frameWidth, int frameHeight, int drawableWidth, int drawableHeight);
// The overlay cursor's quad in drawable pixels: its hotspot sits at the cursor position, and it
// is drawn at the video's scale divided by the image's source scale. A zero image width is taken
// as 16, a zero height as 21.
RectF overlaySpriteRect(const RectF& video, int frameWidth, int frameHeight, const OverlayCursorImage& image,
                        const OverlayCursorPosition& position);

enum class PresentOutcome {
    Presented,   // drawn and handed to the display
    NoDrawable,  // no drawable in time (the display did not release one); nothing drawn
    Failed,      // the picture could not be drawn
};

struct PresentResult {
    PresentOutcome outcome = PresentOutcome::Failed;
    // How long the drawable took to become free: the wait for the frame two presentations back
    // to leave the pipeline (its fence), on the calling thread.
    int64_t drawableWaitNs = 0;
    // The swap call.
    int64_t commitUs = 0;
    // Earlier presentations seen complete during this call: commit-to-completion times (their
    // fences, polled), in microseconds.
    std::vector<int64_t> completedUs;
};

class PresentationSurface {
public:
    virtual ~PresentationSurface() = default;
    // Draws `picture` (and the overlay cursor when `cursor` is non-null and visible) and presents
    // it. Never throws.
    virtual PresentResult present(const I420Picture& picture, ViewSize view, const OverlayCursorPosition* cursor) = 0;
    // Draws `picture` stretched over `dest` (drawable pixels, y down; a rectangle without area:
    // the whole drawable), black around it, and presents it: for a caller that keeps its own
    // placement. Same drawable wait, shader and timings as present(). Never throws.
    virtual PresentResult presentInto(const I420Picture& picture, ViewSize view, const RectF& dest) = 0;
    // The drawable's own size: a window's current size in pixels; 0 x 0 offscreen.
    virtual ViewSize surfaceSize() const = 0;
    // Replaces the overlay cursor's picture.
    virtual void setOverlayCursorImage(const OverlayCursorImage& image) = 0;
    // Draws the host-paused picture (black, the text centred in light grey) and presents it.
    // The picture is made once per drawable size. False when nothing was presented.
    virtual bool presentPausePicture(const std::string& text, ViewSize view) = 0;
    // While on, every presentation also keeps a copy of what it drew (RGBA rows from the top),
    // for tests and diagnostics.
    virtual void setKeepLastPicture(bool keep) = 0;
    // The copy of the last presentation; false when there is none.
    virtual bool lastPicture(std::vector<uint8_t>* rgba, int* width, int* height) const = 0;
    // How this surface's pictures reach the screen ("egl-window", "glx-window", "offscreen"),
    // for the log and the benchmarks; empty for a surface that draws nothing.
    virtual const char* presentPath() const { return ""; }
};

class VideoPresenter {
public:
    virtual ~VideoPresenter() = default;
    // A presentation surface on the view's native window (`surface`) of display connection
    // `device`; both null: an offscreen surface. Null with `error` set on failure.
    virtual std::unique_ptr<PresentationSurface> open(void* surface, void* device, std::string* error) = 0;
    virtual const char* presenterName() const = 0;
};

std::shared_ptr<VideoPresenter> videoPresenter();
// Null restores the headless backend.
void installVideoPresenter(std::shared_ptr<VideoPresenter> backend);

namespace headless {

// Records every presentation of every surface it opened. A test scripts the drawable waits and
// missing drawables.
class RecordingPresenter final : public VideoPresenter {
public:
    struct Presented {
        uint64_t surface = 0;  // 1, 2, ... in order of open()
        int frameWidth = 0, frameHeight = 0;
        ViewSize view;
        uint8_t centreLuma = 0;  // the picture's luma at its centre
        bool cursorDrawn = false;
        RectF cursorRect;        // drawable pixels, when drawn
        bool placed = false;     // presentInto: drawn over `dest`
        RectF dest;
        bool pausePicture = false;
        std::string pauseText;
    };
    // What the next acquisitions report, consumed one per present (an empty script: no wait,
    // a drawable every time).
    struct DrawableScript {
        int64_t waitMs = 0;
        bool drawable = true;
    };

    RecordingPresenter();
    ~RecordingPresenter() override;
    std::unique_ptr<PresentationSurface> open(void* surface, void* device, std::string* error) override;
    const char* presenterName() const override { return "headless"; }

    void setRefuseOpen(bool refuse);
    void scriptDrawables(std::vector<DrawableScript> script);
    // What surfaceSize() answers for every surface (0 x 0 until set).
    void setSurfaceSize(ViewSize size);
    std::vector<Presented> presented() const;
    size_t presentedCount() const;
    int surfacesAlive() const;
    std::vector<std::pair<void*, void*>> openedOn() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace headless

namespace linux_backend {
// The OpenGL 3.3 core presenter: each surface takes the path the driver's report chooses and
// logs it. Defined in the Linux backend library.
std::shared_ptr<VideoPresenter> makeEglVideoPresenter();
// The same presenter held to one path (tests and benchmarks that compare paths): open() fails
// when that path cannot be made.
std::shared_ptr<VideoPresenter> makeVideoPresenterOnPath(PresentPath path);
}  // namespace linux_backend

}  // namespace quorvin::platform
