// The file channel's flow control with both ends in process: a host file service and a viewer
// file client joined by one ordered queue per direction, the receiving end's disk a stand-in
// the test holds, slows and lets go, and time on a manual clock. A transfer goes at its disk's
// pace and waits through a pause, the sender never has more than the window unacknowledged and
// the receiver never holds more, a disk that stops for a minute ends the transfer on both ends,
// and a peer that does not announce flow control is paced as before.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "file_channel_fixture.h"
#include "filetransfer/file_channel_protocol.h"
#include "filetransfer/host_file_channel.h"
#include "filetransfer/viewer_file_client.h"
#include "platform/dispatch.h"
#include "signaling/test_datachannel_support.h"
#include "support/temp_dir.h"

using nlohmann::json;
using quorvin::filetransfer::HostFileService;
using quorvin::filetransfer::kFlowWindowBytes;
using quorvin::filetransfer::ViewerFileClient;
using quorvin::test::Recorder;
using quorvin::test::waitUntil;

namespace {

constexpr size_t kChunk = 16384;
// Beyond what either end would queue for its disk without flow control (16 MiB).
constexpr size_t kFileBytes = size_t{24} << 20;

// The receiving end's disk: every write waits while the disk is held, and each one moves the
// manual clock on by the time a disk of `bytesPerSecond` takes for it.
struct SlowDisk {
    explicit SlowDisk(quorvin::platform::ManualClock& c) : clock(c) {}
    quorvin::platform::ManualClock& clock;
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    uint64_t bytesPerSecond = 0;  // 0: no time passes
    std::atomic<uint64_t> written{0};

    ssize_t write(int fd, const std::byte* data, size_t length, off_t offset) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [this] { return !held; });
        }
        if (bytesPerSecond != 0) clock.advanceNs(static_cast<int64_t>(length * 1'000'000'000ull / bytesPerSecond));
        const ssize_t n = ::pwrite(fd, data, length, offset);
        if (n > 0) written += static_cast<uint64_t>(n);
        return n;
    }
    void hold(bool on) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = on;
        }
        cv.notify_all();
    }
};

enum class Direction { Download, Upload };

// One host and one viewer. What the sender sent, what the receiver was handed, and the
// receiver's latest word of progress as the sender got it are counted where they cross.
class FlowPair {
public:
    FlowPair(bool viewerAnnounces = true) : announce_(viewerAnnounces) {
        ViewerFileClient::Hooks vh;
        vh.send = [this](const json& m) {
            json out = m;
            if (!announce_) out.erase(quorvin::filetransfer::kFlowControlKey);
            toHost_.async([this, out] {
                noteProgress(out);
                service.onJson("s", out);
            });
            return true;
        };
        vh.sendData = [this](const std::byte* d, size_t n) {
            sentData(n);
            std::vector<std::byte> bytes(d, d + n);
            toHost_.async([this, bytes] {
                service.onBinary("s", bytes.data(), bytes.size());
                handed(bytes.size());
            });
            return true;
        };
        vh.bufferedAmount = []() -> std::optional<size_t> { return 0; };
        vh.sessionUp = [] { return true; };
        vh.writeFile = [this](int fd, const std::byte* d, size_t n, off_t o) { return viewerDisk.write(fd, d, n, o); };
        vh.clock = &clock;
        client = std::make_unique<ViewerFileClient>(vh);
        client->onFileChannelOpen();
        ViewerFileClient::Slots s;
        s.onFileTransferError = [this](const std::string& id, const std::string& e) { events.add("error:" + id + ":" + e); };
        s.onDownloadComplete = [this](const std::string& id, const std::string&, const std::string&) {
            events.add("complete:" + id);
        };
        s.onUploadComplete = [this](const std::string& id) { events.add("stored:" + id); };
        client->setSlots(s);
    }
    ~FlowPair() {
        viewerDisk.hold(false);
        hostDisk.hold(false);
        service.stop();
        client->dropDownloads();
    }

