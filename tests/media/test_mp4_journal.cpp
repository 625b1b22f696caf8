// A recording whose program dies: the muxer's journal, a copy of this test program killed with
// SIGKILL mid-recording, the file finished from the journal (the bytes a close at the journal's
// last entry gives, played back by libavformat), damaged journals, and a running recording's
// journal left alone. Real x264 and AAC streams on the manual clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "media/aac_encoder.h"
#include "media/mp4_journal.h"
#include "media/mp4_muxer.h"
#include "media/mp4_reader.h"
#include "media/mp4_recovery.h"
#include "media/video_encoder.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using quorvin::media::Mp4Muxer;
using Outcome = quorvin::media::Mp4RecoveryResult::Outcome;
namespace mp4 = quorvin::test::mp4;
using quorvin::test::fileExists;

constexpr int kW = 320, kH = 240;
constexpr const char* kChildDirEnv = "QUORVIN_TEST_JOURNAL_DIR";

std::vector<uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

uint64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A moving picture and a tone, encoded as a recording encodes them, 30 frames a second on the
// manual clock, handed to every muxer given.
class Source {
public:
    explicit Source(quorvin::platform::ManualClock& clock) : clock_(clock) {
        quorvin::media::VideoEncoderConfig cfg;
        cfg.width = kW;
        cfg.height = kH;
        cfg.fps = 30;
        cfg.crf = 21;
        cfg.keyintMax = 60;
        cfg.quality = true;
        encoder_ = quorvin::media::makeVideoEncoder();
        EXPECT_TRUE(encoder_ && encoder_->open(cfg).ok);
        std::string why;
        aac_ = quorvin::media::AacEncoder::create(48000, 2, &why);
        EXPECT_NE(aac_, nullptr) << why;
    }
    bool ready() const { return encoder_ && aac_; }

    void open(Mp4Muxer& m, const std::string& path) {
        ASSERT_TRUE(m.open(path, kW, kH, 48000, 2));
        m.setAudioPrimingFrames(aac_->primingFrames());
    }

    // One frame and its 1/30 s of sound into every muxer; then the clock moves to the next frame.
    void step(std::initializer_list<Mp4Muxer*> muxers) {
        for (int r = 0; r < kH; ++r)
            for (int c = 0; c < kW; ++c) y_[r * kW + c] = static_cast<uint8_t>(((c + 4 * frame_) / 16) % 2 ? 200 : 40);
        quorvin::media::Nv12Input in{y_.data(), uv_.data(), kW, kW, frame_, frame_ == 0};
        const auto unit = encoder_->encode(in);
        ASSERT_FALSE(unit.empty());
        for (Mp4Muxer* m : muxers) {
            EXPECT_TRUE(m->writeFrame(unit.data, static_cast<uint32_t>(unit.size), false, frame_ * 1000.0 / 30));
        }
        std::vector<float> tone(1600 * 2);
        for (int s = 0; s < 1600; ++s)
            tone[2 * s] = tone[2 * s + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * (frame_ * 1600 + s) / 48000.0));
        aac_->push(tone.data(), 1600, [&](const uint8_t* p, uint32_t bytes, uint32_t frames) {
            for (Mp4Muxer* m : muxers) m->writeAudio(p, bytes, frames);
        });
        ++frame_;
        clock_.advanceMs(std::llround(frame_ * 1000.0 / 30) - std::llround((frame_ - 1) * 1000.0 / 30));
    }
    void flush(std::initializer_list<Mp4Muxer*> muxers) {
        aac_->flush([&](const uint8_t* p, uint32_t bytes, uint32_t frames) {
            for (Mp4Muxer* m : muxers) m->writeAudio(p, bytes, frames);
        });
    }

private:
    quorvin::platform::ManualClock& clock_;
    std::unique_ptr<quorvin::media::VideoEncoder> encoder_;
    std::unique_ptr<quorvin::media::AacEncoder> aac_;
    std::vector<uint8_t> y_ = std::vector<uint8_t>(kW * kH), uv_ = std::vector<uint8_t>(kW * kH / 2, 128);
    int frame_ = 0;
};

