// Taking the host's own keyboards and pointers away from the desktop while a viewer asked for
// it. Linux: an XInput2 grab of every physical slave device (the server lets go by itself if
// the process dies; the XTEST devices our injection uses are never grabbed, so viewers' input
// still arrives). Headless: a recorded state.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace quorvin::platform {

class InputBlocker {
public:
    virtual ~InputBlocker() = default;
    // Takes every physical input device; false (logged) when one could not be taken. Calling
    // it again while blocked changes nothing.
    virtual bool block() = 0;
    // Gives back every device taken; nothing when none is.
    virtual void unblock() = 0;
    virtual bool blocked() const = 0;
    // For log lines ("headless", "XInput2").
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<InputBlocker> inputBlocker();
// Null restores the headless backend.
void installInputBlocker(std::shared_ptr<InputBlocker> backend);

namespace headless {

class RecordedBlocker final : public InputBlocker {
public:
    bool block() override;
    void unblock() override;
    bool blocked() const override;
    const char* sourceName() const override { return "headless"; }

    // Every call in order: true for block, false for unblock.
    std::vector<bool> calls() const;

private:
    mutable std::mutex mutex_;
    bool blocked_ = false;
    std::vector<bool> calls_;
};

std::shared_ptr<InputBlocker> makeInputBlocker();

}  // namespace headless
}  // namespace quorvin::platform
