// The installed clipboard backend and the watchers' waiting helpers; see clipboard.h.
#include "platform/clipboard.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/backend_slot.h"
#include "base/clock.h"
#include "platform/dispatch.h"

namespace quorvin::platform {
namespace {

BackendSlot<Clipboard>& slot() {
    static BackendSlot<Clipboard> s(headless::makeClipboard());
    return s;
}

// How often a waiting watcher looks at its stop condition and the clock.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

// The answer of one main-queue read, shared with the task that may outlive the waiter.
struct PendingRead {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> text;
};

}  // namespace

std::shared_ptr<Clipboard> clipboard() { return slot().get(); }
void installClipboard(std::shared_ptr<Clipboard> backend) { slot().install(std::move(backend)); }

std::optional<std::string> readTextFromMainQueue(const std::shared_ptr<Clipboard>& board,
                                                 const std::function<bool()>& keepWaiting) {
    if (!board) return std::nullopt;
    auto pending = std::make_shared<PendingRead>();
    const bool posted = mainQueue().async([board, pending] {
        auto finish = [pending](std::optional<std::string> text) {
            std::lock_guard<std::mutex> lock(pending->mutex);
            if (pending->done) return;
            pending->text = std::move(text);
            pending->done = true;
            pending->cv.notify_all();
        };
        try {
            board->requestText(finish);
        } catch (...) {
            finish(std::nullopt);
        }
    });
    if (!posted) return std::nullopt;
    std::unique_lock<std::mutex> lock(pending->mutex);
    while (!pending->done) {
        if (!keepWaiting()) return std::nullopt;
        pending->cv.wait_for(lock, kWaitSlice);
    }
    return std::move(pending->text);
}

bool waitUntilSteadyMs(int64_t deadlineSteadyMs, const std::function<bool()>& keepWaiting) {
    for (;;) {
        if (!keepWaiting()) return false;
        if (clock().steadyMs() >= deadlineSteadyMs) return true;
        std::this_thread::sleep_for(kWaitSlice);
    }
}

}  // namespace quorvin::platform
