#include "host/automatic_recording.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "app/app_settings.h"
#include "base/clock.h"
#include "base/home_path.h"
#include "base/logger.h"
#include "base/paths.h"
#include "capture/capture_engine.h"
#include "capture/capture_recording.h"
#include "host/capture_pipeline_messages.h"
#include "host/session_directory.h"
#include "host/viewer_session.h"

namespace quorvin::host {

namespace {

constexpr const char* kTag = "Host";
// The desktop's user folders are made readable by everyone, as its own tool makes them.
constexpr unsigned kUserFolderMode = 0755;

using Outcome = RecordingReport::Outcome;

Outcome outcomeOf(RecordingStartFailure failure) {
    switch (failure) {
        case RecordingStartFailure::FileNotCreated: return Outcome::FileNotMade;
        case RecordingStartFailure::NoVideoEncoder: return Outcome::NoVideoEncoder;
        default: return Outcome::CaptureFailed;  // the capture went, or was taken, under the start
    }
}

// Nothing at `path`, or a file where one of its folders would be.
bool pathMissing(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

void AutomaticRecording::firstCaptureStarted() { tryStart(Trigger::FirstCapture); }

void AutomaticRecording::settingsChanged() { tryStart(Trigger::SettingsChanged); }

void AutomaticRecording::tryStart(Trigger trigger) {
    // A recording that runs, or a try under way, is the run's one; nothing to read then.
    bool busy = false;
    sessions_.whileLocked([&] { busy = recording_.active || recording_.autoStarting; });
    if (busy) return;
    const AppSettings settings;
    if (!settings.autoRecordSessions) return;
    const int display = settings.recordingDisplayIndex < 0 ? 0 : settings.recordingDisplayIndex;
    bool go = false;
    sessions_.whileLocked([&] {
        if (recording_.active || recording_.autoStarting) return;
        if (trigger == Trigger::SettingsChanged) {
            // Switched on with nobody watching, it waits for the next viewer's stream.
            bool watched = false;
            sessions_.forEachSession([&](ViewerSession& s) { watched = watched || s.streaming.load(); });
            if (!watched) return;
        }
        recording_.autoStarting = true;
        recording_.displayIndex = display;
        go = true;
    });
    if (!go) return;

    RecordingReport report;
    report.displayIndex = display;
    const std::string videos = hooks_.videosFolder ? hooks_.videosFolder() : std::string();
    report.folder = settings.recordingSavePath.empty() ? videos : paths::expandHomePrefix(settings.recordingSavePath);
    // The desktop's video folder is the user's own, which a fresh account may not have yet: it is
    // made as the desktop would make it. A folder the user named is never made: a typing error
    // or a drive not mounted would otherwise swallow the recordings unseen.
    if (!videos.empty() && report.folder == videos && pathMissing(videos)) {
        if (!paths::makeDirs(videos, kUserFolderMode)) {
            Logger::log(LogLevel::Basic, kTag, "Recording refused: folder could not be made (%s)", videos.c_str());
            report.outcome = Outcome::FolderNotMade;
            finish(report, -1);
            return;
        }
        Logger::log(LogLevel::Basic, kTag, "Recording folder made: %s", videos.c_str());
    }
    const std::time_t now = static_cast<std::time_t>(quorvin::platform::clock().wallMs() / 1000);
    std::tm local{};
    localtime_r(&now, &local);
    std::string why;
    const auto path = recordingFilePath(report.folder, local, &why, &report.outcome);
    if (!path) {
        Logger::log(LogLevel::Basic, kTag, "Recording refused: %s (%s)", why.c_str(), report.folder.c_str());
        finish(report, -1);
        return;
    }
    // The recording has a capture of its own, started with the session table unlocked.
    CaptureStartOpts opts;
    opts.displayIndex = static_cast<uint32_t>(display);
    opts.bitrate = 8'000'000;
    opts.fps = 30;
    const int captureId = CaptureStart(opts);
    if (captureId < 0) {
        Logger::log(LogLevel::Basic, kTag, "Recording capture failed for display %d", display);
        report.outcome = Outcome::CaptureFailed;
        finish(report, -1);
        return;
    }
    RecordingStartFailure failure = RecordingStartFailure::None;
    if (!CaptureStartRecording(captureId, path->string(), &failure)) {
        // A capture that records nothing would only cost a display grab.
        CaptureStop(captureId);
        Logger::log(LogLevel::Basic, kTag, "Recording not started on display %d (its capture %d stopped)", display,
                    captureId);
        report.outcome = outcomeOf(failure);
        finish(report, -1);
        return;
    }
    report.outcome = Outcome::Started;
    Logger::log(LogLevel::Basic, kTag, "Recording started on display %d (capture %d)", display, captureId);
    finish(report, captureId);
}

void AutomaticRecording::finish(const RecordingReport& report, int captureId) {
    sessions_.whileLocked([&] {
        recording_.autoStarting = false;
        if (report.outcome != Outcome::Started) return;
        recording_.captureId = captureId;
        recording_.active = true;
    });
    if (hooks_.report) hooks_.report(report);
}

}  // namespace quorvin::host
