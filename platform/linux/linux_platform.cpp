// Installation of the Linux backends; see linux_platform.h.
#include "platform/linux/linux_platform.h"
#include "platform/linux/pulse_audio.h"
#include "platform/cursor_source.h"
#include "platform/file_picker.h"
#include "platform/video_decoder.h"
#include "platform/video_presenter.h"

namespace quorvin::platform {

void installLinuxPlatform() {
    installScreenLock(linux_backend::makeScreenLock());
    installSystemAudio(linux_backend::makeSystemAudio());
    installSystemAudioSource(linux_backend::makeSystemAudioSource());
    installAudioSink(linux_backend::makeAudioSink());
    installDisplayEvents(linux_backend::makeDisplayEvents());
    installDisplayInventory(linux_backend::makeDisplayInventory());
    installDisplayModes(linux_backend::makeDisplayModes());
    installScreenSource(linux_backend::makeScreenSource());
    installInputInjector(linux_backend::makeInputInjector());
    installLocalInputMonitor(linux_backend::makeLocalInputMonitor());
    installInputBlocker(linux_backend::makeInputBlocker());
    installScreenPower(linux_backend::makeScreenPower());
    installWindowList(linux_backend::makeWindowList());
    installClipboard(linux_backend::makeClipboard());
    installWindowDesktops(linux_backend::makeWindowDesktops());
    // Slice threads: the host sends every frame in four slices, which decode side by side
    // without the frame of delay that frame threads would add.
    installVideoDecoder(linux_backend::makeAvcodecVideoDecoder(linux_backend::decodeThreadsForMachine()));
    installVideoPresenter(linux_backend::makeEglVideoPresenter());
    installCursorSource(linux_backend::makeCursorSource());
    installFilePicker(linux_backend::makeGtkFilePicker());
}

}  // namespace quorvin::platform
