// Headless screen lock: there is no session to lock.
#include "platform/screen_lock.h"

namespace quorvin::platform::headless {
namespace {

class HeadlessScreenLock final : public ScreenLock {
public:
    void lockSession() override {}
};

}  // namespace

std::shared_ptr<ScreenLock> makeScreenLock() { return std::make_shared<HeadlessScreenLock>(); }

}  // namespace quorvin::platform::headless
