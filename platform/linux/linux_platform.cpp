// Installation of the Linux backends; see linux_platform.h.
#include "platform/linux/linux_platform.h"

namespace quorvin::platform {

void installLinuxPlatform() {
    installScreenLock(linux_backend::makeScreenLock());
    installSystemAudio(linux_backend::makeSystemAudio());
    installDisplayEvents(linux_backend::makeDisplayEvents());
}

}  // namespace quorvin::platform
