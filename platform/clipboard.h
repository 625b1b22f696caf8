// The desktop's clipboard as host and viewer share it: plain text read and written on the main
// queue, and a change count any thread may read. The count moves on every change of the
// clipboard's owner or content (the toolkit's owner-change notification), so the watchers'
// poll of it every 500 ms costs nothing and reads the text only after a change.
// Linux: GtkClipboard (CLIPBOARD selection) on the GLib main context. Headless: a scripted
// clipboard in memory that records what the program wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::platform {

class Clipboard {
public:
    using TextHandler = std::function<void(std::optional<std::string> text)>;

    virtual ~Clipboard() = default;
    // Main queue. Hands the clipboard's plain text (UTF-8 as the owner gave it) to `done`, on
    // the main queue, possibly before returning; nullopt when the clipboard holds no text
    // (an image, files, nothing).
    virtual void requestText(TextHandler done) = 0;
    // Main queue. Makes `text` the clipboard's plain-text content, owned by this process.
    virtual void writeText(const std::string& text) = 0;
    // Any thread. Moves on by at least one on every change, this process's writes included.
    virtual uint64_t changeCount() const = 0;
    // For log lines ("headless", "GTK").
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<Clipboard> clipboard();
// Null restores the headless backend.
void installClipboard(std::shared_ptr<Clipboard> backend);

// Runs requestText on the main queue and waits for its answer on the calling thread (a worker,
// never the main thread). Gives up, with nullopt, when `keepWaiting` turns false; it is asked
// every few milliseconds. The main queue must be running (or pumped, in headless tests).
std::optional<std::string> readTextFromMainQueue(const std::shared_ptr<Clipboard>& board,
                                                 const std::function<bool()>& keepWaiting);

// Waits on the calling thread until the process clock (clock.h) reaches `deadlineSteadyMs` or
// `keepWaiting` turns false; true when the deadline was reached. With a manual clock the wait
// ends once a test has advanced the clock past the deadline.
bool waitUntilSteadyMs(int64_t deadlineSteadyMs, const std::function<bool()>& keepWaiting);

namespace headless {

// A clipboard in memory. copyText and copyNonText stand for the user copying something;
// writeText is the program writing, recorded in writes(). Any thread.
class ScriptedClipboard final : public Clipboard {
public:
    // Only the newest writes are kept (fuzzing writes without end).
    static constexpr size_t kMaxRecordedWrites = 256;

    void requestText(TextHandler done) override;
    void writeText(const std::string& text) override;
    uint64_t changeCount() const override;
    const char* sourceName() const override { return "headless"; }

    void copyText(const std::string& text);
    // An image or files: the count moves, no text is there.
    void copyNonText();
    std::optional<std::string> text() const;
    std::vector<std::string> writes() const;
    // Texts read through requestText so far, and change-count queries so far (a watcher
    // takes its base with the first).
    size_t reads() const;
    size_t countQueries() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    uint64_t changes_ = 0;
    std::vector<std::string> writes_;
    size_t reads_ = 0;
    mutable size_t countQueries_ = 0;
};

std::shared_ptr<Clipboard> makeClipboard();

}  // namespace headless
}  // namespace quorvin::platform
