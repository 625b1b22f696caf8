// Headless display events: the registration table and no source that raises events by itself.
#include "platform/display_events.h"

namespace quorvin::platform::headless {
namespace {

class HeadlessDisplayEvents final : public DisplayEventRegistry {
public:
    const char* sourceName() const override { return "headless"; }
};

}  // namespace

std::shared_ptr<DisplayEvents> makeDisplayEvents() { return std::make_shared<HeadlessDisplayEvents>(); }

}  // namespace quorvin::platform::headless
