// Clipboard sync of one connection, viewer side: a watch thread looks at the clipboard's change
// count every 500 ms and sends newly copied text to the host on the reliable "clipboard"
// channel; text the host sent is written to the local clipboard on the main queue and is not
// sent back; text that finds the channel closed is parked (the newest only) for the channel's
// opening. "clipboard-state" tells the host whether this viewer syncs at all.
#include <utility>

#include "base/checked_json.h"
#include "base/logger.h"
#include "base/clock.h"
#include "signaling/datachannel_manager.h"
#include "signaling/signaling_messages.h"
#include "viewer/clipboard_protocol.h"
#include "viewer/viewer_controller.h"

using quorvin::viewer::Lifeline;
namespace checked = quorvin::checked;

namespace {

constexpr const char* kTag = "Viewer";
constexpr int64_t kPollPeriodMs = 500;


}  // namespace

void ViewerController::setClipboard(std::shared_ptr<quorvin::platform::Clipboard> board) {
    std::lock_guard<std::mutex> lock(clipboardBackendMutex_);
    clipboardOverride_ = std::move(board);
}

std::shared_ptr<quorvin::platform::Clipboard> ViewerController::clipboardBackend() const {
    {
        std::lock_guard<std::mutex> lock(clipboardBackendMutex_);
        if (clipboardOverride_) return clipboardOverride_;
    }
    return quorvin::platform::clipboard();
}

bool ViewerController::sendClipboardChannelMessage(const json& message) {
    if (auto tap = hook(&StageHooks::clipboardMessageTap)) return tap(message);
    auto manager = channels();
    return manager && manager->sendClipboardMessage(message);
}

// ---- the menu's switch and the state message ------------------------------------------------

void ViewerController::toggleClipboardSync(bool enabled) {
    clipboardSync = enabled;
    {
        std::lock_guard<std::mutex> lock(clipboard.mutex);
        clipboard.lastSent.clear();
        clipboard.lastReceived.clear();
        clipboard.parked.clear();
        clipboard.parkedPending = false;
    }
    if (enabled) {
        startClipboardWatch();
    } else {
        std::lock_guard<std::mutex> lock(clipboardWatchMutex_);
        if (clipboard.watch.running.exchange(false) && clipboard.watch.thread.joinable()) {
            JoinThreadSafely(clipboard.watch.thread, "clipboardThread");
        }
    }
    sendClipboardState();
    Logger::log(LogLevel::Basic, kTag, "Clipboard toggle -> %s (session)", enabled ? "on" : "off");
}

void ViewerController::sendClipboardState() {
    if (!channels() && !hook(&StageHooks::clipboardMessageTap)) return;
    const bool enabled = clipboardSync.load();
    const bool delivered = sendClipboardChannelMessage({{"type", quorvin::clipboard::kStateType}, {"enabled", enabled}});
    Logger::log(LogLevel::Basic, kTag, "Clipboard-state send (enabled=%d) -> %s", enabled ? 1 : 0,
                delivered ? "delivered" : "deferred (channel not open)");
}

// ---- the watch thread -----------------------------------------------------------------------

void ViewerController::startClipboardWatch() {
    std::lock_guard<std::mutex> lock(clipboardWatchMutex_);
    if (!running.load() || !clipboardSync.load() || clipboard.watch.running.load()) return;
    // A watch that ended with its connection is joined before the next one starts.
    if (clipboard.watch.thread.joinable()) JoinThreadSafely(clipboard.watch.thread, "clipboardThread");
    clipboard.watch.running = true;
    Logger::log(LogLevel::Basic, kTag, "Clipboard watcher started");
    try {
        clipboard.watch.thread = std::thread([this] { clipboardWatchLoop(); });
    } catch (const std::system_error& e) {
        clipboard.watch.running = false;
        Logger::log(LogLevel::Basic, kTag, "Cannot start the clipboard watcher: %s", e.what());
    }
}

void ViewerController::clipboardWatchLoop() {
    const auto keepWatching = [this] { return clipboard.watch.running.load() && running.load(); };
    try {
        const auto board = clipboardBackend();
        // Whatever is on the clipboard now was not copied during this connection: never sent.
        uint64_t base = board->changeCount();
        int64_t due = quorvin::platform::clock().steadyMs() + kPollPeriodMs;
        while (keepWatching()) {
            if (!quorvin::platform::waitUntilSteadyMs(due, keepWatching)) break;
            // Absolute deadlines: a late poll is not followed by a burst of catching up.
            const int64_t now = quorvin::platform::clock().steadyMs();
            due += kPollPeriodMs;
            if (due <= now) due = now + kPollPeriodMs;
            clipboardWatchPoll(base);
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard watcher failed: %s", e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard watcher failed");
    }
}

void ViewerController::clipboardWatchPoll(uint64_t& baseCount) {
    // While the connection cannot send, the clipboard is not read; a change made meanwhile is
    // seen at the next poll that can.
    if (!dcConnected.load() || !clipboardSync.load()) return;
    if (!channels() && !hook(&StageHooks::clipboardMessageTap)) return;
    const auto board = clipboardBackend();
    const uint64_t count = board->changeCount();
    if (count == baseCount) return;
    baseCount = count;  // each change is looked at once, whatever comes of it
    const auto read = quorvin::platform::readTextFromMainQueue(
        board, [this] { return clipboard.watch.running.load() && running.load(); });
    if (!read || read->empty()) return;  // no text: an image, files, nothing
    const std::string text = quorvin::signaling::serializableText(*read);
    if (text.empty()) return;
    if (text.size() > quorvin::clipboard::kMaxTextBytes) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard send skipped — oversize (%zu bytes, limit %zu)", text.size(),
                    quorvin::clipboard::kMaxTextBytes);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(clipboard.mutex);
        // The host's own text coming round, or the same text copied again.
        if (text == clipboard.lastReceived || text == clipboard.lastSent) return;
    }
    const bool sent = sendClipboardChannelMessage({{"type", quorvin::clipboard::kSyncType}, {"content", text}});
    {
        std::lock_guard<std::mutex> lock(clipboard.mutex);
        if (sent) {
            clipboard.lastSent = text;
        } else {
            clipboard.parked = text;
            clipboard.parkedPending = true;
        }
    }
    if (sent) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard sent to remote: %zu chars", text.size());
    } else {
        Logger::log(LogLevel::Basic, kTag, "Clipboard send deferred — channel not ready (%zu bytes parked)", text.size());
    }
}

// ---- text from the host ---------------------------------------------------------------------

void ViewerController::handleClipboardSync(const json& message) {
    if (!clipboardSync.load()) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard receive skipped — disabled for this session");
        return;
    }
    std::string content = checked::textOr(message, "content", "");
    if (content.empty()) return;
    if (content.size() > quorvin::clipboard::kMaxTextBytes) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard receive rejected — oversize (%zu bytes)", content.size());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(clipboard.mutex);
        if (content == clipboard.lastSent) return;  // this viewer's own text coming back
        clipboard.lastReceived = content;
    }
    Logger::log(LogLevel::Basic, kTag, "Clipboard received from remote: %zu chars", content.size());
    // The clipboard belongs to the main queue; the watch then sees this text as received.
    std::weak_ptr<Lifeline> weak = alive;
    quorvin::platform::mainQueue().async([weak, board = clipboardBackend(), text = std::move(content)] {
        auto pass = Lifeline::enter(weak);
        if (!pass) return;
        try {
            board->writeText(text);
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "Clipboard write failed");
        }
    });
}
