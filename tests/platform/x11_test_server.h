// Helpers of the X11 backend tests, which run on a private Xvfb (support/private_xserver.h): a
// mode switch that is always undone, and a plain X client that draws on the server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/private_xserver.h"

namespace quorvin::test {

// Switches a server's one output ("screen") to 1280 x 720 and back: the root window shrinks and
// grows as when a monitor's mode changes or it is unplugged. The destructor restores 1920 x 1080
// however the test ends.
class TemporaryMode {
public:
    explicit TemporaryMode(const PrivateXServer& server) : server_(server) {}
    ~TemporaryMode();
    TemporaryMode(const TemporaryMode&) = delete;
    TemporaryMode& operator=(const TemporaryMode&) = delete;
    bool switchTo1280x720() const;
    bool restore1920x1080() const;

private:
    const PrivateXServer& server_;
};

// A plain X client of a server (its own xcb connection): draws on the root window and looks up
// what the backends report.
class TestXClient {
public:
    explicit TestXClient(const std::string& displayName);
    ~TestXClient();
    TestXClient(const TestXClient&) = delete;
    TestXClient& operator=(const TestXClient&) = delete;

    bool ok() const;
    // Fills a rectangle with 0xRRGGBB and waits until the server has drawn it.
    void fill(int x, int y, int width, int height, uint32_t rgb);
    // Maps a window of that colour (override-redirect, a child of the root) and fills it, as an
    // application draws; it lives as long as this client.
    void showWindow(int x, int y, int width, int height, uint32_t rgb);
    // The atom of `name`, 0 when the server has none.
    uint32_t atom(const std::string& name);
    uint32_t rootWindow() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The DISPLAY every X11 test needs: CI always runs them under Xvfb, so a missing DISPLAY is a
// failure, not a reason to skip.
std::string sharedDisplayOrEmpty();

}  // namespace quorvin::test
