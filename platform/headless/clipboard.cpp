// The scripted headless clipboard; see clipboard.h.
#include "platform/clipboard.h"

namespace quorvin::platform::headless {

// Keeps one optional text and a change counter, and tallies how they are used. writeText() and
// copyText() both replace the text and advance the counter, but only writeText() is logged;
// copyNonText() empties the text and still counts as a change.
void ScriptedClipboard::requestText(TextHandler done) {
    std::optional<std::string> text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text = text_;
        ++reads_;
    }
    // Runs before requestText() returns but after the lock is released, so the handler may use
    // this clipboard again without deadlocking.
    if (done) done(std::move(text));
}

void ScriptedClipboard::writeText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = text;
    ++changes_;
    writes_.push_back(text);
    // Drops the oldest entry, so the log holds the latest kMaxRecordedWrites texts while changes_
    // goes on counting.
    if (writes_.size() > kMaxRecordedWrites) writes_.erase(writes_.begin());
}

uint64_t ScriptedClipboard::changeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Polling is itself counted, even though this method is const; countQueries() reports the
    // tally.
    ++countQueries_;
    return changes_;
}

void ScriptedClipboard::copyText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = text;
    ++changes_;
}

void ScriptedClipboard::copyNonText() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.reset();
    ++changes_;
}

std::optional<std::string> ScriptedClipboard::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

std::vector<std::string> ScriptedClipboard::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

size_t ScriptedClipboard::reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

size_t ScriptedClipboard::countQueries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countQueries_;
}

std::shared_ptr<Clipboard> makeClipboard() { return std::make_shared<ScriptedClipboard>(); }

}  // namespace quorvin::platform::headless
