// The file channel end to end: the host's file service and the viewer's client over a real
// loopback peer connection, against a temporary folder standing in for the host user's home.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "file_channel_fixture.h"
#include "filetransfer/file_channel_protocol.h"
#include "support/numbered.h"

using nlohmann::json;
using quorvin::test::FileChannelFixture;
using quorvin::filetransfer::ViewerFileClient;
using quorvin::test::ViewerEnd;
using quorvin::test::waitUntil;
using quorvin::test::pattern;
using quorvin::test::writeBytes;
using quorvin::test::readBytes;
using quorvin::test::namesIn;
using quorvin::test::rawAnswer;
using quorvin::test::drain;

namespace {

// Viewer requests travel over a loopback session to the host's file service, sent by the client
// or, with clientListens off, as raw messages that a well-behaved client would not send. Answers
// arrive on other threads, so a test first waits for a recorded event or polls a condition, and
// then reads the raw messages, the folder and the service's counts. Where no answer is expected,
// drain marks the point by which one would have come. One temporary folder is both the host's home
// and the viewer's disk, so local source files appear in it too. GoogleTest takes ownership of the
// environment registered here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new quorvin::test::LoopbackIceEnvironment);

class FileChannelSession : public FileChannelFixture {};

}  // namespace

TEST_F(FileChannelSession, ListingsShowTheHomeFolderHideDotFilesAndDescribeLinksAsThemselves) {
    mkdir((dir / "docs").c_str(), 0755);
    writeBytes(dir / "a.txt", "hello");
    writeBytes(dir / ".secret", "x");
    // The link points at a folder, yet isDir is expected to be false: the entry describes the
    // link, not its target.
    symlink((dir / "docs").c_str(), (dir / "link").c_str());
    auto end = connect();

    // An empty path asks for the home folder, and the answer names the real path. A path to a
    // plain file fails with the same text as a missing one.
    end->client->requestDirectory("", "home");
    end->client->requestDirectory(dir / "a.txt", "file");
    end->client->requestDirectory(dir / "missing", "missing");
    ASSERT_TRUE(end->events.waitForEvent("listing:home:"));
    ASSERT_TRUE(end->events.waitForEvent("listing:file:Directory not found"));
    ASSERT_TRUE(end->events.waitForEvent("listing:missing:Directory not found"));

    const json home = rawAnswer(*end, "dir-response", "requestId", "home");
    EXPECT_EQ(home["path"], dir.path());
    // Collecting into a map makes the order of the listing irrelevant, and comparing the whole map
    // also proves that .secret was left out.
    std::map<std::string, bool> isDir;
    for (const auto& e : home["entries"]) isDir[e["name"]] = e["isDir"];
    EXPECT_EQ(isDir, (std::map<std::string, bool>{{"a.txt", false}, {"docs", true}, {"link", false}}));
    for (const auto& e : home["entries"]) {
        if (e["name"] == "a.txt") {
            EXPECT_EQ(e["size"], 5);
        }
    }
    // A failed listing still carries an entries array, only an empty one.
    EXPECT_TRUE(rawAnswer(*end, "dir-response", "requestId", "file")["entries"].empty());
}

TEST_F(FileChannelSession, DownloadsOfEveryChunkShapeArriveWholeUnderTheirTargetOnly) {
    auto end = connect();
    // The mask can only be read by setting it, so it is put back at once. It belongs to the whole
    // process, which is why this happens before any download creates a file.
    const mode_t mask = umask(0);
    umask(mask);
    // Empty, exactly one chunk, one byte into a second, and several chunks.
    for (size_t size : {size_t{0}, size_t{16384}, size_t{16385}, size_t{200000}}) {
        SCOPED_TRACE(size);
        mkdir((dir / "remote").c_str(), 0755);
        mkdir((dir / "local").c_str(), 0755);
        // The size is also the seed, so a file left from an earlier round could not pass for this
        // one.
        const std::string bytes = pattern(size, static_cast<unsigned>(size));
        writeBytes(dir / "remote/f.bin", bytes);
        const std::string id = "dl" + std::to_string(size);
        end->client->downloadFile(dir / "remote/f.bin", id, dir / "local/got.bin");
        // The file is read without polling afterwards, so completion may be reported only once the
        // target is in place.
        ASSERT_TRUE(end->events.waitForEvent("complete:" + id));
        EXPECT_EQ(readBytes(dir / "local/got.bin"), bytes);
        // The temporary file is gone and the result has the user's usual mode, not 0600.
        EXPECT_EQ(namesIn(dir / "local"), std::vector<std::string>{"got.bin"});
        // With the common mask of 022 this expects 0644.
        EXPECT_EQ(quorvin::test::fileMode(dir / "local/got.bin"), 0666u & ~mask);
        const json offer = rawAnswer(*end, "file-offer", "transferId", id);
        // For 200000 bytes that means 13 chunks: twelve full ones hold 196608 bytes and the last
        // carries 3392.
        EXPECT_EQ(offer["totalChunks"], quorvin::filetransfer::chunkCountFor(size));
        // Clears the target so that the next round starts with an empty folder.
        unlink((dir / "local/got.bin").c_str());
        EXPECT_FALSE(end->client->isFileTransferActive());
    }
}

