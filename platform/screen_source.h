// Frames of one display, as the capture engine takes them. A source starts a stream of one
// display at a frame rate; the stream delivers each new picture (NV12, BT.709 limited range, at
// the even size asked for) to the engine's handler on the stream's own thread, and says whether
// the picture is unchanged since the previous one ("idle", which lets the engine skip work).
// Linux: xcb-shm GetImage of the display's rectangle of the root window, XDamage for idle, plain
// GetImage as the fallback. Headless: a synthetic moving pattern (see headless::SyntheticScreen).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/display_inventory.h"
#include "platform/video_frame.h"

namespace quorvin::platform {

// Called on the stream's thread, one call at a time. `idle`: nothing changed since the previous
// frame (the frame may be the previous one again). Must not throw.
using ScreenFrameHandler = std::function<void(FramePtr frame, bool idle)>;
// Called on the stream's thread when the stream stops by itself (the display went away, the
// connection to the display server broke). The stream stays an object to destroy.
using ScreenStopHandler = std::function<void(const std::string& reason)>;

struct ScreenStreamRequest {
    DisplayIdentity display;  // from the installed display inventory
    int width = 0;            // even output size; the display's pixel size rounded down to even
    int height = 0;
    uint32_t fps = 60;        // at least 1
    ScreenFrameHandler onFrame;
    ScreenStopHandler onStopped;
};

class ScreenStream {
public:
    // Stops the stream; when it returns no handler call is running or will start.
    virtual ~ScreenStream() = default;
    // The shortest interval between frames becomes 1/fps s (fps 0 is treated as 1).
    virtual void setFrameRate(uint32_t fps) = 0;
    // The one-shot fallback for a stream that delivers nothing: starts the source's second way of
    // grabbing (if it has one) next to or in place of the first. Only the first call tries;
    // later calls return whether that attempt runs. `reason` is for the log.
    virtual bool startFallback(const char* reason) = 0;
    // What the stream reads from, for log lines ("X11 shm", "X11 GetImage", "synthetic").
    virtual std::string describe() const = 0;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // Starts a stream; returns null and sets `error` when the display cannot be captured. Returns
    // within a few seconds whatever happens (a start that cannot complete counts as failed).
    virtual std::unique_ptr<ScreenStream> start(const ScreenStreamRequest& request, std::string* error) = 0;
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<ScreenSource> screenSource();
// Null restores the headless backend.
void installScreenSource(std::shared_ptr<ScreenSource> backend);

namespace headless {

// A deterministic synthetic screen. Every stream it starts draws a fixed diagonal gradient with
// a moving bar; per frame, `changeRatio` of the picture's rows (from the top) flip between two
// luma levels 64 apart, so a 16 x 16 sample grid sees about that share change. Frames are
// delivered by an own thread at the stream's rate, or, in manual mode, only by deliver().
class SyntheticScreen final : public ScreenSource {
public:
    struct Script {
        double changeRatio = 0.25;  // 0 .. 1
        uint32_t idleEvery = 0;     // every n-th frame is delivered idle (0: never)
        bool manual = false;        // frames only through deliver()
        bool failStart = false;     // start() fails
        bool deliverNothing = false;  // streams start but never deliver (until a fallback)
    };

    SyntheticScreen();
    ~SyntheticScreen() override;
    std::unique_ptr<ScreenStream> start(const ScreenStreamRequest& request, std::string* error) override;
    const char* sourceName() const override { return "headless"; }

    void setScript(const Script& script);
    Script script() const;
    // Manual mode: every running stream delivers one frame now, on the calling thread. Returns
    // how many streams delivered.
    int deliver();
    int streamsRunning() const;
    int fallbacksStarted() const;

    // The luma the pattern has at (x, y) of frame number `n` (from 0) of a w x h stream.
    static uint8_t lumaAt(int x, int y, uint64_t n, int w, int h, double changeRatio);
    // The chroma pair the pattern has at chroma sample (cx, cy).
    static void chromaAt(int cx, int cy, uint8_t* cb, uint8_t* cr);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

std::shared_ptr<ScreenSource> makeScreenSource();

}  // namespace headless
}  // namespace quorvin::platform
