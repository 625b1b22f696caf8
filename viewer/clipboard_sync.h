// Clipboard sync of one connection, viewer side: a watch thread ("clipboardThread") looks at the
// clipboard's change count every 500 ms and sends newly copied text to the host; text the host
// sent is written to the local clipboard on the main queue (unless the clipboard holds that very
// text already) and is not sent back; text that finds the channel closed is parked (the newest
// only) for the channel's opening. "clipboard-state" tells the host whether this viewer syncs at
// all.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/newest_slot.h"
#include "platform/clipboard.h"
#include "viewer/lifeline.h"

namespace quorvin::viewer {

// Called from the menu (main thread), the dispatch thread (the host's text, the first
// "udp-endpoint"), the channel's opening (peer connection's thread), its own watch thread and
// disconnect's worker. mutex_ guards the exchanged texts, backendMutex_ the clipboard set here,
// watchMutex_ serialises the watch thread's start against the menu's stop; all three are leaves,
// as is the lock of the slot the host's newest text waits in for the main queue.
class ClipboardSync {
public:
    // What the sync needs of its connection, fixed at construction; each may be called on any
    // of the threads above.
    struct Hooks {
        // Whether the connection runs: the watch starts only then and ends when it stops.
        std::function<bool()> connectionRunning;
        // Whether the input channel is open; while it is not, the clipboard is not read.
        std::function<bool()> inputChannelOpen;
        // Whether there is a clipboard channel (or a test tap in its place) to send on at all.
        std::function<bool()> channelPresent;
        // Sends one clipboard message; true when the channel took it. Text that is not UTF-8
        // throws (json::exception), as the channel's serialiser does.
        std::function<bool(const nlohmann::json& message)> send;
    };

    // The texts compared and parked, copied under the lock (tests).
    struct Texts {
        std::string lastSent;
        std::string lastReceived;
        std::string parked;
        bool parkedPending = false;
        std::string onBoard;  // the text the clipboard was last known to hold (empty: none known)
    };

    // `owner` is entered by the main-queue write of the host's text, which is dropped once the
    // owner has ended.
    ClipboardSync(Hooks hooks, std::weak_ptr<Lifeline> owner);
    ~ClipboardSync();
    ClipboardSync(const ClipboardSync&) = delete;
    ClipboardSync& operator=(const ClipboardSync&) = delete;

    // The clipboard this sync reads and writes: the platform's unless one was set here (tests
    // run a host and a viewer in one process, each with its own). Null: the platform's.
    void setBackend(std::shared_ptr<platform::Clipboard> board);
    std::shared_ptr<platform::Clipboard> backend() const;

    // A new connection: whether it syncs, with nothing exchanged yet.
    void beginConnection(bool enabled);
    bool enabled() const { return enabled_.load(); }
    // Tests: switches sync on or off without touching the watch or telling the host.
    void setEnabled(bool enabled) { enabled_ = enabled; }
    // The menu's switch: forgets what was exchanged, starts or stops the watch and tells the
    // host.
    void toggle(bool enabled);
    // "clipboard-state" to the host, when there is a channel.
    void sendState();
    // The channel opened: the parked text, if any, goes out now (or is parked again).
    void flushParked();
    // The host's "clipboard-sync": its text onto the local clipboard, on the main queue. Only
    // the newest text waits for it: one a newer text replaces before the main queue got to it
    // is dropped and counted, and at most one task for it is ever on the main queue. A text the
    // clipboard is known to hold already (written or read here, and the clipboard's change
    // count has not moved since) is not written again.
    void receive(const nlohmann::json& message);
    // The host's texts dropped for newer ones before they reached the local clipboard.
    uint64_t droppedHostTexts() const { return toLocal_->dropped(); }
    // Forgets the exchanged and parked texts (disconnect).
    void forget();

    // Starts the watch thread when the connection runs, sync is on and none runs.
    void startWatch();
    // Clears the watch's run flag and joins it; true when there was a thread.
    bool stopWatch();
    bool watchRunning() const { return watchRunning_.load(); }
    bool watchThreadJoinable() const { return watch_.joinable(); }

    Texts texts() const;
    // Tests: parks `text` as a closed channel would have.
    void park(const std::string& text);
    // Tests of the teardown order: runs `loop` as the watch thread; the loop ends once
    // watchRunning() is false.
    void adoptWatchForTests(std::function<void()> loop);

private:
    void watchLoop();
    // One poll of the watch: the change count, and when it moved the text, compared and sent.
    void watchPoll(uint64_t& baseCount);
    bool keepWatching() const;
    void clearTexts();

    const Hooks hooks_;
    const std::weak_ptr<Lifeline> owner_;
    std::atomic<bool> enabled_{true};

    mutable std::mutex mutex_;
    std::string lastSent_;
    std::string lastReceived_;
    std::string parked_;
    bool parkedPending_ = false;
    // The host's newest text on its way to the main queue; shared with the task that drains it.
    const std::shared_ptr<NewestSlot<std::string>> toLocal_ = std::make_shared<NewestSlot<std::string>>();
    // The text the local clipboard holds, as far as this sync has written or read it there:
    // valid only while the clipboard's change count stays where it was then. Shared with the
    // main-queue write; its lock is a leaf.
    struct BoardText {
        std::mutex mutex;
        std::optional<std::string> text;  // none: not known
        uint64_t count = 0;
        // Whether `board` still holds exactly `candidate`.
        bool holds(const platform::Clipboard& board, const std::string& candidate);
        void note(std::optional<std::string> now, uint64_t countThen);
    };
    const std::shared_ptr<BoardText> onBoard_ = std::make_shared<BoardText>();

    mutable std::mutex backendMutex_;
    std::shared_ptr<platform::Clipboard> override_;

    std::mutex watchMutex_;
    std::thread watch_;
    std::atomic<bool> watchRunning_{false};
};

}  // namespace quorvin::viewer