// Run only as the child of the SIGKILL test: records 3 s into "rec.mp4" with its journal, and
// closes "reference.mp4", fed the same, right at the journal's last entry; then records half a
// second more, says "ready" with the entry's counts and waits to be killed.
TEST(Mp4JournalChild, DISABLED_RecordsUntilKilled) {
    const char* dir = std::getenv(kChildDirEnv);
    if (!dir) GTEST_SKIP() << "the SIGKILL test's child";
    quorvin::platform::ScopedManualClock clock;
    Source source(*clock);
    ASSERT_TRUE(source.ready());
    Mp4Muxer live, reference;
    const std::string path = std::string(dir) + "/rec.mp4";
    source.open(live, path);
    source.open(reference, std::string(dir) + "/reference.mp4");
    ASSERT_TRUE(live.keepJournal(quorvin::media::mp4JournalPath(path)));
    for (int i = 0; i < 90; ++i) source.step({&live, &reference});
    live.checkpoint();
    const size_t video = live.videoSampleCount(), audio = live.audioSampleCount();
    ASSERT_TRUE(reference.close());
    // Not yet due for the next entry: these never reach the journal.
    for (int i = 0; i < 15; ++i) source.step({&live});
    std::printf("\nready %zu %zu\n", video, audio);
    std::fflush(stdout);
    char c = 0;
    while (::read(0, &c, 1) < 0) {
    }
    std::_Exit(3);  // the parent went away without killing this copy
}

