// The host run's one automatic recording of a shared display. It is tried when the host's first
// capture for a viewer starts and, while a viewer streams, when the host user switches it on or
// changes where or what it records. Only a recording that started is the run's recording: a
// try that was refused (no folder, a display that cannot be captured, a file that cannot be
// made) tells the host user why, naming the folder, and leaves the next try open. The desktop's
// video folder, the default, is made when it is missing, as the desktop makes its user folders.
//
// No lock of its own: the recording record is kept under the session table lock, taken through
// the directory and never held across the capture start (up to 15 s) or the recording start.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "app/recording_report.h"
#include "host/recording_capture.h"

namespace quorvin::host {

class SessionDirectory;

class AutomaticRecording {
public:
    struct Hooks {
        // The desktop's video folder, where recordings go while the save path is empty.
        std::function<std::string()> videosFolder;
        // How a try went (started, or why not). Called on the thread of the try, no lock held.
        std::function<void(const RecordingReport& report)> report;
    };

    // `recording` is the host-wide record kept under the table lock; it and `sessions` outlive
    // this.
    AutomaticRecording(SessionDirectory& sessions, RecordingCapture& recording, Hooks hooks)
        : sessions_(sessions), recording_(recording), hooks_(std::move(hooks)) {}
    AutomaticRecording(const AutomaticRecording&) = delete;
    AutomaticRecording& operator=(const AutomaticRecording&) = delete;

    // The host's first capture for a viewer started. Blocks while the recording starts.
    void firstCaptureStarted();
    // The recording settings were changed by the host user: tried now when a viewer streams.
    // Blocks while the recording starts.
    void settingsChanged();

private:
    enum class Trigger { FirstCapture, SettingsChanged };
    void tryStart(Trigger trigger);
    void finish(const RecordingReport& report, int captureId);

    SessionDirectory& sessions_;
    RecordingCapture& recording_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
