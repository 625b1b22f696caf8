// The automatic recording of a whole session: the host copy, with automatic recording on,
// shares a display showing the probe picture while a tone plays into the sound server; a viewer
// copy connects and watches for ten seconds; the host is then ended with SIGTERM in the middle of
// its recording. The file it leaves is read by the system's ffprobe (one H.264 and one AAC
// stream, the length of the recording) and decoded to the end by ffmpeg without an error. And
// the recording outliving its viewers: one file from the first viewer's session through the
// second's, ended by the host. And a host killed mid-recording: its next start finishes the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/program_copy.h"
#include "app/x11_probe_window.h"
#include "media/mp4_journal.h"
#include "support/private_xserver.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using quorvin::test::PrivateXServer;
using quorvin::test::ServerProcess;
using quorvin::test::TempDir;
using quorvin::test::app::Copy;
using quorvin::test::app::ProbeWindow;
using quorvin::test::app::run;
using quorvin::test::app::waitFor;
using quorvin::test::app::withStun;
namespace app = quorvin::test::app;

namespace {

// A tone played into the default sound server by paplay, stopped (by its pid) at the end.
class Tone {
public:
    explicit Tone(const std::string& wav) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("paplay", "paplay", wav.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Tone() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Tone(const Tone&) = delete;
    Tone& operator=(const Tone&) = delete;

private:
    pid_t pid_ = -1;
};

std::string onlyMp4In(const std::string& folder) {
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().extension() != ".mp4") continue;
        if (!found.empty()) return "more than one";
        found = e.path().string();
    }
    return found;
}

// Two private displays, the local server and a folder for the recordings.
struct RecordingScene {
    PrivateXServer hostX, viewerX;
    ServerProcess server;
    TempDir dir;
    std::string folder = dir / "recordings";
    // Empty when everything is up, else what is not.
    std::string failure() {
        if (!hostX.ok()) return hostX.startError();
        if (!viewerX.ok()) return viewerX.startError();
        if (!server.start(withStun())) return "the server did not start";
        std::filesystem::create_directories(folder);
        return {};
    }
};

}  // namespace

TEST(RecordingEndToEnd, AHostEndedWithSigtermMidRecordingLeavesAPlayableFile) {
    for (const char* tool : {"xdotool", "ffprobe", "ffmpeg", "paplay", "sox"})
        if (run(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no sound server for this test";
    RecordingScene scene;
    ASSERT_EQ(scene.failure(), "");
    auto& [hostX, viewerX, server, dir, folder] = scene;
    const std::string wav = dir / "tone.wav";
    run("sox -n -r 48000 -c 2 " + wav + " synth 120 sine 440 vol 0.5 2>&1");
    ASSERT_TRUE(std::filesystem::exists(wav));

    ProbeWindow picture(hostX.name());
    ASSERT_TRUE(picture.ok());
    Tone tone(wav);
    Copy host(server, hostX.name());
    host.addSettings(R"("autoRecordSessions":true,"recordingSavePath":")" + folder + R"(","recordingDisplayIndex":0)");
    Copy viewer(server, viewerX.name());
    std::string failure;
    ASSERT_FALSE(app::startAndConnectByCode(host, viewer, failure).empty()) << failure;
    ASSERT_TRUE(waitFor([&] { return host.log().find("Recording started on display 0") != std::string::npos; }))
        << host.log();
    const auto started = std::chrono::steady_clock::now();
    picture.raiseAndFocus();
    // The length of the recording is what this test is about, not a wait for something to happen.
    std::this_thread::sleep_until(started + std::chrono::seconds(10));
    EXPECT_EQ(host.terminate(), 0) << host.output();
    const double recordedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(viewer.terminate(), 0) << viewer.output();

    const std::string file = onlyMp4In(folder);
    ASSERT_FALSE(file.empty()) << host.log();
    ASSERT_NE(file, "more than one");
    EXPECT_NE(host.log().find("Recording stopped"), std::string::npos) << host.log();
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + file + " 2>&1"), "h264\naac")
        << host.log();
    const std::string duration = run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + file + " 2>&1");
    const double seconds = std::atof(duration.c_str());
    // Most of the ten seconds watched (a loaded machine under the sanitizers takes a while to
    // bring the recording's first keyframe to the file), at most the time until the host ended.
    EXPECT_GE(seconds, 5.0) << duration;
    EXPECT_LE(seconds, recordedS + 0.5) << duration;
    EXPECT_EQ(run("ffmpeg -v error -i " + file + " -f null - 2>&1"), "");
}

