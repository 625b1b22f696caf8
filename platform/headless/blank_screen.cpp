// The recorded headless blank screen; see blank_screen.h.
#include "platform/blank_screen.h"

namespace quorvin::platform::headless {

void RecordedBlankScreen::show(const std::vector<ScreenRect>& displays) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++showCalls_;
    shown_.clear();
    for (const ScreenRect& r : displays) {
        if (r.width > 0 && r.height > 0) shown_.push_back(r);
    }
}

void RecordedBlankScreen::hide() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++hideCalls_;
    shown_.clear();
}

size_t RecordedBlankScreen::shownCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_.size();
}

std::vector<ScreenRect> RecordedBlankScreen::shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

int RecordedBlankScreen::showCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return showCalls_;
}

int RecordedBlankScreen::hideCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hideCalls_;
}

std::shared_ptr<BlankScreen> makeBlankScreen() { return std::make_shared<RecordedBlankScreen>(); }

}  // namespace quorvin::platform::headless
