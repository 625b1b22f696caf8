// Helpers of the main-window tests: image surfaces to paint into and read back, a window that
// records what the view asks of it, and a view in a fresh data folder.
#pragma once

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_dir_test.h"
#include "ui/quorvin_main_view.h"
#include "ui/theme.h"
#include "ui/window_host.h"

namespace quorvin::test {

// Colour with 8-bit channels held as ints, so that near() can subtract them without wrapping. The
// defaulted == is exact; use near() for painted pixels.
struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// Lets a failed gtest comparison print the channels instead of raw bytes.
inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// Scales 0..1 channels to 0..255, rounding to nearest: 0.5 gives 127.5, hence 128. Alpha is
// dropped and nothing is clamped.
inline Rgb rgbOf(Theme::Color c) {
    return {static_cast<int>(std::lround(c.r * 255)), static_cast<int>(std::lround(c.g * 255)),
            static_cast<int>(std::lround(c.b * 255))};
}

// Each channel is judged alone and the limit is inclusive: with tolerance 2, (10,10,10) is near
// (12,10,8) but not (13,10,10).
inline bool near(Rgb a, Rgb b, int tolerance = 2) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// An opaque image to paint into, filled with one colour first.
class Canvas {
public:
    // The context is made from the surface, so surface_ must stay declared before cr_: members are
    // initialised in declaration order. The fill's alpha is ignored.
    Canvas(int width, int height, Theme::Color fill = {0, 0, 0, 1})
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)), cr_(cairo_create(surface_)) {
        cairo_set_source_rgb(cr_, fill.r, fill.g, fill.b);
        cairo_paint(cr_);
    }
    ~Canvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    // A copy would hold the same raw cairo pointers and destroy them a second time.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() const { return cr_; }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }
    // Reads one pixel without a bounds check, so x and y must lie inside the image; inkIn() and
    // countNear() clip before calling it.
    Rgb at(int x, int y) const {
        // Cairo may hold back drawing; the flush brings it into the memory read below.
        cairo_surface_flush(surface_);
        const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        uint32_t v = 0;
        std::memcpy(&v, row + x * 4, 4);
        // RGB24 keeps a pixel in a native-endian 32-bit word with red in bits 16 to 23: 0x00FF8000
        // gives (255,128,0).
        return {static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)};
    }
    // Pixels in the rectangle that differ from `background` by more than `tolerance`.
    int inkIn(int x0, int y0, int w, int h, Rgb background, int tolerance = 24) const {
        int n = 0;
        // The rectangle is clipped to the image: x0 = -5 with w = 10 visits columns 0 to 4, and
        // one wholly outside counts 0.
        for (int y = std::max(0, y0); y < std::min(height(), y0 + h); ++y) {
            for (int x = std::max(0, x0); x < std::min(width(), x0 + w); ++x) {
                if (!near(at(x, y), background, tolerance)) ++n;
            }
        }
        return n;
    }
    // Pixels in the rectangle close to `color`.
    int countNear(int x0, int y0, int w, int h, Rgb color, int tolerance = 3) const {
        int n = 0;
        // Clipped as in inkIn(), so parts outside the image never count as a match.
        for (int y = std::max(0, y0); y < std::min(height(), y0 + h); ++y) {
            for (int x = std::max(0, x0); x < std::min(width(), x0 + w); ++x) {
                if (near(at(x, y), color, tolerance)) ++n;
            }
        }
        return n;
    }
    bool save(const std::string& path) const { return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS; }

private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// Records every request of the view; the clipboard answers at once or when told.
class FakeWindow final : public WindowHost {
public:
    int repaints = 0;
    int drags = 0;
    int zooms = 0;
    int minimizes = 0;
    int closes = 0;
    int menus = 0;
    int firstResponder = 0;
    int focusChanges = 0;
    std::optional<CursorKind> cursor;
    // What a read hands to the view; nullopt stands for no text.
    std::optional<std::string> clipboard;
    std::vector<std::string> written;
    std::vector<std::string> foldersOpened;
    bool answerClipboardLater = false;
    // Callbacks kept while answerClipboardLater is set. Nothing here runs them: the test calls
    // them with the answer it wants.
    std::vector<std::function<void(std::optional<std::string>)>> pendingReads;

