// The content view of a viewer window: a drawing area with a native X window of its own, into
// which the engine's render thread presents the remote picture (aspect-fitted, black bars),
// and which captures the local pointer, wheel and keyboard and hands them to the engine's input
// senders as positions normalised to the picture and web key names.
//
// What the input capture decides lives in VideoViewInput, a plain class without GTK, so the
// mapping and the key rules are tested without a display; VideoView only converts GDK events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "input/viewer_key_names.h"

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;
typedef struct _GdkEventKey GdkEventKey;

class ViewerController;

namespace quorvin {

// One call of the engine's input senders.
struct ViewerInputCall {
    enum class Kind { MouseMove, MouseDown, MouseUp, Wheel, KeyDown, KeyUp };
    Kind kind = Kind::MouseMove;
    double x = 0, y = 0;  // normalised picture coordinates
    int screenWidth = 0, screenHeight = 0;
    int button = 0;
    double deltaX = 0, deltaY = 0;
    int keyCode = 0;
    std::string code;
    std::string key;
    bool shift = false, ctrl = false, alt = false, meta = false;
    int displayIndex = -1;
};

// Makes the call on `engine`.
void deliverInputCall(ViewerController& engine, const ViewerInputCall& call);

// One key event as the view reads it off GDK.
struct LocalKeyEvent {
    bool press = true;
    uint32_t keycode = 0;  // X hardware keycode
    uint32_t state = 0;    // GDK modifier state at the event (before it)
    std::string characters;                  // what the key types with the modifiers, UTF-8
    std::string charactersIgnoringModifiers;  // what it types with Shift alone
};

// Keyboard modes of the connection window.
inline constexpr int kKeyboardModeTranslate = 0;
inline constexpr int kKeyboardModeCombinations = 1;

// The input capture's state and rules. Main thread, except setRemoteSize and remoteSize, which
// any thread may call (the render thread learns new picture sizes).
class VideoViewInput {
public:
    // Points one wheel notch scrolls on the host: its injector turns 10 points into one step.
    static constexpr double kWheelNotchPoints = 10;

    // The remote picture's size in pixels; 0 x 0 until known. Stored as one word, so a reader
    // never pairs the width of one size with the height of another.
    void setRemoteSize(int width, int height);
    std::pair<int, int> remoteSize() const;

    // An extra-display view sends every event with its display's index; the connection
    // window's view sends none (-1).
    void setSubDisplay(bool isSub, int displayIndex);
    bool isSubViewer() const { return isSub_; }
    int activeDisplayIndex() const { return isSub_ ? subIndex_ : -1; }
    void setKeyboardMode(int mode) { keyboardMode_ = mode; }
    int keyboardMode() const { return keyboardMode_; }

    // Pointer events at view point (x, y) in a view of viewWidth x viewHeight points. Only
    // buttons 1 (left, sent as 0) and 3 (right, sent as 2) are captured. Scrolling deltas are
    // the local ones, positive up and left, in points; they go out with their sign turned.
    std::optional<ViewerInputCall> motion(double x, double y, double viewWidth, double viewHeight) const;
    std::optional<ViewerInputCall> button(bool press, unsigned gdkButton, double x, double y, double viewWidth,
                                          double viewHeight) const;
    std::optional<ViewerInputCall> scroll(double scrollingDeltaX, double scrollingDeltaY, double x, double y,
                                          double viewWidth, double viewHeight) const;

    // A key press or release; nullopt when it sends nothing (an auto-repeated modifier or lock,
    // the release of Caps Lock, a repeated modifier press).
    std::optional<ViewerInputCall> key(const LocalKeyEvent& event);
    // The view lost the keyboard: no key counts as held any more.
    void forgetHeldKeys();

private:
    std::optional<ViewerInputCall> modifierChange(const LocalKeyEvent& event, input::ModifierKey which,
                                                  const std::string& code);
    std::optional<ViewerInputCall> pointer(ViewerInputCall::Kind kind, double x, double y, double viewWidth,
                                           double viewHeight) const;

    std::atomic<uint64_t> remoteSize_{0};
    bool isSub_ = false;
    int subIndex_ = 0;
    int keyboardMode_ = kKeyboardModeTranslate;
    std::set<uint32_t> heldKeys_;
};

// Main thread only. The drawing area belongs to the window it is packed into; this object
// keeps a reference and disconnects its handlers when destroyed.
class VideoView {
public:
    VideoView();
    ~VideoView();
    VideoView(const VideoView&) = delete;
    VideoView& operator=(const VideoView&) = delete;

    GtkWidget* widget() const { return area_; }
    VideoViewInput& input() { return input_; }

    // The engine that renders into this view (connection window), not owned; null after the
    // staged close, from when every handler does nothing.
    void setController(ViewerController* engine) { controller_ = engine; }
    ViewerController* controller() const { return controller_; }
    // The connection's engine for an extra-display view, which has none of its own.
    void setMainController(ViewerController* engine) { mainController_ = engine; }
    ViewerController* activeController() const;

    // Realizes the area with a native window of its own; false when the display is not X11.
    bool realizeNative();
    // The native window's X id and the X Display*, for the renderer; 0 and null before.
    unsigned long nativeWindow() const;
    void* nativeDisplay() const;
    // Once a picture is presented the area paints nothing itself (the renderer owns it).
    void setPicturePresented(bool presented) { picturePresented_ = presented; }

    // The area's size changed: pixels and the scale factor.
    std::function<void(int widthPx, int heightPx, double scale)> onSizeChanged;
    // The area was exposed after a picture was presented: what the renderer drew there is gone
    // (a window without a compositor keeps nothing of what covered it), and the renderer must
    // present its last picture again.
    std::function<void()> onExposed;

private:
    static int onDraw(GtkWidget* w, void* cr, void* self);
    static int onMotion(GtkWidget* w, GdkEvent* e, void* self);
    static int onButton(GtkWidget* w, GdkEvent* e, void* self);
    static int onScroll(GtkWidget* w, GdkEvent* e, void* self);
    static int onKey(GtkWidget* w, GdkEventKey* e, void* self);
    static int onFocusOut(GtkWidget* w, GdkEvent* e, void* self);
    static void onAllocate(GtkWidget* w, void* allocation, void* self);
    bool engineReady() const;
    void deliver(const std::optional<ViewerInputCall>& call);
    double viewWidth() const;
    double viewHeight() const;

    GtkWidget* area_ = nullptr;
    VideoViewInput input_;
    ViewerController* controller_ = nullptr;
    ViewerController* mainController_ = nullptr;
    bool picturePresented_ = false;
};

}  // namespace quorvin
