// The scripted cursor of headless runs; see cursor_source.h.
#include <utility>

#include "platform/cursor_source.h"

namespace quorvin::platform::headless {

// Serves a cursor from values set by its owner: a pointer location, a current image and a table of
// theme images by name. Setters replace a value and readers return a copy, all under one mutex.
// Two separate counters tell a poller what moved on: setImage() advances one, changeAppearance()
// the other.
std::optional<PointerLocation> ScriptedCursor::pointerLocation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pointer_;
}

std::optional<CursorImage> ScriptedCursor::currentImage() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    return image_;
}

// The size argument is ignored: the image comes back in the size it was stored with.
std::optional<CursorImage> ScriptedCursor::themeImage(const std::string& name, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = theme_.find(name);
    if (it == theme_.end()) return std::nullopt;
    CursorImage image = it->second;
    // The lookup name replaces whatever name the stored image carried.
    image.name = name;
    return image;
}

uint64_t ScriptedCursor::changeCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

uint64_t ScriptedCursor::appearanceChangeCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return appearance_;
}

void ScriptedCursor::changeAppearance() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++appearance_;
}

void ScriptedCursor::setPointer(std::optional<PointerLocation> location) {
    std::lock_guard<std::mutex> lock(mutex_);
    pointer_ = location;
}

void ScriptedCursor::setImage(std::optional<CursorImage> image) {
    std::lock_guard<std::mutex> lock(mutex_);
    image_ = std::move(image);
    // Counts each call, even one that sets the same image again or clears it.
    ++changes_;
}

// Advances neither counter; call changeAppearance() as well if pollers should notice the new theme
// image.
void ScriptedCursor::setThemeImage(const std::string& name, CursorImage image) {
    std::lock_guard<std::mutex> lock(mutex_);
    theme_[name] = std::move(image);
}

uint64_t ScriptedCursor::imageReads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

std::shared_ptr<CursorSource> makeCursorSource() { return std::make_shared<ScriptedCursor>(); }

CursorImage solidImage(uint32_t width, uint32_t height, uint32_t hotspotX, uint32_t hotspotY, uint32_t argb,
                       std::string name) {
    CursorImage image;
    image.width = width;
    image.height = height;
    image.hotspotX = hotspotX;
    image.hotspotY = hotspotY;
    // Widened before multiplying, so the product is not cut to 32 bits where size_t is larger:
    // 65536 by 65536 would otherwise wrap to 0. A zero side gives no pixels.
    image.argb.assign(static_cast<size_t>(width) * height, argb);
    image.name = std::move(name);
    return image;
}

}  // namespace quorvin::platform::headless
