// The automatic recording's start at its own seam: a session table without a controller, the
// real capture engine on the synthetic screen, settings and folders of the test's own, and every
// report the host user would hear recorded. What each refusal says and logs (the folder named),
// the desktop's video folder made when missing, a refusal that leaves the run's recording to a
// later try, and the setting switched on while a viewer streams. (Through the controller, with
// the recording's frames and file: test_capture_pipeline.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "capture/capture_engine.h"
#include "capture/capture_recording.h"
#include "host/automatic_recording.h"
#include "host/session_table.h"
#include "media/video_encoder.h"
#include "media/x264_encoder.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "support/process_log.h"
#include "test_host_controller_support.h"
#include "refusing_recording_encoder.h"
#include "test_seam_support.h"

using quorvin::RecordingReport;
using Outcome = quorvin::RecordingReport::Outcome;

namespace {

using quorvin::test::refuseRecordingEncoders;

class AutomaticRecordingSeam : public ::testing::Test {
public:  // the cases of the table-driven test reach the fixture's parts
    ~AutomaticRecordingSeam() override {
        quorvin::media::installVideoEncoderFactory(nullptr);
        stopRecording();
    }

    void writeSettings(bool on, const std::string& savePath, int display = -1) {
        folders_.writeSettings([&](AppSettings& s) {
            s.autoRecordSessions = on;
            s.recordingSavePath = savePath;
            s.recordingDisplayIndex = display;
        });
    }
    // A viewer whose stream runs (or not), as the capture pipeline leaves it.
    void addViewer(const std::string& id, bool streaming) {
        quorvin::test::addStreamingSession(table_, id, 0, -1, streaming);
    }
    std::vector<RecordingReport> takeReports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(reports_, {});
    }
    quorvin::host::RecordingCapture recordingRecord() {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        quorvin::host::RecordingCapture copy;
        copy.active = recording_.active;
        copy.autoStarting = recording_.autoStarting;
        copy.captureId = recording_.captureId;
        copy.displayIndex = recording_.displayIndex;
        return copy;
    }
    std::vector<std::filesystem::path> recordingsIn(const std::filesystem::path& folder) const {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
            if (e.path().extension() == ".mp4") files.push_back(e.path());
        }
        return files;
    }
    // What the host's stop does with the run's recording.
    void stopRecording() {
        int id = -1;
        {
            std::lock_guard<std::recursive_mutex> lock(table_.mutex);
            id = std::exchange(recording_.captureId, -1);
            recording_.active = false;
        }
        if (id < 0) return;
        CaptureStopRecording(id);
        CaptureStop(id);
    }

    // The settings come from a private folder; the desktop's video folder is one of the test's.
    quorvin::test::HostTestFolders folders_;
    std::filesystem::path videos_ = std::filesystem::path(folders_.dir().path()) / "home" / "Videos";
    quorvin::test::ManualSyntheticScreen synthetic_;
    const std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays_ = synthetic_.displays;
    const std::shared_ptr<quorvin::platform::headless::SyntheticScreen> screen_ = synthetic_.screen;
    quorvin::host::SessionTable table_;
    quorvin::host::RecordingCapture recording_;
    std::mutex mutex_;
    std::vector<RecordingReport> reports_;
    quorvin::host::AutomaticRecording automatic_{
        table_, recording_,
        {[this] { return videos_.string(); },
         [this](const RecordingReport& r) {
             std::lock_guard<std::mutex> lock(mutex_);
             reports_.push_back(r);
         }}};
};

}  // namespace