TEST_F(FileChannelSession, DownloadFailuresAreNamed) {
    auto end = connect();
    mkdir((dir / "folder").c_str(), 0755);
    // A folder is refused with the same words as a missing file, while a FIFO or a device gets
    // "Not a regular file".
    end->client->downloadFile(dir / "folder", "d1", dir / "x");
    end->client->downloadFile(dir / "nothing", "d2", dir / "y");
    ASSERT_TRUE(end->events.waitForEvent("error:d1:File not found"));
    ASSERT_TRUE(end->events.waitForEvent("error:d2:File not found"));
    EXPECT_FALSE(quorvin::test::fileExists(dir / "x"));
    EXPECT_FALSE(end->client->isFileTransferActive());
}

TEST_F(FileChannelSession, ACancelledDownloadStopsSendingAndLeavesNoFile) {
    auto end = connect();
    mkdir((dir / "local").c_str(), 0755);
    // 64 MiB makes 4096 chunks, enough for the transfer to be still under way when the cancel that
    // follows the first chunk reaches the host.
    writeBytes(dir / "big.bin", pattern(64u << 20));
    std::atomic<bool> cancelled{false};
    end->client->updateSlots([&](ViewerFileClient::Slots& s) {
        s.onDownloadProgress = [&](const std::string& id, int32_t received, int32_t) {
            // The exchange lets only one thread be started, even if the slot reports the first
            // chunk again.
            if (received == 1 && !cancelled.exchange(true)) {
                // The slot runs on the channel's thread: cancel from elsewhere, as the window does.
                std::thread([this, e = end.get(), id] { e->client->cancelFileTransfer(id); }).detach();
            }
        };
    });
    end->client->downloadFile(dir / "big.bin", "big", dir / "local/big.bin");
    // The count is also zero before the download has begun, so cancelled must be part of the
    // condition or the wait could end at once.
    ASSERT_TRUE(waitUntil([&] { return cancelled.load() && service.downloadCount() == 0; }));
    // Anything the host sent before it answers this has arrived, so the missing file-complete
    // below is a real absence and not a late message.
    drain(*end, "cancel");
    EXPECT_TRUE(rawAnswer(*end, "file-complete", "transferId", "big").is_null());
    EXPECT_TRUE(namesIn(dir / "local").empty());
    EXPECT_FALSE(end->client->isFileTransferActive());
}