TEST(Mp4Journal, ARecordingKilledMidWayIsFinishedFromItsJournalAsACloseThenWouldHaveWritten) {
    quorvin::test::TempDir dir;
    const std::string path = dir / "rec.mp4";
    const std::string journal = quorvin::media::mp4JournalPath(path);
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildDirEnv) + "=" + dir.path());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=Mp4JournalChild.DISABLED_RecordsUntilKilled",
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);

    // The child's output up to its "ready" line (an end of output means it failed).
    std::string out;
    size_t video = 0, audio = 0;
    for (;;) {
        char buf[4096];
        const ssize_t n = ::read(fromChild[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        const size_t at = out.find("\nready ");
        if (at != std::string::npos && out.find('\n', at + 1) != std::string::npos) {
            std::istringstream(out.substr(at + 7)) >> video >> audio;
            break;
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ASSERT_GT(video, 0u) << out;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << out;

    // What the dead program left: media data no player can index, and the journal.
    ASSERT_TRUE(fileExists(journal));
    EXPECT_EQ(mp4::File::load(path).find("moov"), nullptr);
    EXPECT_FALSE(mp4::play(path).opened);

    const auto r = quorvin::media::finishInterruptedMp4(journal);
    ASSERT_EQ(r.outcome, Outcome::Completed) << r.why;
    EXPECT_EQ(r.mp4Path, path);
    EXPECT_EQ(r.videoSamples, video);
    EXPECT_EQ(r.audioSamples, audio);
    EXPECT_NEAR(r.seconds, 89 / 30.0, 0.01);
    EXPECT_FALSE(fileExists(journal));
    // The same bytes as a recording closed at the journal's last entry.
    EXPECT_EQ(bytesOf(path), bytesOf(dir / "reference.mp4"));
    const auto f = mp4::File::load(path);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.topTypes(), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    const auto p = mp4::play(path);
    ASSERT_TRUE(p.opened);
    EXPECT_EQ(p.videoStreams, 1);
    EXPECT_EQ(p.audioStreams, 1);
    EXPECT_EQ(p.videoFrames, static_cast<int>(video));
    EXPECT_EQ(p.audioPackets, static_cast<int>(audio));
    EXPECT_EQ(p.decodeErrors, 0);
    EXPECT_NEAR(p.durationS, 3.0, 0.2);
    // And the command-line player's decoder, where the system has it: not a word of complaint.
    if (fileExists("/usr/bin/ffmpeg")) {
        const std::string errors = dir / "ffmpeg.txt";
        const std::string cmd = "/usr/bin/ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>'" + errors + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(quorvin::test::readText(errors), "");
    }

    // Finished once: a second pass finds nothing.
    EXPECT_EQ(quorvin::media::finishInterruptedMp4(journal).outcome, Outcome::InUse);
}

TEST(Mp4Journal, ANormalCloseWritesTheSameBytesAsWithoutAJournalAndRemovesIt) {
    quorvin::platform::ScopedManualClock clock;
    quorvin::test::TempDir dir;
    Source source(*clock);
    ASSERT_TRUE(source.ready());
    Mp4Muxer journaled, plain;
    const std::string path = dir / "a.mp4";
    source.open(journaled, path);
    source.open(plain, dir / "b.mp4");
    ASSERT_TRUE(journaled.keepJournal(quorvin::media::mp4JournalPath(path)));
    uint64_t grown = 0;
    for (int i = 0; i < 150; ++i) {
        source.step({&journaled, &plain});
        if (i == 70) grown = sizeOf(quorvin::media::mp4JournalPath(path));
    }
    EXPECT_GT(sizeOf(quorvin::media::mp4JournalPath(path)), grown) << "an entry every 2 s";
    EXPECT_GT(grown, 100u);
    source.flush({&journaled, &plain});
    ASSERT_TRUE(journaled.close());
    ASSERT_TRUE(plain.close());
    EXPECT_FALSE(fileExists(quorvin::media::mp4JournalPath(path)));
    EXPECT_EQ(bytesOf(path), bytesOf(dir / "b.mp4"));
}

// A journal as a dead recording leaves it, with entries after 1, 2 and 3 s; what each damage
// leaves of it.
TEST(Mp4Journal, ADamagedJournalGivesItsLastWholeEntryWhoseVideoTheFileHolds) {
    quorvin::platform::ScopedManualClock clock;
    quorvin::test::TempDir dir;
    Source source(*clock);
    ASSERT_TRUE(source.ready());
    const std::string path = dir / "rec.mp4";
    const std::string journalPath = quorvin::media::mp4JournalPath(path);
    Mp4Muxer m;
    source.open(m, path);
    ASSERT_TRUE(m.keepJournal(journalPath, 1'000'000));
    std::vector<size_t> ends;           // where each entry ends in the journal
    std::vector<uint64_t> videoEnds;    // where its video ends in the file
    size_t headEnd = sizeOf(journalPath);
    for (int entry = 0; entry < 3; ++entry) {
        for (int i = 0; i < 30; ++i) source.step({&m});
        m.checkpoint();
        ends.push_back(sizeOf(journalPath));
        uint64_t v = 48;
        for (const auto& s : m.samples()) v += s.size;
        videoEnds.push_back(v);
    }
    const std::vector<uint8_t> journal = bytesOf(journalPath);
    const uint64_t fileBytes = sizeOf(path);
    ASSERT_EQ(journal.size(), ends.back());

    struct Case {
        const char* what;
        size_t cut;       // journal bytes kept
        long flip;        // a byte changed, or -1
        uint64_t mp4;     // the file's size
        int entries;      // 0: nothing to finish
    };
    const Case cases[] = {
        {"whole", journal.size(), -1, fileBytes, 3},
        {"torn last entry", ends[2] - 5, -1, fileBytes, 2},
        {"last entry without its checksum", ends[2] - 1, -1, fileBytes, 2},
        {"damaged last entry", journal.size(), static_cast<long>(ends[1] + 20), fileBytes, 2},
        {"damaged second entry", journal.size(), static_cast<long>(ends[0] + 20), fileBytes, 1},
        {"damaged first entry", journal.size(), static_cast<long>(headEnd + 9), fileBytes, 0},
        {"head only", headEnd, -1, fileBytes, 0},
        {"damaged head", journal.size(), 10, fileBytes, 0},
        {"not a journal", journal.size(), 0, fileBytes, 0},
        {"file lost its last entry's video", journal.size(), -1, videoEnds[2] - 1, 2},
        {"file holds exactly the second entry's video", journal.size(), -1, videoEnds[1], 2},
        {"file holds only its head", journal.size(), -1, 48, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(journal.begin(), journal.begin() + static_cast<long>(c.cut));
        if (c.flip >= 0) bytes[static_cast<size_t>(c.flip)] ^= 0x5A;
        std::string why;
        const auto index = quorvin::media::parseMp4Journal(bytes.data(), bytes.size(), c.mp4, &why);
        if (c.entries == 0) {
            EXPECT_FALSE(index.has_value());
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(index.has_value()) << why;
        EXPECT_EQ(index->checkpoints, static_cast<size_t>(c.entries));
        EXPECT_EQ(index->video.size(), static_cast<size_t>(30 * c.entries));
        EXPECT_EQ(48 + index->videoBytes, videoEnds[c.entries - 1]);
    }
    // Cut anywhere, the journal gives an entry count that never falls as more of it is kept.
    size_t last = 0;
    for (size_t cut = 0; cut <= journal.size(); cut += journal.size() / 400 + 1) {
        const auto index = quorvin::media::parseMp4Journal(journal.data(), cut, fileBytes, nullptr);
        const size_t n = index ? index->checkpoints : 0;
        EXPECT_GE(n, last) << cut;
        last = n;
    }
    ASSERT_TRUE(m.close());
}

TEST(Mp4Journal, ARunningRecordingsJournalIsLeftAlone) {
    quorvin::platform::ScopedManualClock clock;
    quorvin::test::TempDir dir;
    Source source(*clock);
    ASSERT_TRUE(source.ready());
    const std::string path = dir / "rec.mp4";
    const std::string journal = quorvin::media::mp4JournalPath(path);
    Mp4Muxer m;
    source.open(m, path);
    ASSERT_TRUE(m.keepJournal(journal));
    for (int i = 0; i < 70; ++i) source.step({&m});
    const uint64_t before = sizeOf(path);
    const auto r = quorvin::media::finishInterruptedMp4(journal);
    EXPECT_EQ(r.outcome, Outcome::InUse);
    EXPECT_TRUE(fileExists(journal));
    EXPECT_EQ(sizeOf(path), before);
    for (int i = 0; i < 10; ++i) source.step({&m});
    ASSERT_TRUE(m.close());
    EXPECT_FALSE(fileExists(journal));
    EXPECT_EQ(mp4::play(path).videoFrames, 80);
}

}  // namespace

namespace {

// A journal taken from a running recording (a copy is what its program's death would leave),
// beside a name that is not the recording's file.
TEST(Mp4Journal, AJournalBesideALinkOrNothingLeavesEveryFileAsItIs) {
    quorvin::platform::ScopedManualClock clock;
    quorvin::test::TempDir dir;
    Source source(*clock);
    ASSERT_TRUE(source.ready());
    const std::string path = dir / "rec.mp4";
    Mp4Muxer m;
    source.open(m, path);
    ASSERT_TRUE(m.keepJournal(quorvin::media::mp4JournalPath(path)));
    for (int i = 0; i < 70; ++i) source.step({&m});
    ASSERT_TRUE(quorvin::test::writeText(dir / "victim", "not a recording"));
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link.mp4").c_str()), 0);
    for (const char* name : {"link.mp4", "gone.mp4"}) {
        SCOPED_TRACE(name);
        const std::string journal = quorvin::media::mp4JournalPath(dir / name);
        std::filesystem::copy_file(quorvin::media::mp4JournalPath(path), journal);
        const auto r = quorvin::media::finishInterruptedMp4(journal);
        EXPECT_EQ(r.outcome, Outcome::Unusable);
        EXPECT_FALSE(fileExists(journal)) << "nothing to finish: not tried again";
    }
    EXPECT_EQ(quorvin::test::readText(dir / "victim"), "not a recording");
    EXPECT_FALSE(fileExists(dir / "gone.mp4"));
    ASSERT_TRUE(m.close());
}

}  // namespace