// Every way a try can end without a recording: the host user hears why and where, the log names
// the folder actually used, nothing is left running, and the run's recording is still to come:
// once the cause is mended, the next first capture records.
TEST_F(AutomaticRecordingSeam, ARefusedRecordingIsToldWithItsFolderAndLeavesTheNextTryOpen) {
    struct Case {
        const char* name;
        std::function<std::string(AutomaticRecordingSeam&)> arrange;  // the folder the report names
        Outcome outcome;
        const char* logLine;  // "%s": the folder
        std::function<void(AutomaticRecordingSeam&)> mend;
    };
    const Case cases[] = {
        {"a named folder that does not exist",
         [](AutomaticRecordingSeam& t) {
             const std::string folder = t.folders_.dir() / "no-such-folder";
             t.writeSettings(true, folder);
             return folder;
         },
         Outcome::FolderMissing, "Recording refused: folder does not exist (%s)",
         [](AutomaticRecordingSeam& t) { std::filesystem::create_directories(t.folders_.dir() / "no-such-folder"); }},
        {"a save path that names a file",
         [](AutomaticRecordingSeam& t) {
             const std::string file = t.folders_.dir() / "a-file";
             std::ofstream(file) << "x";
             t.writeSettings(true, file);
             return file;
         },
         Outcome::NotAFolder, "Recording refused: not a folder (%s)",
         [](AutomaticRecordingSeam& t) {
             std::filesystem::remove(t.folders_.dir() / "a-file");
             std::filesystem::create_directories(t.folders_.dir() / "a-file");
         }},
        {"a video folder that cannot be made",
         [](AutomaticRecordingSeam& t) {
             std::filesystem::create_directories(t.videos_.parent_path().parent_path());
             std::ofstream(t.videos_.parent_path()) << "x";  // a file where its parent would be
             t.writeSettings(true, "");
             return t.videos_.string();
         },
         Outcome::FolderNotMade, "Recording refused: folder could not be made (%s)",
         [](AutomaticRecordingSeam& t) { std::filesystem::remove(t.videos_.parent_path()); }},
        {"a display that is not there",
         [](AutomaticRecordingSeam& t) {
             std::filesystem::create_directories(t.videos_);
             t.writeSettings(true, "", 3);
             return t.videos_.string();
         },
         Outcome::CaptureFailed, "Recording capture failed for display 3",
         [](AutomaticRecordingSeam& t) {
             t.displays_->set({quorvin::platform::headless::makeDisplay(101, 320, 240, true),
                               quorvin::platform::headless::makeDisplay(102, 320, 240, false),
                               quorvin::platform::headless::makeDisplay(103, 320, 240, false),
                               quorvin::platform::headless::makeDisplay(104, 320, 240, false)});
         }},
        {"no video encoder for the recording",
         [](AutomaticRecordingSeam& t) {
             std::filesystem::create_directories(t.videos_);
             t.writeSettings(true, "");
             refuseRecordingEncoders();
             return t.videos_.string();
         },
         Outcome::NoVideoEncoder, "Recording not started on display 0",
         [](AutomaticRecordingSeam&) { quorvin::media::installVideoEncoderFactory(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = c.arrange(*this);
        quorvin::test::ProcessLog::get().mark();
        automatic_.firstCaptureStarted();

        const auto reports = takeReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].outcome, c.outcome);
        EXPECT_EQ(reports[0].folder, folder);
        char line[1024];
        std::snprintf(line, sizeof line, c.logLine, folder.c_str());
        const std::string log = quorvin::test::ProcessLog::get().sinceMark();
        EXPECT_NE(log.find(line), std::string::npos) << log;
        const auto record = recordingRecord();
        EXPECT_FALSE(record.active);
        EXPECT_FALSE(record.autoStarting) << "a refusal is not the run's recording";
        EXPECT_EQ(record.captureId, -1);
        EXPECT_TRUE(recordingsIn(folder).empty());

        // Mended, the host's next first capture records.
        c.mend(*this);
        automatic_.firstCaptureStarted();
        const auto later = takeReports();
        ASSERT_EQ(later.size(), 1u);
        EXPECT_EQ(later[0].outcome, Outcome::Started);
        EXPECT_TRUE(recordingRecord().active);
        EXPECT_TRUE(CaptureIsRecording(recordingRecord().captureId));
        stopRecording();
        EXPECT_EQ(recordingsIn(later[0].folder).size(), 1u);
        displays_->set({quorvin::platform::headless::makeDisplay(101, 320, 240, true)});
        std::filesystem::remove_all(videos_.parent_path());
    }
}

TEST_F(AutomaticRecordingSeam, TheDesktopsVideoFolderIsMadeWhenMissingANamedOneNever) {
    writeSettings(true, "");
    ASSERT_FALSE(std::filesystem::exists(videos_));
    quorvin::test::ProcessLog::get().mark();
    automatic_.firstCaptureStarted();
    const auto reports = takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, Outcome::Started);
    EXPECT_EQ(reports[0].folder, videos_.string());
    EXPECT_EQ(reports[0].displayIndex, 0) << "a negative setting records display 0";
    ASSERT_TRUE(std::filesystem::is_directory(videos_));
    EXPECT_NE(quorvin::test::ProcessLog::get().sinceMark().find("Recording folder made: " + videos_.string()),
              std::string::npos);
    stopRecording();
    EXPECT_EQ(recordingsIn(videos_).size(), 1u);

    // The same folder typed by the user is the desktop's folder, and made as well; any other is not.
    std::filesystem::remove_all(videos_);
    writeSettings(true, videos_.string());
    automatic_.firstCaptureStarted();
    ASSERT_EQ(takeReports().at(0).outcome, Outcome::Started);
    stopRecording();
    EXPECT_EQ(recordingsIn(videos_).size(), 1u);
    const std::string named = folders_.dir() / "Elsewhere";
    writeSettings(true, named);
    automatic_.firstCaptureStarted();
    ASSERT_EQ(takeReports().at(0).outcome, Outcome::FolderMissing);
    EXPECT_FALSE(std::filesystem::exists(named));
}

// The run's one recording starts once and only once; switched on while a viewer streams it
// starts at once, switched on with nobody watching it waits for the next viewer, and switched
// off nothing is tried or said.
TEST_F(AutomaticRecordingSeam, TheSettingSwitchedOnWhileAViewerStreamsStartsTheRecording) {
    std::filesystem::create_directories(videos_);
    writeSettings(false, "");
    addViewer("a", true);
    automatic_.firstCaptureStarted();
    automatic_.settingsChanged();
    EXPECT_TRUE(takeReports().empty()) << "nothing is tried while the setting is off";
    EXPECT_FALSE(recordingRecord().active);

    writeSettings(true, "");
    {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId.at("a")->streaming.store(false);
    }
    automatic_.settingsChanged();
    EXPECT_TRUE(takeReports().empty()) << "with nobody watching, the next viewer's stream starts it";
    EXPECT_FALSE(recordingRecord().active);

    addViewer("b", true);
    automatic_.settingsChanged();
    auto reports = takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, Outcome::Started);
    const int recordingId = recordingRecord().captureId;
    EXPECT_TRUE(CaptureIsRecording(recordingId));

    // Once it runs, neither another change nor a new first capture makes a second one.
    automatic_.settingsChanged();
    automatic_.firstCaptureStarted();
    EXPECT_TRUE(takeReports().empty());
    EXPECT_EQ(recordingRecord().captureId, recordingId);
    stopRecording();
    EXPECT_EQ(recordingsIn(videos_).size(), 1u);
}