// The automatic recording outlives the viewer that started it: a viewer watches and leaves, a
// second one connects later, and the one file the host leaves when it ends spans both sessions
// and the time between them.
TEST(RecordingEndToEnd, OneFileSpansTwoViewersSessionsAndEndsWithTheHost) {
    for (const char* tool : {"xdotool", "ffprobe", "ffmpeg"})
        if (run(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
    RecordingScene scene;
    ASSERT_EQ(scene.failure(), "");
    auto& [hostX, viewerX, server, dir, folder] = scene;
    ProbeWindow picture(hostX.name());
    ASSERT_TRUE(picture.ok());
    Copy host(server, hostX.name());
    host.addSettings(R"("autoRecordSessions":true,"recordingSavePath":")" + folder + R"(","recordingDisplayIndex":0)");
    std::string failure;
    std::chrono::steady_clock::time_point started;
    {
        Copy first(server, viewerX.name(), "First");
        ASSERT_FALSE(app::startAndConnectByCode(host, first, failure).empty()) << failure;
        ASSERT_TRUE(waitFor([&] { return host.log().find("Recording started on display 0") != std::string::npos; }))
            << host.log();
        started = std::chrono::steady_clock::now();
        picture.raiseAndFocus();
        // How long each viewer watches is what the file's length is checked against.
        std::this_thread::sleep_until(started + std::chrono::seconds(4));
        EXPECT_EQ(first.terminate(), 0) << first.output();
    }
    ASSERT_TRUE(waitFor([&] { return host.log().find("Shared capture stopped (no viewers)") != std::string::npos; }))
        << host.log();
    EXPECT_TRUE(std::filesystem::exists(folder)) << "still recording with nobody watching";
    {
        Copy second(server, viewerX.name(), "Second");
        ASSERT_FALSE(app::connectByCode(host, second, failure).empty()) << failure;
        const auto secondStreams = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(secondStreams + std::chrono::seconds(4));
        const double untilSecondS = std::chrono::duration<double>(secondStreams - started).count();
        EXPECT_EQ(host.terminate(), 0) << host.output();
        const double recordedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(second.terminate(), 0) << second.output();

        const std::string file = onlyMp4In(folder);
        ASSERT_FALSE(file.empty()) << host.log();
        ASSERT_NE(file, "more than one") << host.log();
        const std::string log = host.log();
        EXPECT_EQ(app::occurrences(log, "Recording started on display"), 1u) << log;
        EXPECT_EQ(log.find("Recording stopped (last viewer disconnected)"), std::string::npos) << log;
        EXPECT_NE(log.find("Recording capture stopped"), std::string::npos) << log;
        const std::string duration =
            run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + file + " 2>&1");
        const double seconds = std::atof(duration.c_str());
        // It reaches well into the second viewer's session (the first keyframe may come late on
        // a loaded machine, so the start may be a while after the first viewer's), and not past
        // the host's end.
        EXPECT_GE(seconds, untilSecondS + 1.0) << duration;
        EXPECT_LE(seconds, recordedS + 0.5) << duration;
        EXPECT_EQ(run("ffmpeg -v error -i " + file + " -f null - 2>&1"), "");
    }
}

namespace {

// How far the journal beside a running recording reaches, in seconds of picture, with the file
// as it is (0 while it names none).
double journalReachS(const std::string& mp4Path) {
    std::ifstream in(quorvin::media::mp4JournalPath(mp4Path), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::error_code ec;
    const auto size = std::filesystem::file_size(mp4Path, ec);
    const auto index = quorvin::media::parseMp4Journal(bytes.data(), bytes.size(), ec ? 0 : size, nullptr);
    return index ? index->video.back().dts / 1000.0 : 0;
}

}  // namespace

// The host killed with SIGKILL in the middle of its recording leaves media data no player opens;
// its next start finishes the file under its own name, playable up to the last journal entry
// before the kill.
TEST(RecordingEndToEnd, AHostKilledMidRecordingHasItsFileFinishedByItsNextStart) {
    for (const char* tool : {"xdotool", "ffprobe", "ffmpeg"})
        if (run(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
    RecordingScene scene;
    ASSERT_EQ(scene.failure(), "");
    auto& [hostX, viewerX, server, dir, folder] = scene;
    ProbeWindow picture(hostX.name());
    ASSERT_TRUE(picture.ok());
    Copy host(server, hostX.name());
    host.addSettings(R"("autoRecordSessions":true,"recordingSavePath":")" + folder + R"(","recordingDisplayIndex":0)");
    Copy viewer(server, viewerX.name());
    std::string failure;
    ASSERT_FALSE(app::startAndConnectByCode(host, viewer, failure).empty()) << failure;
    ASSERT_TRUE(waitFor([&] { return host.log().find("Recording started on display 0") != std::string::npos; }))
        << host.log();
    picture.raiseAndFocus();
    const std::string file = onlyMp4In(folder);
    ASSERT_FALSE(file.empty()) << host.log();
    ASSERT_NE(file, "more than one");
    // A few seconds of picture in the journal, then the kill.
    double reach = 0;
    ASSERT_TRUE(waitFor([&] { return (reach = journalReachS(file)) >= 3.0; }, 120)) << host.log();
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return host.ended(); }));
    EXPECT_EQ(viewer.terminate(), 0) << viewer.output();
    EXPECT_NE(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + file + " 2>&1").find("moov atom not found"),
              std::string::npos);

    host.start();
    ASSERT_TRUE(waitFor([&] { return host.log().find("Interrupted recording completed: " + file) != std::string::npos; }))
        << host.log();
    EXPECT_FALSE(std::filesystem::exists(quorvin::media::mp4JournalPath(file)));
    EXPECT_EQ(onlyMp4In(folder), file) << "the recording keeps its name";
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + file + " 2>&1"), "h264\naac");
    const double seconds =
        std::atof(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + file + " 2>&1").c_str());
    EXPECT_GE(seconds, reach - 0.1);
    EXPECT_EQ(run("ffmpeg -v error -i " + file + " -f null - 2>&1"), "");
    EXPECT_EQ(host.terminate(), 0) << host.output();
}
