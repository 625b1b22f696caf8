// A full-screen X window for the end-to-end tests: it shows a known picture (four solid colour
// quadrants) on the display a host copy shares, and records the pointer buttons and typed text
// it receives, so the test can tell what a viewer's input did on the host's display.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvin::test::app {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

class ProbeWindow {
public:
    // Quadrants in reading order: top left, top right, bottom left, bottom right. Saturated and
    // far apart, so that H.264's chroma subsampling and scaling leave each one recognisable.
    static constexpr std::array<Rgb, 4> kColours{{{220, 30, 30}, {30, 190, 50}, {30, 60, 220}, {235, 235, 235}}};

    // Opens `displayName` (":N"), maps the window over the whole screen and starts its event
    // thread; ok() says whether all of that worked.
    explicit ProbeWindow(const std::string& displayName);
    ~ProbeWindow();
    ProbeWindow(const ProbeWindow&) = delete;
    ProbeWindow& operator=(const ProbeWindow&) = delete;

    bool ok() const { return ok_; }
    unsigned long windowId() const { return window_; }
    // True once the window has been exposed (mapped and painted) at least once.
    bool painted() const { return exposed_.load() > 0; }
    // Puts the window on top of every other and gives it the keyboard focus.
    void raiseAndFocus();

    // What it received so far.
    std::vector<int> buttonsPressed() const;
    std::string typed() const;
    // Where on the screen (root coordinates) each button press happened, in order.
    std::vector<std::pair<int, int>> pressPositions() const;

private:
    void loop();

    struct Impl;  // the Xlib handles
    std::unique_ptr<Impl> impl_;
    std::string displayName_;
    unsigned long window_ = 0;
    bool ok_ = false;
    std::atomic<bool> running_{true};
    std::atomic<int> exposed_{0};
    mutable std::mutex mutex_;
    std::vector<int> buttons_;
    std::vector<std::pair<int, int>> pressPositions_;
    std::string typed_;
    std::thread thread_;
};

}  // namespace quorvin::test::app
