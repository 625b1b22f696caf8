// The host clipboard watcher: a thread looks at the clipboard's change count every 500 ms and
// offers newly copied text to every viewer that syncs its clipboard, as "clipboard-sync" on
// the session's reliable "clipboard" channel; a viewer whose state is not known yet or whose
// channel is closed gets the text parked (the newest only). Text a viewer gave the host is
// written to the host clipboard on the main queue and recognised when the watcher sees it, so
// it is neither sent back nor passed on to the other viewers.
#include <system_error>

#include "base/logger.h"
#include "base/thread_join.h"
#include "host/control_messages.h"
#include "host/host_controller.h"
#include "base/clock.h"
#include "signaling/datachannel_manager.h"
#include "signaling/signaling_messages.h"

namespace {

constexpr const char* kTag = "Host";
constexpr int64_t kPollPeriodMs = 500;
// The clipboard channel carries at most this much text (exactly this much still goes).
constexpr size_t kMaxHostClipboardBytes = quorvin::host::kMaxViewerClipboardBytes;


}  // namespace

void HostController::setClipboard(std::shared_ptr<quorvin::platform::Clipboard> board) {
    std::lock_guard<std::mutex> lock(clipboardBackendMutex);
    clipboardOverride = std::move(board);
}

std::shared_ptr<quorvin::platform::Clipboard> HostController::clipboardBackend() const {
    {
        std::lock_guard<std::mutex> lock(clipboardBackendMutex);
        if (clipboardOverride) return clipboardOverride;
    }
    return quorvin::platform::clipboard();
}

void HostController::writeHostClipboard(const std::string& text) {
    try {
        clipboardBackend()->writeText(text);
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "Host clipboard write failed");
    }
}

void HostController::startClipboardWatch() {
    if (stopped.load() || clipboard.running.exchange(true)) return;
    Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher starting");
    // The thread is joined by stopClipboardWatch (stop() runs it before the controller goes),
    // and reaches the controller between polls only through the shared core.
    std::weak_ptr<quorvin::host::ControllerCore> weak = weakCore();
    std::shared_ptr<std::atomic<bool>> living = alive;
    std::shared_ptr<quorvin::platform::Clipboard> board = clipboardBackend();
    std::atomic<bool>* running = &clipboard.running;
    try {
        clipboard.thread = std::thread([weak, living, board, running] {
            const auto keepWatching = [&] { return running->load() && living->load(); };
            try {
                // Text already on the clipboard when the watcher starts is never sent.
                uint64_t base = board->changeCount();
                int64_t due = quorvin::platform::clock().steadyMs() + kPollPeriodMs;
                while (keepWatching()) {
                    if (!quorvin::platform::waitUntilSteadyMs(due, keepWatching)) break;
                    const int64_t now = quorvin::platform::clock().steadyMs();
                    due += kPollPeriodMs;
                    if (due <= now) due = now + kPollPeriodMs;
                    const uint64_t count = board->changeCount();
                    if (count == base) continue;
                    base = count;  // each change is looked at once, whatever comes of it
                    const auto read = quorvin::platform::readTextFromMainQueue(board, keepWatching);
                    if (!read || read->empty()) continue;  // an image, files, nothing
                    const std::string text = quorvin::signaling::serializableText(*read);
                    if (text.empty()) continue;
                    auto pass = quorvin::host::ControllerCore::enter(weak);
                    if (!pass) break;
                    HostController& host = pass.controller();
                    {
                        std::lock_guard<std::mutex> lock(host.clipboard.mutex);
                        if (text == host.clipboard.lastText) continue;  // what a viewer just gave us
                    }
                    host.broadcastClipboardFromHost(text);
                }
            } catch (const std::exception& e) {
                Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher failed: %s", e.what());
            } catch (...) {
                Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher failed");
            }
            Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher thread exiting");
        });
    } catch (const std::system_error& e) {
        clipboard.running = false;
        Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher: no thread could be started: %s", e.what());
    }
}

void HostController::stopClipboardWatch() {
    const bool wasRunning = clipboard.running.exchange(false);
    if (clipboard.thread.joinable()) JoinThreadSafely(clipboard.thread, "clipboard watcher");
    if (wasRunning) Logger::log(LogLevel::Basic, kTag, "Host clipboard watcher stopped");
}

void HostController::broadcastClipboardFromHost(const std::string& text) {
    if (text.size() > kMaxHostClipboardBytes) {
        Logger::log(LogLevel::Basic, kTag, "Host clipboard broadcast skipped — oversize (%zu bytes, limit %zu)",
                    text.size(), kMaxHostClipboardBytes);
        return;
    }
    const json sync{{"type", "clipboard-sync"}, {"content", text}};
    int sent = 0, dup = 0, disabled = 0, deferUnknown = 0, deferChannel = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        for (auto& [id, session] : sessions.byId) {
            // Only sessions that stream are offered the text; the others are not counted.
            if (!session || !session->channels || !session->streaming.load()) continue;
            if (!session->clipboardStateKnown) {
                session->pendingClipboardText = text;
                ++deferUnknown;
            } else if (!session->clipboardEnabled) {
                ++disabled;
            } else if (text == session->lastClipboardSent) {
                ++dup;
            } else {
                bool ok = false;
                try {
                    ok = session->channels->sendClipboardMessage(sync);
                } catch (const nlohmann::json::exception&) {
                    ok = false;
                }
                if (ok) {
                    session->lastClipboardSent = text;
                    ++sent;
                } else {
                    session->pendingClipboardText = text;
                    ++deferChannel;
                }
            }
        }
    }
    Logger::log(LogLevel::Basic, kTag,
                "Host clipboard broadcast: %zu chars -> sent=%d dup=%d disabled=%d deferUnknown=%d deferChannel=%d",
                text.size(), sent, dup, disabled, deferUnknown, deferChannel);
}
