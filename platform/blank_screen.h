// Covering the host's displays with black so people in the room do not see what a viewer does.
// Linux: one black override-redirect window per display, with an empty input shape so that
// every click and key reaches the windows beneath. Headless: the rectangles shown, recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvin::platform {

// One display's rectangle in desktop points.
struct ScreenRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};

class BlankScreen {
public:
    virtual ~BlankScreen() = default;
    // Covers each rectangle (empty ones are skipped), replacing whatever was shown.
    virtual void show(const std::vector<ScreenRect>& displays) = 0;
    virtual void hide() = 0;
    // How many covers are up.
    virtual size_t shownCount() const = 0;
    // For log lines ("headless", "X11").
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<BlankScreen> blankScreen();
// Null restores the headless backend.
void installBlankScreen(std::shared_ptr<BlankScreen> backend);

namespace headless {

class RecordedBlankScreen final : public BlankScreen {
public:
    void show(const std::vector<ScreenRect>& displays) override;
    void hide() override;
    size_t shownCount() const override;
    const char* sourceName() const override { return "headless"; }

    std::vector<ScreenRect> shown() const;
    int showCalls() const;
    int hideCalls() const;

private:
    mutable std::mutex mutex_;
    std::vector<ScreenRect> shown_;
    int showCalls_ = 0, hideCalls_ = 0;
};

std::shared_ptr<BlankScreen> makeBlankScreen();

}  // namespace headless
}  // namespace quorvin::platform
