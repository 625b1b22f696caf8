// The main view inside its GTK window: two drawing areas that both paint the one view (the
// title band, set as the window's title bar, and the content under it), the conversion of GTK's
// pointer and key events into the view's, text input through an input-method context, cursors,
// the clipboard, and the window operations the view asks for (move, zoom, minimise, close, the
// application menu).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/window_host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkIMContext GtkIMContext;
typedef struct _GdkCursor GdkCursor;
typedef union _GdkEvent GdkEvent;
typedef struct _GdkEventKey GdkEventKey;
typedef struct _GdkEventButton GdkEventButton;

namespace quorvin {

class QuorvinMainView;

// Main thread only. Lives no longer than the view; the window may outlive it (its signal
// handlers are disconnected on destruction).
class MainViewWidget final : public WindowHost {
public:
    static constexpr int kBandHeight = 36;
    // Points a wheel notch scrolls, before the view's own factor of 2.
    static constexpr double kWheelStep = 20;
    // The outermost points of the window resize it instead of reaching the view.
    static constexpr double kResizeEdge = 3;

    // The window's minimize button in the window system's pixels from the window's top-left,
    // with the window's id; all 0 while the band shows none.
    struct MinimizeButtonFrame {
        uint64_t windowId = 0;
        int32_t left = 0, top = 0, right = 0, bottom = 0;
        bool operator==(const MinimizeButtonFrame&) const = default;
    };

    MainViewWidget(QuorvinMainView& view, GtkWindow* window);
    ~MainViewWidget() override;
    MainViewWidget(const MainViewWidget&) = delete;
    MainViewWidget& operator=(const MainViewWidget&) = delete;

    GtkWidget* band() const { return band_; }
    GtkWidget* content() const { return content_; }
    GtkIMContext* inputMethod() const { return im_; }
    // How many times the content area has been painted (tests wait for the first one).
    int paintCount() const { return paints_; }
    // The X selection used as the clipboard: CLIPBOARD unless a test gives the widget a
    // selection of its own, out of reach of other programs on the same display.
    void setClipboardSelectionForTesting(const char* selectionName);

    // Called after a painting of the band that found the minimize button somewhere else than
    // the last call said (the first painting included). Main thread.
    std::function<void(const MinimizeButtonFrame&)> onMinimizeButtonPlaced;

    // WindowHost.
    void setNeedsDisplay() override;
    void setCursor(CursorKind kind) override;
    void beginWindowDrag() override;
    void zoomWindow() override;
    void minimizeWindow() override;
    void closeWindow() override;
    void showApplicationMenu(const Rect& anchor) override;
    void makeFirstResponder() override;
    void inputFocusChanged() override;
    void readClipboardText(std::function<void(std::optional<std::string>)> done) override;
    void writeClipboardText(const std::string& text) override;
    void openFolder(const std::string& path) override;

private:
    struct Alive {
        MainViewWidget* self;
    };

    static int onDraw(GtkWidget* w, void* cr, void* data);
    static int onButton(GtkWidget* w, GdkEvent* e, void* data);
    static int onMotion(GtkWidget* w, GdkEvent* e, void* data);
    static int onLeave(GtkWidget* w, GdkEvent* e, void* data);
    static int onScroll(GtkWidget* w, GdkEvent* e, void* data);
    static int onKeyPress(GtkWidget* w, GdkEventKey* e, void* data);
    static int onKeyRelease(GtkWidget* w, GdkEventKey* e, void* data);
    static int onFocus(GtkWidget* w, GdkEvent* e, void* data);
    static void onRealize(GtkWidget* w, void* data);
    static void onCommit(GtkIMContext* im, const char* text, void* data);
    static void onPreeditChanged(GtkIMContext* im, void* data);

    Point toView(GtkWidget* w, double x, double y) const;
    bool keyPress(GdkEventKey* e);
    bool beginEdgeResize(Point p, const GdkEventButton* b);
    void updateCaretLocation();
    void noteMinimizeButton();

    QuorvinMainView& view_;
    GtkWindow* window_;
    GtkWidget* band_ = nullptr;
    GtkWidget* content_ = nullptr;
    GtkIMContext* im_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GdkCursor* cursors_[3] = {nullptr, nullptr, nullptr};
    int cursorShown_ = -1;
    int paints_ = 0;
    std::optional<Point> lastMotion_;
    // A press on an empty spot of the band becomes a window move once the pointer has moved
    // beyond the drag threshold.
    struct PendingDrag {
        int button;
        double rootX, rootY;
        unsigned time;
    };
    std::optional<PendingDrag> pendingDrag_;
    GdkEvent* currentPress_ = nullptr;  // the press being handled, for the drag
    // Commits of the input method while it looks at one key event.
    bool filtering_ = false;
    std::vector<std::string> commits_;
    std::shared_ptr<Alive> alive_;
    std::string clipboardSelection_ = "CLIPBOARD";
    std::optional<MinimizeButtonFrame> minimizePlaced_;
};

}  // namespace quorvin