TEST_F(FileChannelSession, UploadsHonourTheConflictAnswer) {
    struct Case {
        const char* name;
        bool existing;
        const char* action;  // null: no conflict expected
        bool replaced;
    };
    // The answer is matched with its case: "Replace" counts as a refusal, just like "skip", and
    // the old file stays.
    const Case cases[] = {
        {"fresh", false, nullptr, true},
        {"replace", true, "replace", true},
        {"skip", true, "skip", false},
        {"capital", true, "Replace", false},
    };
    auto end = connect();
    mkdir((dir / "up").c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = dir / (std::string(c.name) + ".src");
        const std::string target = dir / ("up/" + std::string(c.name) + ".src");
        const std::string bytes = pattern(40000, 7);
        writeBytes(local, bytes);
        // These three bytes are the existing size that the conflict has to report, hence the ":3"
        // in the event counted below.
        if (c.existing) writeBytes(target, "old");
        const std::string id = std::string("up-") + c.name;
        if (c.action) {
            // The action is copied into the slot, which stays installed after this block and its
            // temporary string are gone.
            end->client->updateSlots([&, action = std::string(c.action)](ViewerFileClient::Slots& s) {
                s.onFileConflict = [&, action](const ViewerFileClient::FileConflictInfo& info) {
                    end->events.add("conflict:" + info.transferId + ":" + std::to_string(info.existingSize));
                    end->client->resolveFileConflict(info.transferId, action);
                };
            });
        }
        ASSERT_TRUE(end->client->sendFile(local, dir / "up", id));
        if (c.replaced) {
            ASSERT_TRUE(end->events.waitForEvent("uploaded:" + id));
            // Polled because "uploaded" only tells that the viewer has sent its last chunk; the
            // host may still be writing the file or moving it into place.
            ASSERT_TRUE(waitUntil([&] { return readBytes(target) == bytes; }));
        } else {
            ASSERT_TRUE(end->events.waitForEvent("error:" + id + ":rejected_by_remote"));
            EXPECT_EQ(readBytes(target), "old");
        }
        if (c.action) {
            EXPECT_EQ(end->events.count("conflict:" + id + ":3"), 1u);
        }
        // Both ends must be idle before the folder is counted, or a temporary file could still be
        // there. Each case leaves one file behind, so the third expects three names.
        ASSERT_TRUE(waitUntil([&] { return !end->client->isFileTransferActive() && service.uploadCount() == 0; }));
        // Only the target is there: no temporary file is left beside it.
        EXPECT_EQ(namesIn(dir / "up").size(), static_cast<size_t>(&c - cases + 1));
    }
}

TEST_F(FileChannelSession, WithoutPermissionEachRequestGetsItsOneRefusalAndCancelStillWorks) {
    auto end = connect();
    writeBytes(dir / "exists.txt", "x");
    // An upload waiting on its conflict holds a record on the host.
    end->clientListens = false;
    // The name already exists, so the host keeps the offer open and asks; the record it holds is
    // what the later cancel has to release.
    end->viewer->sendFileMessage(json{{"type", "file-offer"}, {"transferId", "held"}, {"name", "exists.txt"},
                                      {"size", 1}, {"totalChunks", 1}, {"savePath", dir.path()}});
    ASSERT_TRUE(end->events.waitForEvent("raw:file-conflict"));
    EXPECT_EQ(service.uploadCount(), 1u);

    // Withdrawn only after the conflict has come back, otherwise the held offer itself might be
    // refused.
    end->permission = false;
    // Three requests, three forms of refusal: a listing gets an ordinary dir-response with an
    // error, an offer gets a file-error with its transfer id, and a message with only a request id
    // gets file-transfer-denied.
    end->viewer->sendFileMessage(json{{"type", "dir-request"}, {"path", "/tmp"}});
    end->viewer->sendFileMessage(json{{"type", "file-offer"}, {"transferId", "t1"}, {"name", "n"}});
    end->viewer->sendFileMessage(json{{"type", "file-complete"}, {"requestId", "r9"}});
    end->viewer->sendFileMessage(json{{"type", "file-cancel"}, {"transferId", "held"}});
    // This refusal belongs to the third message, and the channel is ordered, so the answers to the
    // first two are already in raw.
    ASSERT_TRUE(end->events.waitForEvent("raw:file-transfer-denied"));

    const auto listing = end->rawOfType("dir-response");
    ASSERT_EQ(listing.size(), 1u);
    // The whole object is compared, so an extra key would fail as well; the request had no
    // requestId, and the answer has none.
    EXPECT_EQ(listing[0], (json{{"type", "dir-response"}, {"path", "/tmp"}, {"error", "file-transfer-not-allowed"},
                               {"entries", json::array()}}));
    EXPECT_EQ(rawAnswer(*end, "file-error", "transferId", "t1"),
              (json{{"type", "file-error"}, {"transferId", "t1"}, {"error", "file-transfer-not-allowed"},
                    {"origType", "file-offer"}}));
    EXPECT_EQ(end->rawOfType("file-transfer-denied")[0],
              (json{{"type", "file-transfer-denied"}, {"origType", "file-complete"},
                    {"reason", "file-transfer-not-allowed"}, {"requestId", "r9"}}));
    // The cancel gets no answer to wait for, so its effect is seen in the count.
    ASSERT_TRUE(waitUntil([&] { return service.uploadCount() == 0; }));
}

