// The viewer's file work ends with the session's verdict: a download cut off by the end of the
// session leaves no temporary file and no open file behind, already before the window has shown
// (let alone the user answered) the end-of-connection dialog.
#include <filesystem>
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
        files.onFileChannelOpen();
        files.downloadFile("/host/big.bin", "dl", downloads / "big.bin");
        files.onFileChannelJson(nlohmann::json{{"type", "file-offer"}, {"transferId", "dl"}, {"name", "big.bin"},
                                               {"size", 3 * 16384}, {"totalChunks", 3}});
        const std::string chunk(16384, 'b');
        files.onFileChannelJson(
            nlohmann::json{{"type", "file-chunk-header"}, {"transferId", "dl"}, {"chunkIndex", 0}, {"totalChunks", 3}});
        files.onFileChannelBinary(reinterpret_cast<const std::byte*>(chunk.data()), chunk.size());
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