    // Bytes that left the sender and are not yet reported written, at its worst.
    uint64_t peakUnacknowledged() const { return peakUnacked_.load(); }
    // Bytes the receiver was handed and its disk had not yet taken, at their most.
    uint64_t peakHeld() const { return peakHeld_.load(); }
    uint64_t sent() const { return sent_.load(); }
    uint64_t ackDelivered() const { return ackDelivered_.load(); }

    quorvin::test::TempDir hostDir;
    quorvin::test::TempDir viewerDir;
    quorvin::platform::ManualClock clock;
    SlowDisk hostDisk{clock};
    SlowDisk viewerDisk{clock};
    Recorder events;
    std::mutex hostSentMutex;
    std::vector<json> hostSent;
    HostFileService service{hostHooks()};
    std::unique_ptr<ViewerFileClient> client;

    SlowDisk& receivingDisk(Direction d) { return d == Direction::Download ? viewerDisk : hostDisk; }
    bool hostSaw(const std::string& type, const std::string& key = {}) {
        std::lock_guard<std::mutex> lock(hostSentMutex);
        for (const auto& m : hostSent)
            if (m.value("type", "") == type && (key.empty() || m.contains(key))) return true;
        return false;
    }

private:
    HostFileService::Hooks hostHooks() {
        HostFileService::Hooks h;
        h.permission = [](const std::string&) -> std::optional<bool> { return true; };
        h.send = [this](const std::string&, const json& m) {
            {
                std::lock_guard<std::mutex> lock(hostSentMutex);
                hostSent.push_back(m);
            }
            toViewer_.async([this, m] {
                noteProgress(m);
                client->onFileChannelJson(m);
            });
            return true;
        };
        h.sendPair = [this](const std::string&, const json& header, const std::byte* d, size_t n) {
            sentData(n);
            std::vector<std::byte> bytes(d, d + n);
            toViewer_.async([this, header, bytes] {
                client->onFileChannelJson(header);
                client->onFileChannelBinary(bytes.data(), bytes.size());
                handed(bytes.size());
            });
            return true;
        };
        h.bufferedAmount = [](const std::string&) -> std::optional<size_t> { return 0; };
        h.homeFolder = [this] { return hostDir.path(); };
        h.writeFile = [this](int fd, const std::byte* d, size_t n, off_t o) { return hostDisk.write(fd, d, n, o); };
        h.clock = &clock;
        return h;
    }
    // A receiver's word of its disk, as it reaches the sender.
    void noteProgress(const json& m) {
        if (m.value("type", "") == "file-written") ackDelivered_ = m.value("bytes", uint64_t{0});
    }
    void sentData(size_t n) {
        const uint64_t now = sent_ += n;
        // The sender knows no more of the receiver's progress than has reached it.
        const uint64_t acked = ackDelivered_.load();
        const uint64_t unacked = now > acked ? now - acked : 0;
        uint64_t peak = peakUnacked_.load();
        while (unacked > peak && !peakUnacked_.compare_exchange_weak(peak, unacked)) {
        }
    }
    void handed(size_t n) {
        const uint64_t now = handed_ += n;
        const uint64_t disk = std::max(viewerDisk.written.load(), hostDisk.written.load());
        const uint64_t held = now > disk ? now - disk : 0;
        uint64_t peak = peakHeld_.load();
        while (held > peak && !peakHeld_.compare_exchange_weak(peak, held)) {
        }
    }

    const bool announce_;
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> handed_{0};
    std::atomic<uint64_t> ackDelivered_{0};
    std::atomic<uint64_t> peakUnacked_{0};
    std::atomic<uint64_t> peakHeld_{0};

    // Last: they go first, running what is still queued while the rest is alive.
    quorvin::platform::SerialQueue toHost_{"test-flow-to-host"};
    quorvin::platform::SerialQueue toViewer_{"test-flow-to-viewer"};
};

