// The host's clipboard relay: a watcher thread offers text the host user copies to every viewer
// that syncs its clipboard, and text a viewer gives the host is written to the host clipboard
// and recognised when the watcher sees it, so it is never sent back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log_rate_limiter.h"
#include "base/newest_slot.h"
#include "host/session_directory.h"
#include "platform/clipboard.h"

namespace quorvin::host {

// Whether text may pass between a session's viewer and the host clipboard, either way: the
// viewer must be one that may act on the host (the input permission its approval gave, as a
// later change, "input-control" to the viewer, leaves it: a view-only viewer neither reads nor
// writes the host's clipboard) and one that syncs its clipboard (its "clipboard-state").
// Table lock held.
bool clipboardPermittedLocked(const ViewerSession& session);

// Called from the dispatcher's threads, the greeting, the main queue and stop(). `mutex_`
// guards lastText_ and is a leaf; backendMutex_ guards the clipboard set here and is a leaf;
// the text on its way to the host clipboard has its own slot (a leaf lock of its own). The
// session records are reached only through the directory (under the table lock).
class ClipboardRelay {
public:
    // What the relay needs of its owner. `enter` runs `work` while the owner is running (and
    // keeps it from stopping meanwhile); false, with `work` not run, once it is stopping.
    struct Hooks {
        std::function<bool(const std::function<void()>& work)> enter;
    };

    // `logBudget`: the host's budget of lines a peer's messages cause (group: the session), for
    // the lines a viewer's text or channel causes here; null writes them unbudgeted.
    ClipboardRelay(SessionDirectory& sessions, Hooks hooks, std::shared_ptr<LogRateLimiter> logBudget = nullptr)
        : sessions_(sessions), hooks_(std::move(hooks)), logBudget_(std::move(logBudget)) {}
    ~ClipboardRelay() { stop(); }
    ClipboardRelay(const ClipboardRelay&) = delete;
    ClipboardRelay& operator=(const ClipboardRelay&) = delete;

    // The clipboard the watcher reads and the receive path writes: the platform's unless one
    // was set here (tests run a host and a viewer in one process, each with its own). Null
    // puts the platform's back.
    void setBackend(std::shared_ptr<platform::Clipboard> board);
    std::shared_ptr<platform::Clipboard> backend() const;

    // Starts the watcher thread once; it runs until stop() or until `alive` is cleared.
    void start(std::shared_ptr<std::atomic<bool>> alive);
    // Ends and joins the watcher; nothing when it does not run.
    void stop();
    bool running() const { return running_.load(); }
    bool hasThread() const { return thread_.joinable(); }

    // Offers host text to every streaming session as "clipboard-sync", parking it (the newest
    // only) where the viewer's state is not known yet or its channel refuses it.
    void broadcast(const std::string& text);
    // A viewer's text, remembered so the watcher does not offer it back when it sees it.
    void noteViewerText(const std::string& text);
    std::string lastText() const;
    // Writes a viewer's text to the host clipboard on the main queue, while the owner runs.
    // Only the newest text waits: one that a newer text replaces before the main queue got to
    // it is dropped and counted, and at most one task for it is ever on the main queue.
    void writeToHostLater(const std::string& text, const std::string& fromSessionId = {});
    // Viewer texts dropped for newer ones before they reached the host clipboard.
    uint64_t droppedViewerTexts() const { return toHost_->dropped(); }
    // Main queue: writes the text to the host clipboard now.
    void writeHostClipboard(const std::string& text);
    // The session's clipboard channel opened: the text parked for it goes out now.
    void flushOnChannelOpen(const std::string& sessionId);

private:
    struct ViewerText {
        std::string sessionId;
        std::string text;
    };

    SessionDirectory& sessions_;
    const Hooks hooks_;
    const std::shared_ptr<LogRateLimiter> logBudget_;
    // Shared with the main-queue task that drains it, which may run after the relay is gone.
    const std::shared_ptr<NewestSlot<ViewerText>> toHost_ = std::make_shared<NewestSlot<ViewerText>>();
    std::thread thread_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    std::string lastText_;
    mutable std::mutex backendMutex_;
    std::shared_ptr<platform::Clipboard> override_;
};

}  // namespace quorvin::host
