// The file channel against what a big disk, a full disk or a hostile viewer brings: names that
// are not UTF-8, folders of thousands of entries, special files, a flood of upload offers, and
// writes that fail in the middle of a transfer, over a real loopback peer connection.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "file_channel_fixture.h"
#include "filetransfer/file_channel_protocol.h"
#include "support/numbered.h"

using nlohmann::json;
using quorvin::filetransfer::ViewerFileClient;
using quorvin::test::FileChannelFixture;
using quorvin::test::namesIn;
using quorvin::test::pattern;
using quorvin::test::rawAnswer;
using quorvin::test::readBytes;
using quorvin::test::ViewerEnd;
using quorvin::test::waitUntil;
using quorvin::test::writeBytes;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new quorvin::test::LoopbackIceEnvironment);

class FileChannelBounds : public FileChannelFixture {
protected:
    // Every listing the client hands over, whole: request id to its entries' names.
    std::mutex listingsMutex;
    std::map<std::string, std::vector<std::string>> listings;

    void recordListings(ViewerEnd& end) {
        end.client->updateSlots([this, rec = &end.events](ViewerFileClient::Slots& s) {
            s.onDirectoryListing = [this, rec](const std::string& id, const std::string&,
                                               const std::vector<ViewerFileClient::DirEntry>& entries,
                                               const std::string& error) {
                std::vector<std::string> names;
                for (const auto& e : entries) names.push_back(e.name);
                {
                    std::lock_guard<std::mutex> lock(listingsMutex);
                    listings[id] = std::move(names);
                }
                rec->add("listing:" + id + ":" + error);
            };
        });
    }
    std::vector<std::string> listing(const std::string& id) {
        std::lock_guard<std::mutex> lock(listingsMutex);
        auto names = listings[id];
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Descriptors the process holds now.
size_t openDescriptors() { return namesIn("/proc/self/fd").size(); }

}  // namespace

TEST_F(FileChannelBounds, ANameThatIsNotUtf8IsListedReplacedAndItsDownloadRefused) {
    auto end = connect();
    recordListings(*end);
    mkdir((dir / "odd").c_str(), 0755);
    writeBytes(dir / "odd/ok.txt", "ok");
    writeBytes(dir / "odd/\xff\xfe-name.bin", "odd");
    end->client->requestDirectory(dir / "odd", "odd");
    ASSERT_TRUE(end->events.waitForEvent("listing:odd:"));
    EXPECT_EQ(listing("odd"), (std::vector<std::string>{"ok.txt", "\xef\xbf\xbd\xef\xbf\xbd-name.bin"}));
    // The replaced name names no file: its download is answered, never left silent.
    end->client->downloadFile(dir / "odd/\xef\xbf\xbd\xef\xbf\xbd-name.bin", "odd-dl", dir / "got.bin");
    ASSERT_TRUE(end->events.waitForEvent("error:odd-dl:File not found"));
    // A text the channel cannot carry is a failed send, not an exception in the sender.
    EXPECT_NO_THROW(end->host->sendFileMessage(json{{"type", "x"}, {"name", "\xff"}}));
    end->client->requestDirectory(dir / "odd", "again");
    EXPECT_TRUE(end->events.waitForEvent("listing:again:"));
}

TEST_F(FileChannelBounds, AFolderOfThousandsOfEntriesArrivesWholeInPages) {
    auto end = connect();
    recordListings(*end);
    mkdir((dir / "many").c_str(), 0755);
    std::vector<std::string> expected;
    for (int i = 0; i < 5000; ++i) {
        // Long names, so the listing is several times the channel's message limit.
        std::string name = "entry-" + std::to_string(i) + "-" + std::string(60, 'n');
        writeBytes(dir / ("many/" + name), "");
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    end->client->requestDirectory(dir / "many", "many");
    ASSERT_TRUE(end->events.waitForEvent("listing:many:"));
    EXPECT_EQ(listing("many"), expected);
    EXPECT_GT(end->rawOfType("dir-response").size(), 5u);
    EXPECT_EQ(end->events.count("listing:many:"), 1u);
}

TEST_F(FileChannelBounds, AFifoOrDeviceIsRefusedAndTheHostStillStops) {
    auto end = connect();
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    end->client->downloadFile(dir / "pipe", "fifo", dir / "a");
    end->client->downloadFile("/dev/zero", "dev", dir / "b");
    ASSERT_TRUE(end->events.waitForEvent("error:fifo:Not a regular file"));
    ASSERT_TRUE(end->events.waitForEvent("error:dev:Not a regular file"));
    service.stop();
    EXPECT_EQ(service.downloadCount(), 0u);
}

TEST_F(FileChannelBounds, AFloodOfUploadOffersHoldsFewDescriptorsAndEveryOfferIsAnswered) {
    auto end = connect();
    end->clientListens = false;
    mkdir((dir / "in").c_str(), 0755);
    const size_t before = openDescriptors();
    constexpr int kOffers = 1200;
    for (int i = 0; i < kOffers; ++i)
        end->viewer->sendFileMessage(json{{"type", "file-offer"}, {"transferId", quorvin::test::numbered("u", i)},
                                          {"name", quorvin::test::numbered("f", i)}, {"size", 1}, {"totalChunks", 1},
                                          {"savePath", dir / "in"}});
    // Each accepted upload is sent and completed; the ones in line are accepted as they go.
    std::set<std::string> completed;
    size_t peakOpen = 0;
    size_t peakDescriptors = 0;
    auto answered = [&] {
        peakOpen = std::max(peakOpen, service.openUploadCount());
        peakDescriptors = std::max(peakDescriptors, openDescriptors());
        for (const auto& accept : end->rawOfType("file-accept")) {
            const std::string id = accept["transferId"];
            if (!completed.insert(id).second) continue;
            end->viewer->sendFileMessage(
                json{{"type", "file-chunk-header"}, {"transferId", id}, {"chunkIndex", 0}, {"totalChunks", 1}});
            const std::byte one{'x'};
            end->viewer->sendFileData(&one, 1);
            end->viewer->sendFileMessage(json{{"type", "file-complete"}, {"transferId", id}});
        }
        return completed.size() + end->rawOfType("file-error").size() == kOffers;
    };
    ASSERT_TRUE(waitUntil(answered, std::chrono::seconds(60)));
    ASSERT_TRUE(waitUntil([&] { return service.uploadCount() == 0; }));
    for (const auto& error : end->rawOfType("file-error")) EXPECT_EQ(error["error"], "Too many transfers");
    EXPECT_EQ(namesIn(dir / "in").size(), completed.size());
    EXPECT_LE(peakOpen, 4u);
    // Two per open upload, and some slack for the channel's own.
    EXPECT_LE(peakDescriptors, before + 2 * 4 + 16);
}

TEST_F(FileChannelBounds, TheFirstFailedWriteOfAnUploadEndsItOnBothEnds) {
    auto end = connect();
    mkdir((dir / "in").c_str(), 0755);
    writeBytes(dir / "src.bin", pattern(8u << 20));
    hostWritesLeft = 3;
    ASSERT_TRUE(end->client->sendFile(dir / "src.bin", dir / "in", "full"));
    ASSERT_TRUE(end->events.waitForEvent("error:full:Cannot write file"));
    ASSERT_TRUE(waitUntil([&] { return !end->client->isFileTransferActive() && service.uploadCount() == 0; }));
    EXPECT_EQ(end->rawOfType("file-error").size(), 1u);
    EXPECT_TRUE(namesIn(dir / "in").empty());
}

TEST_F(FileChannelBounds, TheFirstFailedWriteOfADownloadEndsItOnBothEnds) {
    auto end = connect();
    mkdir((dir / "local").c_str(), 0755);
    writeBytes(dir / "big.bin", pattern(64u << 20));
    end->viewerWritesLeft = 2;
    end->client->downloadFile(dir / "big.bin", "dl", dir / "local/big.bin");
    ASSERT_TRUE(end->events.waitForEvent("error:dl:cannot_write_local"));
    // The notice leaves as the write fails; the client's writer then ends the transfer and
    // takes its part file away on its own thread.
    ASSERT_TRUE(waitUntil([&] {
        return service.downloadCount() == 0 && !end->client->isFileTransferActive() && namesIn(dir / "local").empty();
    }));
    EXPECT_TRUE(rawAnswer(*end, "file-complete", "transferId", "dl").is_null());
}

TEST_F(FileChannelBounds, AnUploadThatTimesOutInItsConflictLeavesNothingOnTheHost) {
    auto end = connect();
    writeBytes(dir / "keep.bin", "mine");
    mkdir((dir / "local").c_str(), 0755);
    writeBytes(dir / "local/keep.bin", pattern(40000));
    // The window's dialog stays open: nobody answers the conflict in time. (Whether the host's
    // conflict report comes before the time-out or after it, nothing may be left.)
    end->client->setAcceptWait({std::chrono::milliseconds(50), 40});
    ASSERT_TRUE(end->client->sendFile(dir / "local/keep.bin", dir.path(), "late"));
    ASSERT_TRUE(end->events.waitForEvent("error:late:timed_out"));
    ASSERT_TRUE(waitUntil([&] { return service.uploadCount() == 0; }));
    // The answer given after the card failed copies nothing and is not even sent.
    end->client->resolveFileConflict("late", "replace");
    quorvin::test::drain(*end, "late");
    EXPECT_TRUE(rawAnswer(*end, "file-accept", "transferId", "late").is_null());
    // A viewer that answers all the same gets its answer, and the host opens nothing for it.
    end->viewer->sendFileMessage(json{{"type", "file-conflict-resolve"}, {"transferId", "late"}, {"action", "replace"}});
    ASSERT_TRUE(waitUntil([&] { return !rawAnswer(*end, "file-accept", "transferId", "late").is_null(); }));
    EXPECT_EQ(service.uploadCount(), 0u);
    EXPECT_EQ(readBytes(dir / "keep.bin"), "mine");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"keep.bin", "local"}));
}
