// The viewer's commands to the host: the window's menu actions (display switch, resolution
// matching, cursor, input blocking, blank screen, special keys, messages the window built) and
// the render threads' notes that a frozen display shows a clean picture again. Each command
// goes out only while the host channel is ready; the toggles keep the latest choice anyway, so
// the channel-open sequences announce it.
//
// Threads. The commands come from the main thread, the notes from the render threads; the
// choices are atomics read by the channel-open sequences and the host-message handlers. The
// decoders are touched under their own mutex only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "viewer/decode_stage.h"
#include "viewer/host_displays.h"
#include "viewer/media_receiver.h"
#include "viewer/viewer_screen.h"

namespace quorvin::viewer {

// What the user chose for the connection and the toggles changed since: announced to the host
// when its channels open, and kept while nothing can carry them.
struct ViewerChoices {
    // The host's resolution follows the viewer's screen (asked for, or confirmed applied).
    std::atomic<bool> matchRequested{false};
    std::atomic<bool> showRemoteCursor{true};
    std::atomic<bool> blockInput{false};
    std::atomic<bool> blankScreen{false};
    // This connection asked the host for its extra displays ("request-multimonitor" went out)
    // and has not given them up since: only then does it open windows for them.
    std::atomic<bool> extraDisplays{false};
    // Counts the connection's requests for them: the windows closed by giving them up open
    // again for the same displays when they are asked for again.
    std::atomic<uint32_t> extraDisplayRequests{0};
};

class ViewerCommands {
public:
    using json = nlohmann::json;
    // The clock the commands read, looked up at each use, so a test's manual clock counts.
    using ClockSource = platform::Clock& (*)();

    // What the commands call, fixed at construction.
    struct Hooks {
        // A command can go out now: the input channel is open and something carries it.
        std::function<bool()> hostReady;
        // One command on its route, "input" or "control".
        std::function<void(const char* route, const json& message)> send;
        // The host display shown now, as the host last told it.
        std::function<int32_t()> activeDisplay;
        // The viewer's screen, for a resolution request.
        std::function<ViewerScreenMetrics()> screen;
        // For the dropped freeze-exit note's log line: a channel manager exists; the input
        // channel is open.
        std::function<bool()> channelPresent;
        std::function<bool()> inputChannelOpen;
    };

    ViewerCommands(Hooks hooks, MediaReceiver::Decoders& decoders, AwaitKeyframe& awaitKeyframe,
                   const HostDisplays& displays, ClockSource clock);
    ViewerCommands(const ViewerCommands&) = delete;
    ViewerCommands& operator=(const ViewerCommands&) = delete;

    // ---- the window's commands ----
    // A display other than the one shown: the primary decoder starts afresh and awaits the
    // host's keyframe; the active display changes with the host's "screen-switched".
    void switchDisplay(int displayIndex);
    void toggleMatchResolution(bool on);
    void toggleShowRemoteCursor(bool show);
    void toggleBlockInput(bool enable);
    void toggleBlankScreen(bool enable);
    void sendSpecialKey(const std::string& key);
    // A message the window built, unchanged, on the input channel. One that asks for the host's
    // extra displays, or gives them up, also records that choice once it went out.
    void sendDataChannelMessage(const json& message);

    // ---- the render threads' notes ----
    // A frozen display shows a clean picture again.
    void notifyViewerFreezeExit(int displayIndex, const char* target, long long holdMs, const char* reason);
    // Opens the post-clean repair window (1 s) of that display's FEC decoder.
    void noteCleanKeyframePresented(int displayIndex, const char* target);

    ViewerChoices& choices() { return choices_; }
    const ViewerChoices& choices() const { return choices_; }

private:
    int64_t nowMs() const { return clock_().steadyMs(); }

    const Hooks hooks_;
    MediaReceiver::Decoders& decoders_;
    AwaitKeyframe& await_;
    const HostDisplays& displays_;
    const ClockSource clock_;
    ViewerChoices choices_;
};

}  // namespace quorvin::viewer