TEST_F(FileChannelSession, HostileOffersAreRefusedAndCreateNothing) {
    auto end = connect();
    end->clientListens = false;
    mkdir((dir / "in").c_str(), 0755);
    struct Case {
        // Held as JSON values so that a row can carry negative numbers and ones too large for a
        // signed 64-bit integer.
        json name;
        json size;
        json chunks;
        const char* error;
    };
    // The name with a zero byte is given its length, or the string would end at "a". A size of
    // 2^63 comes with 2^49 chunks, which is the right count at 16384 bytes each, so the size alone
    // is at fault. 20000 bytes need two chunks, so 1 and -5 both contradict the size.
    const Case cases[] = {
        {"../x", 1, 1, "Invalid file name"},
        {"/etc/x", 1, 1, "Invalid file name"},
        {"a/b", 1, 1, "Invalid file name"},
        {"a\\b", 1, 1, "Invalid file name"},
        {"", 1, 1, "Invalid file name"},
        {"..", 1, 1, "Invalid file name"},
        {".", 1, 1, "Invalid file name"},
        {std::string("a\0b", 3), 1, 1, "Invalid file name"},
        {"ok", -1, 0, "Invalid file size"},
        {"ok", uint64_t{1} << 63, int64_t{1} << 49, "Invalid file size"},
        {"ok", 20000, 1, "Invalid file size"},
        {"ok", 20000, -5, "Invalid file size"},
        {"ok", 0, 2147483647, "Invalid file size"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh id for each row keeps rawAnswer from finding the refusal of an earlier one.
        const std::string id = quorvin::test::numbered("h", n++);
        SCOPED_TRACE(id);
        end->viewer->sendFileMessage(json{{"type", "file-offer"}, {"transferId", id}, {"name", c.name},
                                          {"size", c.size}, {"totalChunks", c.chunks}, {"savePath", dir / "in"}});
        ASSERT_TRUE(waitUntil([&] { return !rawAnswer(*end, "file-error", "transferId", id).is_null(); }));
        EXPECT_EQ(rawAnswer(*end, "file-error", "transferId", id)["error"], c.error);
    }
    // A key of the wrong kind drops the message without an answer.
    end->viewer->sendFileMessage(json{{"type", "file-offer"}, {"transferId", "kind"}, {"name", 5}});
    // No answer is expected to the malformed offer, so the reply to this later listing shows that
    // the host has already passed it.
    drain(*end, "hostile");
    EXPECT_TRUE(rawAnswer(*end, "file-error", "transferId", "kind").is_null());
    EXPECT_EQ(service.uploadCount(), 0u);
    EXPECT_TRUE(namesIn(dir / "in").empty());
    // Looks one level above the save path, where "../x" would have landed.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"in"});
}

TEST_F(FileChannelSession, ATruncatedOrUnacceptedUploadIsReportedAndKeepsNothing) {
    auto end = connect();
    end->clientListens = false;
    const std::string chunk(16384, 'a');
    // The header names the transfer and the index, and the bytes after it carry neither, so the
    // two sends must stay together and in this order.
    auto sendChunk = [&](const std::string& id, int index) {
        end->viewer->sendFileMessage(
            json{{"type", "file-chunk-header"}, {"transferId", id}, {"chunkIndex", index}, {"totalChunks", 2}});
        end->viewer->sendFileData(reinterpret_cast<const std::byte*>(chunk.data()), chunk.size());
    };
    // Two chunks offered, one sent.
    end->viewer->sendFileMessage(json{{"type", "file-offer"}, {"transferId", "short"}, {"name", "short.bin"},
                                      {"size", 20000}, {"totalChunks", 2}, {"savePath", dir.path()}});
    // The chunk is held back until the host has accepted, so that the missing second chunk is the
    // only thing wrong with this upload.
    ASSERT_TRUE(waitUntil([&] { return !rawAnswer(*end, "file-accept", "transferId", "short").is_null(); }));
    sendChunk("short", 0);
    end->viewer->sendFileMessage(json{{"type", "file-complete"}, {"transferId", "short"}});
    ASSERT_TRUE(waitUntil([&] { return !rawAnswer(*end, "file-error", "transferId", "short").is_null(); }));
    // 20000 bytes are a full chunk of 16384 and a rest of 3616; the rest never comes, so
    // completion is refused.
    EXPECT_EQ(rawAnswer(*end, "file-error", "transferId", "short")["error"], "Incomplete file");

    // Chunks and completion while the conflict is unanswered overwrite nothing.
    writeBytes(dir / "keep.bin", "mine");
    end->viewer->sendFileMessage(json{{"type", "file-offer"}, {"transferId", "early"}, {"name", "keep.bin"},
                                      {"size", 16384}, {"totalChunks", 1}, {"savePath", dir.path()}});
    ASSERT_TRUE(end->events.waitForEvent("raw:file-conflict"));
    // The conflict is still open here, so neither this chunk nor the completion after it may touch
    // keep.bin; the host answers with an error instead.
    sendChunk("early", 0);
    end->viewer->sendFileMessage(json{{"type", "file-complete"}, {"transferId", "early"}});
    ASSERT_TRUE(waitUntil([&] { return !rawAnswer(*end, "file-error", "transferId", "early").is_null(); }));
    EXPECT_EQ(readBytes(dir / "keep.bin"), "mine");
    // Covers both uploads: neither short.bin nor a temporary file of either one remains.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(service.uploadCount(), 0u);
}

TEST_F(FileChannelSession, AnUploadThatCannotBeWrittenIsReportedNotLoggedAsSaved) {
    auto end = connect();
    // The source is readable and small, so the failure can only come from the host's side.
    writeBytes(dir / "src.bin", pattern(100));
    // Nobody, root included, may create files in /proc.
    ASSERT_TRUE(end->client->sendFile(dir / "src.bin", "/proc", "w1"));
    ASSERT_TRUE(end->events.waitForEvent("error:w1:Cannot write file"));
    ASSERT_TRUE(waitUntil([&] { return !end->client->isFileTransferActive(); }));
    EXPECT_EQ(service.uploadCount(), 0u);
}

TEST_F(FileChannelSession, TwoSessionsUploadingAtOnceNeverCrossChunks) {
    auto a = connect("sa");
    auto b = connect("sb");
    mkdir((dir / "in").c_str(), 0755);
    // Different seeds make the two contents differ, so a chunk written to the other session's file
    // would change its bytes. 3 MiB is 192 chunks, which gives the two transfers time to overlap.
    const std::string bytesA = pattern(3u << 20, 11);
    const std::string bytesB = pattern(3u << 20, 22);
    writeBytes(dir / "a.bin", bytesA);
    writeBytes(dir / "b.bin", bytesB);
    // The same transfer id on both sessions: only the session tells the uploads apart.
    ASSERT_TRUE(a->client->sendFile(dir / "a.bin", dir / "in", "same-id"));
    ASSERT_TRUE(b->client->sendFile(dir / "b.bin", dir / "in", "same-id"));
    // A target that does not exist yet reads as empty, so the poll can start before either upload
    // has finished.
    ASSERT_TRUE(waitUntil([&] { return readBytes(dir / "in/a.bin") == bytesA && readBytes(dir / "in/b.bin") == bytesB; }));
    EXPECT_TRUE(a->rawOfType("file-error").empty());
    EXPECT_TRUE(b->rawOfType("file-error").empty());
}

TEST_F(FileChannelSession, TheEndOfASessionForgetsItsUploadsAndTheirPartialFiles) {
    auto end = connect();
    end->clientListens = false;
    // Two chunks are offered and none is sent, so the upload stays open with its partial file on
    // disk.
    end->viewer->sendFileMessage(json{{"type", "file-offer"}, {"transferId", "gone"}, {"name", "g.bin"},
                                      {"size", 20000}, {"totalChunks", 2}, {"savePath", dir.path()}});
    // Both must be there first; otherwise the empty folder at the end would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return service.uploadCount() == 1 && !namesIn(dir.path()).empty(); }));
    // "s1" is the id that connect uses by default. The checks after it do not wait, so the record
    // and the partial file have to be gone when this call returns.
    service.sessionEnded("s1");
    EXPECT_EQ(service.uploadCount(), 0u);
    EXPECT_TRUE(namesIn(dir.path()).empty());
}
