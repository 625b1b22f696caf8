// Display changes of the X11 session.
//
// Today this backend keeps the registration table and raises nothing by itself, exactly as the
// headless one does: the source that turns the X server's RandR screen-change notifications
// into events (one per output added, removed or re-moded) arrives with the X11 display work.
// The program already installs it, so that source needs no change outside this file.
#include "platform/linux/linux_platform.h"

namespace quorvin::platform::linux_backend {
namespace {

class X11DisplayEvents final : public DisplayEventRegistry {
public:
    const char* sourceName() const override { return "X11"; }
};

}  // namespace

std::shared_ptr<DisplayEvents> makeDisplayEvents() { return std::make_shared<X11DisplayEvents>(); }

}  // namespace quorvin::platform::linux_backend
