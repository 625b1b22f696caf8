// The host's system cursor as the cursor tracking reads it: where the pointer is, the current
// cursor image with its hot spot and name, images of the cursor theme's named cursors (for the
// table of standard cursors), and a counter that moves whenever the cursor image changes.
// Linux: XQueryPointer, XFixes (cursor image and name, cursor-change notify on a thread of its
// own) and Xcursor for the theme. Headless: a scripted pointer, image and theme.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::platform {

// The pointer in global desktop points, origin at the top-left of the desktop.
struct PointerLocation {
    double x = 0.0;
    double y = 0.0;
};

// One cursor image as the window system holds it.
struct CursorImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hotspotX = 0;
    uint32_t hotspotY = 0;
    // width x height pixels, rows from the top, each 0xAARRGGBB with the colour premultiplied
    // by alpha (as the X server stores cursors).
    std::vector<uint32_t> argb;
    std::string name;  // the cursor's name when it has one ("left_ptr", "xterm" …), else empty
};

class CursorSource {
public:
    virtual ~CursorSource() = default;
    // nullopt when the pointer cannot be read (no display connection).
    virtual std::optional<PointerLocation> pointerLocation() = 0;
    // The cursor shown now; nullopt when there is none to read.
    virtual std::optional<CursorImage> currentImage() = 0;
    // The theme's image of a named cursor at a nominal size in pixels; nullopt when the theme
    // has none by that name.
    virtual std::optional<CursorImage> themeImage(const std::string& name, int size) = 0;
    // The nominal cursor size of the desktop in pixels at scale 1.
    virtual int defaultThemeSize() = 0;
    // Moves on whenever the current cursor image changes (never goes back). A reader that saw
    // the same value before has nothing new to read.
    virtual uint64_t changeCount() = 0;
    // Moves on whenever the desktop's cursor theme or cursor size may have changed (the theme's
    // images are then read afresh).
    virtual uint64_t appearanceChangeCount() = 0;
    // For log lines ("headless", "X11").
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<CursorSource> cursorSource();
// Null restores the headless backend.
void installCursorSource(std::shared_ptr<CursorSource> backend);

namespace headless {

// A scripted cursor: tests place the pointer, set the current image and the theme's images.
class ScriptedCursor final : public CursorSource {
public:
    std::optional<PointerLocation> pointerLocation() override;
    std::optional<CursorImage> currentImage() override;
    std::optional<CursorImage> themeImage(const std::string& name, int size) override;
    int defaultThemeSize() override { return 24; }
    uint64_t changeCount() override;
    uint64_t appearanceChangeCount() override;
    const char* sourceName() const override { return "headless"; }

    // nullopt: the pointer cannot be read.
    void setPointer(std::optional<PointerLocation> location);
    // Replaces the current image (nullopt: none) and moves the change counter on.
    void setImage(std::optional<CursorImage> image);
    // The theme's image for `name`, at every size.
    void setThemeImage(const std::string& name, CursorImage image);
    // As if the user picked another cursor theme or size.
    void changeAppearance();
    // How many times currentImage() was read.
    uint64_t imageReads() const;

private:
    mutable std::mutex mutex_;
    std::optional<PointerLocation> pointer_;
    std::optional<CursorImage> image_;
    std::map<std::string, CursorImage> theme_;
    uint64_t changes_ = 0;
    uint64_t appearance_ = 0;
    uint64_t reads_ = 0;
};

// The default: no pointer and no cursor until a test scripts them.
std::shared_ptr<CursorSource> makeCursorSource();

// A solid image for tests: `argb` in every pixel.
CursorImage solidImage(uint32_t width, uint32_t height, uint32_t hotspotX, uint32_t hotspotY, uint32_t argb,
                       std::string name = {});

}  // namespace headless

namespace linux_backend {
// The cursor of the X display `displayName` (empty: $DISPLAY). Defined in the Linux backend.
std::shared_ptr<CursorSource> makeCursorSource(const std::string& displayName = {});
}  // namespace linux_backend

}  // namespace quorvin::platform
