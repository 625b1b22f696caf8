// The recorded headless input blocker; see input_blocker.h.
#include "platform/input_blocker.h"

namespace quorvin::platform::headless {

// Blocks no input: it keeps a flag and a log holding true for each block() and false for each
// unblock(). Calls do not nest, so after two block() calls a single unblock() clears the flag,
// while the log shows all three.
bool RecordedBlocker::block() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(true);
    blocked_ = true;
    return true;
}

void RecordedBlocker::unblock() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(false);
    blocked_ = false;
}

bool RecordedBlocker::blocked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocked_;
}

std::vector<bool> RecordedBlocker::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::shared_ptr<InputBlocker> makeInputBlocker() { return std::make_shared<RecordedBlocker>(); }

}  // namespace quorvin::platform::headless
