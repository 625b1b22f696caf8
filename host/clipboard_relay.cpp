// The host clipboard watcher: a thread looks at the clipboard's change count every 500 ms and
// offers newly copied text to every viewer that syncs its clipboard, as "clipboard-sync" on
// the session's reliable "clipboard" channel; a viewer whose state is not known yet or whose
// channel is closed gets the text parked (the newest only). Text a viewer gave the host is
// written to the host clipboard on the main queue and recognised when the watcher sees it, so
// it is neither sent back nor passed on to the other viewers.
#include "host/clipboard_relay.h"

#include <optional>
#include <system_error>

#include "base/clock.h"
#include "base/logger.h"
#include "base/thread_join.h"
#include "host/control_messages.h"
#include "host/viewer_session.h"
#include "platform/dispatch.h"
#include "signaling/datachannel_manager.h"
#include "signaling/signaling_messages.h"

namespace quorvin::host {

namespace {

constexpr const char* kTag = "Host";
constexpr int64_t kPollPeriodMs = 500;
// The clipboard channel carries at most this much text (exactly this much still goes).
constexpr size_t kMaxHostClipboardBytes = kMaxViewerClipboardBytes;

// The lines one viewer's event writes, under the host's budget when there is one.
struct BudgetedLines {
    BudgetedLines(LogRateLimiter* limiter, const std::string& sessionId, const char* key) {
        if (limiter && !sessionId.empty()) scope.emplace(*limiter, sessionId, key);
    }
    std::optional<LogBudgetScope> scope;
};

}  // namespace

bool clipboardPermittedLocked(const ViewerSession& session) { return session.hasInput && session.clipboardEnabled; }

void ClipboardRelay::setBackend(std::shared_ptr<platform::Clipboard> board) {
    std::lock_guard<std::mutex> lock(backendMutex_);
    override_ = std::move(board);
}

std::shared_ptr<platform::Clipboard> ClipboardRelay::backend() const {
    {
        std::lock_guard<std::mutex> lock(backendMutex_);
        if (override_) return override_;
    }
    return platform::clipboard();
}

void ClipboardRelay::writeHostClipboard(const std::string& text) {
    try {
        backend()->writeText(text);
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "Host clipboard write failed");
    }
}

void ClipboardRelay::writeToHostLater(const std::string& text, const std::string& fromSessionId) {
    // The host clipboard belongs to the main queue; the watcher then finds this text equal to
    // lastText and sends it nowhere. Only the newest text counts: however fast a viewer sends,
    // one task drains the slot, so the main queue (and a stop request waiting on it) never has
    // a backlog of texts. The task reaches the relay only while its owner runs.
    if (!toHost_->offer({fromSessionId, text}).postDrain) return;
    const bool posted = platform::mainQueue().async([enter = hooks_.enter, slot = toHost_, this] {
        std::optional<ViewerText> next = slot->take();
        if (!next || !enter) return;
        enter([this, &next] {
            const BudgetedLines lines(logBudget_.get(), next->sessionId, "clipboard-write");
            writeHostClipboard(next->text);
        });
    });
    if (!posted) toHost_->drainRefused();
}

void ClipboardRelay::noteViewerText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastText_ = text;
}

std::string ClipboardRelay::lastText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastText_;
}