std::string start(FlowPair& p, Direction d, const std::string& bytes) {
    if (d == Direction::Download) {
        quorvin::test::writeBytes(p.hostDir.path() + "/big.bin", bytes);
        p.client->downloadFile(p.hostDir.path() + "/big.bin", "t", p.viewerDir.path() + "/big.bin");
    } else {
        quorvin::test::writeBytes(p.viewerDir.path() + "/big.bin", bytes);
        EXPECT_TRUE(p.client->sendFile(p.viewerDir.path() + "/big.bin", p.hostDir.path(), "t"));
    }
    return (d == Direction::Download ? p.viewerDir.path() : p.hostDir.path()) + "/big.bin";
}

bool has(const Recorder& r, const std::string& event) { return r.count(event) != 0; }
bool hasPrefix(const Recorder& r, const std::string& prefix) {
    for (const auto& e : r.events())
        if (e.rfind(prefix, 0) == 0) return true;
    return false;
}
std::string dump(const Recorder& r) {
    std::string out;
    for (const auto& e : r.events()) out += e + "\n";
    return out;
}

bool finished(FlowPair& p, Direction d) {
    return has(p.events, d == Direction::Download ? "complete:t" : "stored:t");
}

// The sender has filled its window against a disk that takes nothing.
bool windowFull(FlowPair& p) { return p.sent() + kChunk > p.ackDelivered() + kFlowWindowBytes; }

class FlowControl : public ::testing::TestWithParam<Direction> {};

