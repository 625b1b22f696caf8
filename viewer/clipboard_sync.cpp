// Clipboard sync of one connection, viewer side: a watch thread looks at the clipboard's change
// count every 500 ms and sends newly copied text to the host on the reliable "clipboard"
// channel; text the host sent is written to the local clipboard on the main queue (unless it
// holds that text already) and is not sent back; text that finds the channel closed is parked (the newest only) for the channel's
// opening. "clipboard-state" tells the host whether this viewer syncs at all.
#include "viewer/clipboard_sync.h"

#include <optional>
#include <system_error>
#include <utility>

#include "base/checked_json.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/thread_join.h"
#include "platform/dispatch.h"
#include "signaling/signaling_messages.h"
#include "viewer/clipboard_protocol.h"

namespace quorvin::viewer {

namespace {

constexpr const char* kTag = "Viewer";
constexpr int64_t kPollPeriodMs = 500;

}  // namespace

ClipboardSync::ClipboardSync(Hooks hooks, std::weak_ptr<Lifeline> owner)
    : hooks_(std::move(hooks)), owner_(std::move(owner)) {}

ClipboardSync::~ClipboardSync() { stopWatch(); }

bool ClipboardSync::BoardText::holds(const platform::Clipboard& board, const std::string& candidate) {
    std::lock_guard<std::mutex> lock(mutex);
    return text && count == board.changeCount() && *text == candidate;
}

void ClipboardSync::BoardText::note(std::optional<std::string> now, uint64_t countThen) {
    std::lock_guard<std::mutex> lock(mutex);
    text = std::move(now);
    count = countThen;
}

void ClipboardSync::setBackend(std::shared_ptr<platform::Clipboard> board) {
    {
        std::lock_guard<std::mutex> lock(backendMutex_);
        override_ = std::move(board);
    }
    onBoard_->note(std::nullopt, 0);
}

std::shared_ptr<platform::Clipboard> ClipboardSync::backend() const {
    {
        std::lock_guard<std::mutex> lock(backendMutex_);
        if (override_) return override_;
    }
    return platform::clipboard();
}

void ClipboardSync::clearTexts() {
    std::lock_guard<std::mutex> lock(mutex_);
    lastSent_.clear();
    lastReceived_.clear();
    parked_.clear();
    parkedPending_ = false;
}

void ClipboardSync::beginConnection(bool enabled) {
    enabled_ = enabled;
    clearTexts();
}

void ClipboardSync::forget() {
    clearTexts();
    if (const uint64_t dropped = droppedHostTexts(); dropped > 0) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard: %llu host texts dropped for newer ones so far",
                    static_cast<unsigned long long>(dropped));
    }
}

ClipboardSync::Texts ClipboardSync::texts() const {
    std::string onBoard;
    {
        std::lock_guard<std::mutex> lock(onBoard_->mutex);
        onBoard = onBoard_->text.value_or("");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return {lastSent_, lastReceived_, parked_, parkedPending_, std::move(onBoard)};
}

void ClipboardSync::park(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    parked_ = text;
    parkedPending_ = true;
}

// ---- the menu's switch and the state message ------------------------------------------------

void ClipboardSync::toggle(bool enabled) {
    enabled_ = enabled;
    clearTexts();
    if (enabled) {
        startWatch();
    } else {
        std::lock_guard<std::mutex> lock(watchMutex_);
        if (watchRunning_.exchange(false) && watch_.joinable()) JoinThreadSafely(watch_, "clipboardThread");
    }
    sendState();
    Logger::log(LogLevel::Basic, kTag, "Clipboard toggle -> %s (session)", enabled ? "on" : "off");
}

void ClipboardSync::sendState() {
    if (!hooks_.channelPresent()) return;
    const bool enabled = enabled_.load();
    const bool delivered = hooks_.send({{"type", clipboard::kStateType}, {"enabled", enabled}});
    Logger::log(LogLevel::Basic, kTag, "Clipboard-state send (enabled=%d) -> %s", enabled ? 1 : 0,
                delivered ? "delivered" : "deferred (channel not open)");
}

// ---- the channel's opening ------------------------------------------------------------------

void ClipboardSync::flushParked() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (parkedPending_) {
            text = std::move(parked_);
            parked_.clear();
            parkedPending_ = false;
        }
    }
    if (text.empty()) return;
    if (!enabled_.load()) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard pending flush dropped — sync disabled");
        return;
    }
    if (text.size() > clipboard::kMaxTextBytes) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard pending flush dropped — oversize (%zu bytes)", text.size());
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "Clipboard flushing pending on channel open: %zu bytes", text.size());
    bool sent = false;
    try {
        sent = hooks_.send({{"type", clipboard::kSyncType}, {"content", text}});
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot travel as JSON; parking it again would retry forever.
        Logger::log(LogLevel::Basic, kTag, "Clipboard pending flush dropped — not UTF-8");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sent) {
            lastSent_ = text;
        } else {
            parked_ = std::move(text);
            parkedPending_ = true;
        }
    }
    if (!sent) Logger::log(LogLevel::Basic, kTag, "Clipboard pending flush failed — re-deferred");
}

// ---- the watch thread -----------------------------------------------------------------------

