// The viewer's file work ends with the session's verdict: a download cut off by the end of the
// session leaves no temporary file and no open file behind, already before the window has shown
// (let alone the user answered) the end-of-connection dialog.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "viewer_test_support.h"

using quorvin::test::kNowhereUrl;
using quorvin::test::TempDir;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using quorvin::test::waitUntil;
using Peer = ViewerControllerTestPeer;

namespace {

size_t openDescriptorsUnder(const std::string& folder) {
    size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.string().rfind(folder, 0) == 0) ++n;
    }
    return n;
}

// Opens the file channel and starts a download of the host's three-chunk "big.bin" into
// `downloads`, its first chunk (`chunk`, 16 KiB) delivered.
void startThreeChunkDownload(quorvin::filetransfer::ViewerFileClient& files, const std::filesystem::path& downloads,
                             const std::string& chunk) {
    files.onFileChannelOpen();
    files.downloadFile("/host/big.bin", "dl", downloads / "big.bin");
    files.onFileChannelJson(nlohmann::json{{"type", "file-offer"}, {"transferId", "dl"}, {"name", "big.bin"},
                                           {"size", 3 * 16384}, {"totalChunks", 3}});
    files.onFileChannelJson(
        nlohmann::json{{"type", "file-chunk-header"}, {"transferId", "dl"}, {"chunkIndex", 0}, {"totalChunks", 3}});
    files.onFileChannelBinary(reinterpret_cast<const std::byte*>(chunk.data()), chunk.size());
}

}  // namespace

TEST(ViewerFileVerdict, ADownloadCutOffByTheVerdictLeavesNothingBeforeAnyDialog) {
    struct Case {
        const char* name;
        std::function<void(ViewerController&)> verdict;  // on a thread of its own, as the engine's
    };
    const Case cases[] = {
        {"peer connection failed", [](ViewerController& v) { Peer::peerState(v, "failed"); }},
        {"channel closed", [](ViewerController& v) { Peer::notifyDisconnectedAsync(v, "datachannel-close"); }},
    };
    ViewerFolders folders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir downloads;
        ViewerHarness h;
        auto& v = *h.viewer;
        h.connect(kNowhereUrl, "123456789");
        Peer::setChannels(v, std::make_shared<DataChannelManager>(false));
        auto& files = v.fileTransfer();
        const std::string chunk(16384, 'b');
        startThreeChunkDownload(files, downloads.path(), chunk);
        // Its temporary file is there, open and locked.
        ASSERT_TRUE(waitUntil([&] { return !std::filesystem::is_empty(downloads.path()); }));
        ASSERT_TRUE(waitUntil([&] { return openDescriptorsUnder(downloads.path()) > 0; }));

        std::thread([&] { c.verdict(v); }).join();
        // The main queue is not run: the end-of-connection dialog has not even been shown.
        EXPECT_TRUE(waitUntil([&] { return std::filesystem::is_empty(downloads.path()); }));
        EXPECT_TRUE(waitUntil([&] { return openDescriptorsUnder(downloads.path()) == 0; }));
        EXPECT_TRUE(waitUntil([&] { return !files.isFileTransferActive(); }));
        EXPECT_EQ(h.rec.count("ended"), 0u);
        // The rest of the download, arriving late, writes nothing.
        files.onFileChannelJson(
            nlohmann::json{{"type", "file-chunk-header"}, {"transferId", "dl"}, {"chunkIndex", 1}, {"totalChunks", 3}});
        files.onFileChannelBinary(reinterpret_cast<const std::byte*>(chunk.data()), chunk.size());
        files.onFileChannelJson(nlohmann::json{{"type", "file-complete"}, {"transferId", "dl"}});
        EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
        ASSERT_TRUE(h.waitEvent("ended"));
    }
}

// The window closes while the viewer's disk holds a download's write: the viewer leaves at once
// (its peer connection closes while the write is still held), and the download's temporary file
// goes when the held call returns.
TEST(ViewerFileVerdict, AViewerClosedWhileItsDiskIsStuckLeavesAtOnceAndItsPartFileGoesAfter) {
    struct HeldDisk {
        std::mutex mutex;
        std::condition_variable cv;
        bool held = true;
        int waiting = 0;
    } disk;
    ViewerFolders folders;
    TempDir downloads;
    ViewerHarness h;
    auto& v = *h.viewer;
    Peer::useFileDisk(v, [&disk](int fd, const std::byte* data, size_t length, off_t offset) -> ssize_t {
        std::unique_lock<std::mutex> lock(disk.mutex);
        ++disk.waiting;
        disk.cv.notify_all();
        disk.cv.wait(lock, [&] { return !disk.held; });
        --disk.waiting;
        return ::pwrite(fd, data, length, offset);
    });
    h.connect(kNowhereUrl, "123456789");
    Peer::setChannels(v, std::make_shared<DataChannelManager>(false));
    auto& files = v.fileTransfer();
    const std::string chunk(16384, 'b');
    startThreeChunkDownload(files, downloads.path(), chunk);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(disk.mutex);
        return disk.waiting > 0;
    }));

    std::atomic<bool> left{false};
    std::thread closing([&] {
        v.disconnect();
        left = true;
    });
    const bool leftWhileHeld = waitUntil([&] { return left.load(); });
    const auto trace = Peer::teardownTrace(v);
    {
        std::lock_guard<std::mutex> lock(disk.mutex);
        disk.held = false;
    }
    disk.cv.notify_all();
    closing.join();
    EXPECT_TRUE(leftWhileHeld) << "the viewer's leaving waited for its disk";
    EXPECT_NE(std::find(trace.begin(), trace.end(), "peer-connection"), trace.end())
        << "the peer connection did not close while the disk held the write";
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::is_empty(downloads.path()); }))
        << "the temporary file stayed after the held call returned";
}