TEST_P(FlowControl, ASlowDiskThatPausesForTwentySecondsSlowsTheTransferAndNeverFailsIt) {
    const Direction d = GetParam();
    FlowPair p;
    SlowDisk& disk = p.receivingDisk(d);
    disk.bytesPerSecond = 1'000'000;
    disk.hold(true);
    const std::string bytes = quorvin::test::pattern(kFileBytes, 3);
    const std::string target = start(p, d, bytes);
    // A held disk: the sender stops at its window and waits; twenty seconds pass.
    ASSERT_TRUE(waitUntil([&] { return windowFull(p); }, std::chrono::seconds(120)));
    for (int second = 0; second < 20; ++second) p.clock.advanceMs(1000);
    EXPECT_LE(p.sent(), p.ackDelivered() + kFlowWindowBytes);
    disk.hold(false);
    ASSERT_TRUE(waitUntil([&] { return finished(p, d) || hasPrefix(p.events, "error:"); },
                          std::chrono::seconds(180)))
        << "sent " << p.sent() << ", acknowledged " << p.ackDelivered() << ", on the disk " << disk.written.load()
        << " of " << kFileBytes << "\n"
        << dump(p.events);
    EXPECT_TRUE(finished(p, d)) << dump(p.events);
    EXPECT_FALSE(hasPrefix(p.events, "error:")) << dump(p.events);
    EXPECT_EQ(quorvin::test::readBytes(target), bytes);
    // At 1 MB/s the disk took the file in its own time, all of it on the manual clock.
    EXPECT_GE(p.clock.steadyMs(), 1'000'000 + 20'000 + static_cast<int64_t>(kFileBytes / 1000));
    // The sender never ran more than the window ahead of the disk, nor did the receiver hold more.
    EXPECT_LE(p.peakUnacknowledged(), kFlowWindowBytes);
    EXPECT_LE(p.peakHeld(), kFlowWindowBytes);
}

TEST_P(FlowControl, ADiskThatTakesNothingForAMinuteEndsTheTransferOnBothEnds) {
    const Direction d = GetParam();
    FlowPair p;
    SlowDisk& disk = p.receivingDisk(d);
    disk.hold(true);
    const std::string target = start(p, d, quorvin::test::pattern(kFileBytes, 4));
    ASSERT_TRUE(waitUntil([&] { return windowFull(p); }, std::chrono::seconds(120)));
    const std::string expected = d == Direction::Download ? "error:t:Disk not responding" : "error:t:remote_disk_stalled";
    // Time runs on until the sender gives up (it started timing when its window filled).
    ASSERT_TRUE(waitUntil([&] {
        p.clock.advanceMs(1000);
        return hasPrefix(p.events, "error:");
    }, std::chrono::seconds(120)));
    EXPECT_TRUE(has(p.events, expected)) << dump(p.events);
    EXPECT_GE(p.clock.steadyMs(), 1'000'000 + 60'000);
    disk.hold(false);
    // The other end has let the transfer go: no record, no temporary file, nothing stored.
    ASSERT_TRUE(waitUntil([&] {
        return p.service.uploadCount() == 0 && p.service.downloadCount() == 0 && !p.client->isFileTransferActive();
    }));
    const std::string folder = d == Direction::Download ? p.viewerDir.path() : p.hostDir.path();
    EXPECT_TRUE(waitUntil([&] { return quorvin::test::namesIn(folder).empty(); }))
        << "left behind: " << quorvin::test::namesIn(folder).size() << " files, " << target;
}

INSTANTIATE_TEST_SUITE_P(BothDirections, FlowControl, ::testing::Values(Direction::Download, Direction::Upload),
                         [](const auto& info) { return info.param == Direction::Download ? "Download" : "Upload"; });

// A peer that does not announce flow control (here the viewer's announcements are taken out
// on the way) is paced by the channel alone, as before: nobody reports a disk's progress, a
// fast disk takes the whole file, and a held one fails the transfer once its queue is full,
// with the cause named.
struct UnannouncedCase {
    Direction direction;
    bool diskHeld;
    const char* outcome;
};

class UnannouncedFlow : public ::testing::TestWithParam<UnannouncedCase> {};

TEST_P(UnannouncedFlow, IsPacedAsBeforeAndSaysWhyItFails) {
    const UnannouncedCase c = GetParam();
    FlowPair p(false);
    p.receivingDisk(c.direction).hold(c.diskHeld);
    const std::string bytes = quorvin::test::pattern(kFileBytes, 5);
    const std::string target = start(p, c.direction, bytes);
    ASSERT_TRUE(waitUntil([&] { return hasPrefix(p.events, "error:") || has(p.events, "complete:t") ||
                                       (has(p.events, "stored:t") && p.service.uploadCount() == 0); },
                          std::chrono::seconds(120)));
    EXPECT_TRUE(has(p.events, c.outcome)) << dump(p.events);
    p.receivingDisk(c.direction).hold(false);
    EXPECT_FALSE(p.hostSaw("file-written"));
    EXPECT_FALSE(p.hostSaw("file-offer", quorvin::filetransfer::kFlowControlKey));
    EXPECT_FALSE(p.hostSaw("file-accept", quorvin::filetransfer::kFlowControlKey));
    EXPECT_EQ(p.ackDelivered(), 0u);
    if (!c.diskHeld) {
        ASSERT_TRUE(waitUntil([&] { return quorvin::test::readBytes(target) == bytes; }));
    } else {
        // Nothing waited for the disk: the sender ran beyond any window.
        EXPECT_GT(p.peakUnacknowledged(), kFlowWindowBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnannouncedFlow,
    ::testing::Values(UnannouncedCase{Direction::Download, false, "complete:t"},
                      UnannouncedCase{Direction::Upload, false, "stored:t"},
                      UnannouncedCase{Direction::Download, true, "error:t:disk_too_slow"},
                      UnannouncedCase{Direction::Upload, true, "error:t:Disk too slow"}),
    [](const auto& info) {
        return std::string(info.param.direction == Direction::Download ? "Download" : "Upload") +
               (info.param.diskHeld ? "ToAHeldDisk" : "ToAFastDisk");
    });

}  // namespace