void ClipboardSync::startWatch() {
    std::lock_guard<std::mutex> lock(watchMutex_);
    if (!hooks_.connectionRunning() || !enabled_.load() || watchRunning_.load()) return;
    // A watch that ended with its connection is joined before the next one starts.
    if (watch_.joinable()) JoinThreadSafely(watch_, "clipboardThread");
    watchRunning_ = true;
    Logger::log(LogLevel::Basic, kTag, "Clipboard watcher started");
    try {
        watch_ = std::thread([this] { watchLoop(); });
    } catch (const std::system_error& e) {
        watchRunning_ = false;
        Logger::log(LogLevel::Basic, kTag, "Cannot start the clipboard watcher: %s", e.what());
    }
}

bool ClipboardSync::stopWatch() {
    watchRunning_ = false;
    if (!watch_.joinable()) return false;
    JoinThreadSafely(watch_, "clipboardThread");
    return true;
}

void ClipboardSync::adoptWatchForTests(std::function<void()> loop) {
    watchRunning_ = true;
    watch_ = std::thread(std::move(loop));
}

bool ClipboardSync::keepWatching() const { return watchRunning_.load() && hooks_.connectionRunning(); }

void ClipboardSync::watchLoop() {
    const auto keep = [this] { return keepWatching(); };
    try {
        const auto board = backend();
        // Whatever is on the clipboard now was not copied during this connection: never sent.
        uint64_t base = board->changeCount();
        int64_t due = platform::clock().steadyMs() + kPollPeriodMs;
        while (keep()) {
            if (!platform::waitUntilSteadyMs(due, keep)) break;
            // Absolute deadlines: a late poll is not followed by a burst of catching up.
            const int64_t now = platform::clock().steadyMs();
            due += kPollPeriodMs;
            if (due <= now) due = now + kPollPeriodMs;
            watchPoll(base);
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard watcher failed: %s", e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard watcher failed");
    }
}

void ClipboardSync::watchPoll(uint64_t& baseCount) {
    // While the connection cannot send, the clipboard is not read; a change made meanwhile is
    // seen at the next poll that can.
    if (!hooks_.inputChannelOpen() || !enabled_.load()) return;
    if (!hooks_.channelPresent()) return;
    const auto board = backend();
    const uint64_t count = board->changeCount();
    if (count == baseCount) return;
    baseCount = count;  // each change is looked at once, whatever comes of it
    const auto read = platform::readTextFromMainQueue(board, [this] { return keepWatching(); });
    // What the clipboard holds at this count (a change since moves the count past it); a text
    // beyond what the host may send is not kept.
    onBoard_->note(read && read->size() <= clipboard::kMaxTextBytes ? read : std::nullopt, count);
    if (!read || read->empty()) return;  // no text: an image, files, nothing
    const std::string text = signaling::serializableText(*read);
    if (text.empty()) return;
    if (text.size() > clipboard::kMaxTextBytes) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard send skipped — oversize (%zu bytes, limit %zu)", text.size(),
                    clipboard::kMaxTextBytes);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The host's own text coming round, or the same text copied again.
        if (text == lastReceived_ || text == lastSent_) return;
    }
    const bool sent = hooks_.send({{"type", clipboard::kSyncType}, {"content", text}});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sent) {
            lastSent_ = text;
        } else {
            parked_ = text;
            parkedPending_ = true;
        }
    }
    if (sent) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard sent to remote: %zu chars", text.size());
    } else {
        Logger::log(LogLevel::Basic, kTag, "Clipboard send deferred — channel not ready (%zu bytes parked)", text.size());
    }
}

// ---- text from the host ---------------------------------------------------------------------

void ClipboardSync::receive(const nlohmann::json& message) {
    if (!enabled_.load()) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard receive skipped — disabled for this session");
        return;
    }
    std::string content = checked::textOr(message, "content", "");
    if (content.empty()) return;
    if (content.size() > clipboard::kMaxTextBytes) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard receive rejected — oversize (%zu bytes)", content.size());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (content == lastSent_) return;  // this viewer's own text coming back
        lastReceived_ = content;
    }
    Logger::log(LogLevel::Basic, kTag, "Clipboard received from remote: %zu chars", content.size());
    // The clipboard belongs to the main queue; the watch then sees this text as received. Only
    // the newest text counts: however fast the host sends, one task drains the slot, so the
    // main queue (and a stop request waiting on it) never has a backlog of texts.
    if (!toLocal_->offer(std::move(content)).postDrain) return;
    const bool posted = platform::mainQueue().async([weak = owner_, board = backend(), slot = toLocal_,
                                                     onBoard = onBoard_] {
        std::optional<std::string> text = slot->take();
        if (!text) return;
        auto pass = Lifeline::enter(weak);
        if (!pass) return;
        // Decided here, where the writes are in order: the host sending what the clipboard holds
        // again changes nothing there (the user's own copy of it included).
        if (onBoard->holds(*board, *text)) return;
        try {
            board->writeText(*text);
            onBoard->note(std::move(text), board->changeCount());
        } catch (...) {
            onBoard->note(std::nullopt, 0);
            Logger::log(LogLevel::Basic, kTag, "Clipboard write failed");
        }
    });
    if (!posted) toLocal_->drainRefused();
}

}  // namespace quorvin::viewer
