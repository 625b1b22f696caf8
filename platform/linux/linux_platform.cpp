// Installation of the Linux backends; see linux_platform.h.
#include "platform/linux/linux_platform.h"
#include "platform/linux/pulse_audio.h"

namespace quorvin::platform {

void installLinuxPlatform() {
    installScreenLock(linux_backend::makeScreenLock());
    installSystemAudio(linux_backend::makeSystemAudio());
    installSystemAudioSource(linux_backend::makeSystemAudioSource());
    installAudioSink(linux_backend::makeAudioSink());
    installDisplayEvents(linux_backend::makeDisplayEvents());
    installDisplayInventory(linux_backend::makeDisplayInventory());
    installScreenSource(linux_backend::makeScreenSource());
    installInputInjector(linux_backend::makeInputInjector());
    installLocalInputMonitor(linux_backend::makeLocalInputMonitor());
    installInputBlocker(linux_backend::makeInputBlocker());
    installBlankScreen(linux_backend::makeBlankScreen());
    installWindowList(linux_backend::makeWindowList());
}

}  // namespace quorvin::platform