void ClipboardRelay::start(std::shared_ptr<std::atomic<bool>> living) {
    if (running_.exchange(true)) return;
    Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher starting");
    // The thread is joined by stop() (the owner's stop runs it before the owner goes), and
    // reaches the sessions between polls only through the owner's `enter`.
    std::shared_ptr<platform::Clipboard> board = backend();
    try {
        thread_ = std::thread([this, living, board] {
            const auto keepWatching = [&] { return running_.load() && living->load(); };
            try {
                // Text already on the clipboard when the watcher starts is never sent.
                uint64_t base = board->changeCount();
                int64_t due = platform::clock().steadyMs() + kPollPeriodMs;
                while (keepWatching()) {
                    if (!platform::waitUntilSteadyMs(due, keepWatching)) break;
                    const int64_t now = platform::clock().steadyMs();
                    due += kPollPeriodMs;
                    if (due <= now) due = now + kPollPeriodMs;
                    const uint64_t count = board->changeCount();
                    if (count == base) continue;
                    base = count;  // each change is looked at once, whatever comes of it
                    const auto read = platform::readTextFromMainQueue(board, keepWatching);
                    if (!read || read->empty()) continue;  // an image, files, nothing
                    const std::string text = signaling::serializableText(*read);
                    if (text.empty()) continue;
                    const bool entered = hooks_.enter([&] {
                        if (text == lastText()) return;  // what a viewer just gave us
                        broadcast(text);
                    });
                    if (!entered) break;
                }
            } catch (const std::exception& e) {
                Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher failed: %s", e.what());
            } catch (...) {
                Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher failed");
            }
            Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher thread exiting");
        });
    } catch (const std::system_error& e) {
        running_ = false;
        Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher: no thread could be started: %s", e.what());
    }
}

void ClipboardRelay::stop() {
    const bool wasRunning = running_.exchange(false);
    if (thread_.joinable()) JoinThreadSafely(thread_, "clipboard watcher");
    if (!wasRunning) return;
    Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher stopped");
    if (const uint64_t dropped = droppedViewerTexts(); dropped > 0) {
        Logger::log(LogLevel::Basic, kTag, "Host clipboard: %llu viewer texts dropped for newer ones",
                    static_cast<unsigned long long>(dropped));
    }
}

void ClipboardRelay::broadcast(const std::string& text) {
    if (text.size() > kMaxHostClipboardBytes) {
        Logger::log(LogLevel::Basic, kTag, "Host clipboard broadcast skipped — oversize (%zu bytes, limit %zu)",
                    text.size(), kMaxHostClipboardBytes);
        return;
    }
    const nlohmann::json sync{{"type", "clipboard-sync"}, {"content", text}};
    int sent = 0, dup = 0, disabled = 0, deferUnknown = 0, deferChannel = 0;
    sessions_.forEachSession([&](ViewerSession& session) {
        // Only sessions that stream are offered the text; the others are not counted.
        if (!session.channels || !session.streaming.load()) return;
        if (!session.hasInput) {
            // View-only: not offered, not parked for later either.
            ++disabled;
        } else if (!session.clipboardStateKnown) {
            session.pendingClipboardText = text;
            ++deferUnknown;
        } else if (!session.clipboardEnabled) {
            ++disabled;
        } else if (text == session.lastClipboardSent) {
            ++dup;
        } else {
            bool ok = false;
            try {
                ok = session.channels->sendClipboardMessage(sync);
            } catch (const nlohmann::json::exception&) {
                ok = false;
            }
            if (ok) {
                session.lastClipboardSent = text;
                ++sent;
            } else {
                session.pendingClipboardText = text;
                ++deferChannel;
            }
        }
    });
    Logger::log(LogLevel::Basic, kTag,
                "Host clipboard broadcast: %zu chars -> sent=%d dup=%d disabled=%d deferUnknown=%d deferChannel=%d",
                text.size(), sent, dup, disabled, deferUnknown, deferChannel);
}

void ClipboardRelay::flushOnChannelOpen(const std::string& sessionId) {
    std::string text;
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        if (!session.clipboardStateKnown || !clipboardPermittedLocked(session) || session.pendingClipboardText.empty())
            return;
        text = std::move(session.pendingClipboardText);
        session.pendingClipboardText.clear();
    });
    if (text.empty()) return;
    const BudgetedLines lines(logBudget_.get(), sessionId, "clipboard-open");
    const nlohmann::json sync{{"type", "clipboard-sync"}, {"content", text}};
    const char* outcome = "re-deferred";
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        if (!session.channels) return;
        if (session.channels->sendClipboardMessage(sync)) {
            session.lastClipboardSent = text;
            outcome = "delivered";
        } else {
            session.pendingClipboardText = text;
        }
    });
    Logger::log(LogLevel::Basic, kTag, "Clipboard channel open flush [%s]: %zu bytes -> %s", sessionId.c_str(), text.size(),
                outcome);
}

}  // namespace quorvin::host