    // Only counted; no painting follows, so the hit list stays old until render().
    void setNeedsDisplay() override { ++repaints; }
    void setCursor(CursorKind k) override { cursor = k; }
    void beginWindowDrag() override { ++drags; }
    void zoomWindow() override { ++zooms; }
    void minimizeWindow() override { ++minimizes; }
    void closeWindow() override { ++closes; }
    void showApplicationMenu(const Rect&) override { ++menus; }
    void makeFirstResponder() override { ++firstResponder; }
    void inputFocusChanged() override { ++focusChanges; }
    void readClipboardText(std::function<void(std::optional<std::string>)> done) override {
        if (answerClipboardLater) {
            pendingReads.push_back(std::move(done));
        } else {
            // Runs the callback before this method returns.
            done(clipboard);
        }
    }
    void writeClipboardText(const std::string& text) override {
        written.push_back(text);
        // A later read returns the text just written, so a copy can be followed by a paste.
        clipboard = text;
    }
    void openFolder(const std::string& path) override { foldersOpened.push_back(path); }
};

// A main view at 1000 x 800 in a fresh data folder, shown in a fake window, with counters on
// the actions the frame calls.
class ViewTest : public DataDirTest {
protected:
    // The data folder is set up before the view is built, and TearDown() undoes this in reverse.
    void SetUp() override {
        DataDirTest::SetUp();
        view = std::make_unique<QuorvinMainView>(1000, 800);
        // The view gets a bare pointer; `window` is declared before `view` and so is destroyed
        // after it.
        view->setWindowHost(&window);
        auto& a = view->actions();
        // These actions only count or record. A test that needs the real effect assigns its own
        // handler after SetUp().
        a.saveSettingsFromUI = [this] { ++saves; };
        a.connectToPartner = [this] { ++connects; };
        a.connectToCode = [this](const std::string& c) { codesConnected.push_back(c); };
        a.saveDeviceFromModal = [this] { ++deviceSaves; };
        a.submitConnectingPassword = [this] { ++passwordSubmits; };
        // Copies displayRows at each call, so a test may change the rows at any time.
        a.recordingDisplayRows = [this] { return displayRows; };
        view->state().currentLang = Theme::LangEnglish;
    }
    void TearDown() override {
        view.reset();
        DataDirTest::TearDown();
    }

    // Paints the view (refreshing its hit list) and returns the picture.
    std::unique_ptr<Canvas> render(int width = 1000, int height = 800) {
        auto c = std::make_unique<Canvas>(width, height);
        view->drawRect(c->cr(), width, height);
        return c;
    }
    // Sends move, press and release, then repaints at 1000 x 800 so that the next click meets the
    // current hit list. SetUp() paints nothing, so call render() before the first click on a
    // control.
    void click(double x, double y, int clickCount = 1) {
        view->mouseMoved({x, y});
        view->mouseDown({{x, y}, clickCount, false});
        view->mouseUp({x, y});
        render();
    }
    bool key(Key k, bool command = false, PhysicalKey physical = PhysicalKey::None, bool shift = false) {
        KeyEvent e;
        e.key = k;
        e.command = command;
        e.physical = physical;
        e.shift = shift;
        return view->keyDown(e);
    }
    // Sends the whole string as one key event: type("ab") is a single keyDown(), not two.
    bool type(const std::string& characters) {
        KeyEvent e;
        e.key = Key::Character;
        e.characters = characters;
        return view->keyDown(e);
    }

    FakeWindow window;
    std::unique_ptr<QuorvinMainView> view;
    int saves = 0;
    int connects = 0;
    int deviceSaves = 0;
    int passwordSubmits = 0;
    std::vector<std::string> codesConnected;
    std::vector<std::string> displayRows;
};

}  // namespace quorvin::test
