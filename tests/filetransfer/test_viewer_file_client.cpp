// The viewer's file-transfer client fed by a scripted host: what it accepts, what it refuses,
// and how its upload worker ends when the host answers late, never, or cancels.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log_rate_limiter.h"
#include "filetransfer/file_channel_protocol.h"
#include "filetransfer/viewer_file_client.h"
#include "support/numbered.h"
#include "support/process_log.h"
#include "signaling/test_datachannel_support.h"
#include "support/temp_dir.h"

using nlohmann::json;
using quorvin::filetransfer::ViewerFileClient;
using quorvin::test::Recorder;
using quorvin::test::waitUntil;
using PartialFileWrite = quorvin::filetransfer::PartialFile::WriteFn;

namespace {

// A client whose sends are recorded and whose host is the test.
struct ScriptedHost {
    quorvin::test::TempDir dir;
    std::mutex mutex;
    std::vector<json> sent;
    Recorder events;
    ViewerFileClient client{hooks()};

    ScriptedHost() {
        client.onFileChannelOpen();
        ViewerFileClient::Slots s;
        s.onFileTransferError = [this](const std::string& id, const std::string& e) { events.add("error:" + id + ":" + e); };
        s.onDownloadComplete = [this](const std::string& id, const std::string&, const std::string& path) {
            events.add("complete:" + id + ":" + path);
        };
        s.onDownloadProgress = [this](const std::string& id, int32_t r, int32_t t) {
            events.add("progress:" + id + ":" + std::to_string(r) + "/" + std::to_string(t));
        };
        client.setSlots(s);
    }
    ~ScriptedHost() { client.stopUpload(); }

    ViewerFileClient::Hooks hooks() {
        ViewerFileClient::Hooks h;
        h.send = [this](const json& m) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                sent.push_back(m);
            }
            events.add("sent:" + m.value("type", ""));
            return true;
        };
        h.sendData = [](const std::byte*, size_t) { return true; };
        h.bufferedAmount = []() -> std::optional<size_t> { return 0; };
        h.sessionUp = [] { return true; };
        return h;
    }
    std::vector<json> sentOfType(const std::string& type) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<json> out;
        for (const auto& m : sent)
            if (m.value("type", "") == type) out.push_back(m);
        return out;
    }
    void chunk(const std::string& id, const std::string& bytes) {
        client.onFileChannelJson(json{{"type", "file-chunk-header"}, {"transferId", id}, {"chunkIndex", 0}, {"totalChunks", 1}});
        client.onFileChannelBinary(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    }
    void offer(const std::string& id, uint64_t size, int64_t chunks) {
        client.onFileChannelJson(json{{"type", "file-offer"}, {"transferId", id}, {"name", "n.bin"}, {"size", size},
                                      {"totalChunks", chunks}});
    }
};

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A client of the test's own hooks, open, whose transfer errors `errors` records as "id:error".
void recordErrors(ViewerFileClient& client, Recorder& errors) {
    client.updateSlots([&errors](ViewerFileClient::Slots& s) {
        s.onFileTransferError = [&errors](const std::string& id, const std::string& e) { errors.add(id + ":" + e); };
    });
    client.onFileChannelOpen();
}

// The host's offer of download "d" of `chunks` full chunks, asked for into `target`.
void startDownload(ViewerFileClient& client, const std::string& target, int chunks) {
    client.downloadFile("/r/x", "d", target);
    client.onFileChannelJson(json{{"type", "file-offer"}, {"transferId", "d"}, {"name", "x"}, {"size", chunks * 16384},
                                  {"totalChunks", chunks}});
}

}  // namespace

TEST(FileTransferIds, TwelveBase36CharactersTimeFirst) {
    // 2026-12-17 in ms is 8 base-36 digits; the random tail is four more.
    EXPECT_EQ(quorvin::filetransfer::makeTransferId(0, 0), "00000");
    EXPECT_EQ(quorvin::filetransfer::makeTransferId(35, 35), "zz000");
    const std::string id = ViewerFileClient::generateFileTransferId();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_NE(id, ViewerFileClient::generateFileTransferId());
}

TEST(FileTransferNames, OnlyPlainLastComponentsAreSafe) {
    for (const char* bad : {"", ".", "..", "../x", "/etc/x", "a/b", "a\\b"})
        EXPECT_FALSE(quorvin::filetransfer::isSafeFileName(bad)) << bad;
    EXPECT_FALSE(quorvin::filetransfer::isSafeFileName(std::string("a\0b", 3)));
    for (const char* good : {"a", "...", ".hidden", "ça va.txt", "a..b"})
        EXPECT_TRUE(quorvin::filetransfer::isSafeFileName(good)) << good;
}

TEST(ViewerFileClient, OffersNobodyRequestedAreIgnoredAndUnsoundOnesRefused) {
    ScriptedHost h;
    h.offer("never-asked", 5, 1);
    h.chunk("never-asked", "hello");
    h.client.onFileChannelJson(json{{"type", "file-complete"}, {"transferId", "never-asked"}});
    EXPECT_TRUE(h.sentOfType("file-accept").empty());
    EXPECT_FALSE(h.client.isFileTransferActive());

    h.client.downloadFile("/r/x", "bad", h.dir / "x");
    h.offer("bad", 20000, 1);
    ASSERT_TRUE(h.events.waitForEvent("error:bad:invalid_offer"));
    EXPECT_EQ(h.sentOfType("file-cancel").size(), 1u);
    EXPECT_FALSE(quorvin::test::fileExists(h.dir / "x"));
    EXPECT_FALSE(h.client.isFileTransferActive());
}

TEST(ViewerFileClient, ATruncatedDownloadIsAnErrorAndLeavesNothing) {
    ScriptedHost h;
    h.client.downloadFile("/r/x", "t", h.dir / "x");
    h.offer("t", 20000, 2);
    h.chunk("t", std::string(16384, 'a'));
    h.client.onFileChannelJson(json{{"type", "file-complete"}, {"transferId", "t"}});
    ASSERT_TRUE(h.events.waitForEvent("error:t:incomplete_transfer"));
    EXPECT_EQ(h.events.count("progress:t:1/2"), 1u);
    // A chunk with no header, or beyond the offer, is dropped and reports nothing.
    h.client.downloadFile("/r/y", "u", h.dir / "y");
    h.offer("u", 1, 1);
    h.client.onFileChannelBinary(reinterpret_cast<const std::byte*>("z"), 1);
    h.chunk("u", "y");
    h.chunk("u", "y");
    EXPECT_EQ(h.events.count("progress:u:1/1"), 1u);
    h.client.onFileChannelJson(json{{"type", "file-complete"}, {"transferId", "u"}});
    ASSERT_TRUE(h.events.waitForEvent("complete:u:" + (h.dir / "y")));
    EXPECT_EQ(quorvin::test::readText(h.dir / "y"), "y");
    EXPECT_FALSE(quorvin::test::fileExists(h.dir / "x"));
}

TEST(ViewerFileClient, ADownloadNeverOverwritesAFileThatAppearedUnlessTheUserSaidReplace) {
    ScriptedHost h;
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        const std::string id = replace ? "r1" : "r0";
        writeBytes(h.dir / "t", "theirs");
        h.client.downloadFile("/r/t", id, h.dir / "t", replace);
        h.offer(id, 4, 1);
        h.chunk(id, "mine");
        h.client.onFileChannelJson(json{{"type", "file-complete"}, {"transferId", id}});
        ASSERT_TRUE(h.events.waitFor([&](const std::vector<std::string>& ev) {
            for (const auto& e : ev)
                if (e.find(":" + id) != std::string::npos && (e.rfind("error", 0) == 0 || e.rfind("complete", 0) == 0))
                    return true;
            return false;
        }));
        EXPECT_EQ(quorvin::test::readText(h.dir / "t"), replace ? "mine" : "theirs");
        if (!replace) {
            EXPECT_EQ(h.events.count("error:r0:cannot_write_local"), 1u);
        }
    }
}

TEST(ViewerFileClient, AMessageOfACancelledTransferIsDroppedWithItsChunk) {
    ScriptedHost h;
    h.client.downloadFile("/r/x", "c", h.dir / "x");
    h.offer("c", 16385, 2);
    h.chunk("c", std::string(16384, 'a'));
    h.client.cancelFileTransfer("c");
    EXPECT_EQ(h.sentOfType("file-cancel").size(), 1u);
    h.chunk("c", "b");
    h.client.onFileChannelJson(json{{"type", "file-complete"}, {"transferId", "c"}});
    EXPECT_EQ(h.events.count("progress:c:1/2"), 1u);
    EXPECT_EQ(h.events.count("progress:c:2/2"), 0u);
    EXPECT_EQ(h.events.count("complete:c:" + (h.dir / "x")), 0u);
    EXPECT_FALSE(quorvin::test::fileExists(h.dir / "x"));
    // Its writer removes the temporary file on its own thread.
    EXPECT_TRUE(waitUntil([&] { return !h.client.isFileTransferActive(); }));
    EXPECT_TRUE(std::filesystem::is_empty(h.dir.path()));
    // An empty id does nothing at all.
    h.client.cancelFileTransfer("");
    EXPECT_EQ(h.sentOfType("file-cancel").size(), 1u);
}

// The host's conflict is handed on only for the upload this viewer offered and still waits on,
// once: a flood of conflicts for ids it never offered (or the same one again, or one for an
// upload already answered) raises nothing; with no window to ask, the one real conflict is
// answered with the safe "skip", and nothing else is answered.
TEST(ViewerFileClient, AConflictIsHandedOnOnlyOnceForTheUploadItWaitsOn) {
    for (const bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "no window");
        ScriptedHost h;
        Recorder conflicts;
        if (window) {
            h.client.updateSlots([&](ViewerFileClient::Slots& s) {
                s.onFileConflict = [&](const ViewerFileClient::FileConflictInfo& c) {
                    conflicts.add(c.transferId + ":" + c.newName);
                };
            });
        } else {
            h.client.clearSlots();
        }
        auto conflict = [&](const std::string& id) {
            h.client.onFileChannelJson(
                json{{"type", "file-conflict"}, {"transferId", id}, {"existingSize", 3}, {"newName", "f"}});
        };
        for (int i = 0; i < 500; ++i) conflict(quorvin::test::numbered("k", i));
        conflict("");
        EXPECT_EQ(conflicts.size(), 0u);
        EXPECT_TRUE(h.sentOfType("file-conflict-resolve").empty());

        h.client.setAcceptWait({std::chrono::milliseconds(100), 100000});
        writeBytes(h.dir / "f", "data");
        ASSERT_TRUE(h.client.sendFile(h.dir / "f", "/remote", "u"));
        ASSERT_TRUE(h.events.waitForEvent("sent:file-offer"));
        for (int i = 0; i < 50; ++i) conflict("u");
        conflict("k0");
        if (window) {
            EXPECT_EQ(conflicts.events(), std::vector<std::string>{"u:f"});
            EXPECT_TRUE(h.sentOfType("file-conflict-resolve").empty());
        } else {
            ASSERT_EQ(h.sentOfType("file-conflict-resolve").size(), 1u);
            EXPECT_EQ(h.sentOfType("file-conflict-resolve")[0]["action"], "skip");
            EXPECT_EQ(h.sentOfType("file-conflict-resolve")[0]["transferId"], "u");
        }
        // Answered: its conflicts are over too.
        h.client.onFileChannelJson(json{{"type", "file-accept"}, {"transferId", "u"}});
        ASSERT_TRUE(h.events.waitForEvent("sent:file-complete"));
        conflict("u");
        EXPECT_EQ(conflicts.size(), window ? 1u : 0u);
        EXPECT_EQ(h.sentOfType("file-conflict-resolve").size(), window ? 0u : 1u);
    }
}

namespace {

// Offers file "f" as upload "slow" to a host that never answers, on an accept wait of a
// millisecond at a time, and returns once the upload has timed out and no transfer is active.
void uploadUnanswered(ScriptedHost& h) {
    h.client.setAcceptWait({std::chrono::milliseconds(1), 5});
    writeBytes(h.dir / "f", "data");
    ASSERT_TRUE(h.client.sendFile(h.dir / "f", "/remote", "slow"));
    ASSERT_TRUE(h.events.waitForEvent("error:slow:timed_out"));
    ASSERT_TRUE(waitUntil([&] { return !h.client.isFileTransferActive(); }));
}

}  // namespace

TEST(ViewerFileClient, AnUnansweredUploadTimesOutAndALateAnswerStartsNothing) {
    ScriptedHost h;
    ASSERT_NO_FATAL_FAILURE(uploadUnanswered(h));
    // The offer carried the file's modification time for the host's conflict report.
    struct stat st {};
    stat((h.dir / "f").c_str(), &st);
    EXPECT_EQ(h.sentOfType("file-offer")[0]["modified"], static_cast<int64_t>(st.st_mtim.tv_sec));
    h.client.onFileChannelJson(json{{"type", "file-accept"}, {"transferId", "slow"}});
    EXPECT_FALSE(h.client.isFileTransferActive());
    EXPECT_TRUE(h.sentOfType("file-complete").empty());
    // The host was told, so it forgets the offer (and anything it opened for it) at once.
    ASSERT_EQ(h.sentOfType("file-cancel").size(), 1u);
    EXPECT_EQ(h.sentOfType("file-cancel")[0]["transferId"], "slow");
    // A conflict dialog still open for it is answered after the card failed: nothing is sent.
    h.client.resolveFileConflict("slow", "replace");
    EXPECT_TRUE(h.sentOfType("file-conflict-resolve").empty());
}

TEST(ViewerFileClient, TheHostsAnswerEndsTheWaitEachWayOnce) {
    struct Case {
        const char* name;
        std::vector<json> answers;
        const char* event;  // null: the upload completes
    };
    const Case cases[] = {
        {"accept", {json{{"type", "file-accept"}}}, nullptr},
        {"reject", {json{{"type", "file-reject"}}}, "rejected_by_remote"},
        {"error", {json{{"type", "file-error"}, {"error", "file-transfer-not-allowed"}}}, "file-transfer-not-allowed"},
        {"cancel", {json{{"type", "file-cancel"}}}, "cancelled_by_remote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost h;
        // Long enough that only an answer ends the wait.
        h.client.setAcceptWait({std::chrono::milliseconds(100), 100000});
        writeBytes(h.dir / "f", std::string(40000, 'q'));
        ASSERT_TRUE(h.client.sendFile(h.dir / "f", "/remote", "u"));
        ASSERT_TRUE(h.events.waitForEvent("sent:file-offer"));
        // A second upload while one runs is ignored.
        EXPECT_FALSE(h.client.sendFile(h.dir / "f", "/remote", "v"));
        for (json a : c.answers) {
            a["transferId"] = "u";
            h.client.onFileChannelJson(a);
        }
        ASSERT_TRUE(waitUntil([&] { return !h.client.isFileTransferActive(); }));
        if (c.event) {
            EXPECT_EQ(h.events.count(std::string("error:u:") + c.event), 1u);
            EXPECT_EQ(h.events.size() - h.events.count("sent:file-offer"), 1u);
            EXPECT_TRUE(h.sentOfType("file-complete").empty());
        } else {
            EXPECT_EQ(h.sentOfType("file-chunk-header").size(), 3u);
            EXPECT_EQ(h.sentOfType("file-complete").size(), 1u);
        }
    }
}

TEST(ViewerFileClient, AnUnreadableLocalFileSendsNothing) {
    ScriptedHost h;
    ASSERT_TRUE(h.client.sendFile(h.dir / "missing", "/remote", "m"));
    ASSERT_TRUE(h.events.waitForEvent("error:m:cannot_open_local"));
    ASSERT_TRUE(waitUntil([&] { return !h.client.isFileTransferActive(); }));
    EXPECT_TRUE(h.sentOfType("file-offer").empty());
}

TEST(ViewerFileClient, AListingInPagesIsHandedOverOnceWhole) {
    ScriptedHost h;
    std::vector<std::pair<std::string, size_t>> heard;  // request id, entry count
    std::mutex heardMutex;
    h.client.updateSlots([&](ViewerFileClient::Slots& s) {
        s.onDirectoryListing = [&](const std::string& id, const std::string&,
                                   const std::vector<ViewerFileClient::DirEntry>& entries, const std::string& error) {
            std::lock_guard<std::mutex> lock(heardMutex);
            heard.emplace_back(id + ":" + error, entries.size());
        };
    });
    auto page = [&](const std::string& id, int from, int count, bool more, const std::string& error = "") {
        json entries = json::array();
        for (int i = from; i < from + count; ++i) entries.push_back(json{{"name", quorvin::test::numbered("e", i)}});
        json m{{"type", "dir-response"}, {"requestId", id}, {"path", "/p"}, {"error", error}, {"entries", entries}};
        if (more) m["more"] = true;
        h.client.onFileChannelJson(m);
    };
    // Two listings' pages interleaved, one that fails half way, and a listing of one page.
    for (const char* id : {"a", "b", "c"}) h.client.requestDirectory("/p", id);
    page("a", 0, 3, true);
    page("b", 0, 2, true);
    page("a", 3, 3, true);
    page("b", 2, 1, false, "Cannot read folder");
    page("a", 6, 1, false);
    page("c", 0, 4, false);
    std::lock_guard<std::mutex> lock(heardMutex);
    const std::vector<std::pair<std::string, size_t>> expected{{"b:Cannot read folder", 0}, {"a:", 7}, {"c:", 4}};
    EXPECT_EQ(heard, expected);
}

TEST(ViewerFileClient, TheFirstFailedWriteOfADownloadCancelsItAtOnce) {
    ScriptedHost h;
    std::atomic<int> left{1};
    // A second client on the same scripted host, with a disk that takes one chunk.
    ViewerFileClient::Hooks hooks = h.hooks();
    hooks.writeFile = [&](int fd, const std::byte* data, size_t length, off_t offset) -> ssize_t {
        if (left.fetch_sub(1) <= 0) {
            errno = ENOSPC;
            return -1;
        }
        return ::pwrite(fd, data, length, offset);
    };
    ViewerFileClient client(hooks);
    Recorder errors;
    recordErrors(client, errors);
    startDownload(client, h.dir / "x", 3);
    const std::string bytes(16384, 'b');
    for (int i = 0; i < 2; ++i) {
        client.onFileChannelJson(json{{"type", "file-chunk-header"}, {"transferId", "d"}, {"chunkIndex", i}, {"totalChunks", 3}});
        client.onFileChannelBinary(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    }
    // Told on the chunk that failed, not at the end.
    ASSERT_TRUE(errors.waitForEvent("d:cannot_write_local"));
    EXPECT_EQ(h.sentOfType("file-cancel").size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return !client.isFileTransferActive(); }));
    EXPECT_FALSE(quorvin::test::fileExists(h.dir / "x"));
    for (const auto& entry : std::filesystem::directory_iterator(h.dir.path())) ADD_FAILURE() << entry.path();
    client.onFileChannelJson(json{{"type", "file-complete"}, {"transferId", "d"}});
    EXPECT_EQ(errors.size(), 1u);
}

TEST(ViewerFileClient, AHostErrorDuringAnUploadStopsItBeforeItsNextChunk) {
    ScriptedHost h;
    // The channel stays full, so the upload waits after its first chunk.
    std::atomic<bool> full{true};
    ViewerFileClient::Hooks hooks = h.hooks();
    hooks.bufferedAmount = [&]() -> std::optional<size_t> { return full ? size_t{4} << 20 : 0; };
    ViewerFileClient client(hooks);
    Recorder errors;
    recordErrors(client, errors);
    client.setAcceptWait({std::chrono::milliseconds(100), 100000});
    writeBytes(h.dir / "f", std::string(10 * 16384, 'q'));
    ASSERT_TRUE(client.sendFile(h.dir / "f", "/remote", "u"));
    ASSERT_TRUE(h.events.waitForEvent("sent:file-offer"));
    client.onFileChannelJson(json{{"type", "file-accept"}, {"transferId", "u"}});
    ASSERT_TRUE(h.events.waitForEvent("sent:file-chunk-header"));
    client.onFileChannelJson(json{{"type", "file-error"}, {"transferId", "u"}, {"error", "Cannot write file"}});
    ASSERT_TRUE(waitUntil([&] { return !client.isFileTransferActive(); }));
    full = false;
    client.stopUpload();
    EXPECT_EQ(h.sentOfType("file-chunk-header").size(), 1u);
    EXPECT_TRUE(h.sentOfType("file-complete").empty());
    EXPECT_EQ(errors.count("u:Cannot write file"), 1u);
    EXPECT_EQ(errors.size(), 1u);
}

// A hostile host's listing pages: those of requests never made (or no longer awaited) are
// dropped unkept, a folder larger than the bound fails once with the client's own error, and
// the session's end leaves nothing collected.
TEST(ViewerFileClient, ListingPagesAreKeptOnlyForAwaitedRequestsAndWithinTheirBound) {
    ScriptedHost h;
    Recorder heard;
    h.client.updateSlots([&](ViewerFileClient::Slots& s) {
        s.onDirectoryListing = [&](const std::string& id, const std::string&,
                                   const std::vector<ViewerFileClient::DirEntry>& entries, const std::string& error) {
            heard.add(id + ":" + error + ":" + std::to_string(entries.size()));
        };
    });
    // A page of about 30 KiB of entries, as a host sends them.
    const std::string longName(200, 'n');
    json entries = json::array();
    for (int i = 0; i < 150; ++i) entries.push_back(json{{"name", longName + std::to_string(i)}, {"size", 1}});
    auto page = [&](const std::string& id, bool more) {
        h.client.onFileChannelJson(
            json{{"type", "dir-response"}, {"requestId", id}, {"path", "/p"}, {"entries", entries}, {"more", more}});
    };
    for (int i = 0; i < 400; ++i) page("never-asked-" + std::to_string(i % 8), true);
    page("never-asked-0", false);
    EXPECT_EQ(h.client.collectedListingBytes(), 0u);
    EXPECT_EQ(h.client.awaitedListings(), 0u);
    EXPECT_EQ(heard.size(), 0u);

    // An awaited listing grows to its bound, then fails once; its later pages are dropped.
    h.client.requestDirectory("/p", "big");
    size_t pages = 0;
    while (heard.size() == 0 && pages < 10000) {
        page("big", true);
        ++pages;
        EXPECT_LE(h.client.collectedListingBytes(), ViewerFileClient::kMaxListingBytes);
    }
    EXPECT_EQ(heard.events(), std::vector<std::string>{std::string("big:") + ViewerFileClient::kListingTooLarge + ":0"});
    EXPECT_GT(pages, 100u) << "a few megabytes of entries are kept";
    EXPECT_EQ(h.client.collectedListingBytes(), 0u);
    page("big", true);
    page("big", false);
    EXPECT_EQ(heard.size(), 1u);

    // Only the last few requests are awaited; an older one's answer is dropped.
    for (int i = 0; i < 10; ++i) h.client.requestDirectory("/p", std::string("r").append(std::to_string(i)));
    EXPECT_LE(h.client.awaitedListings(), 4u);
    page("r0", false);
    page("r9", false);
    EXPECT_EQ(heard.count("r0::150"), 0u);
    EXPECT_EQ(heard.count("r9::150"), 1u);

    // The session's end frees what awaited listings collected, and their pages are dropped.
    h.client.requestDirectory("/p", "cut");
    page("cut", true);
    EXPECT_GT(h.client.collectedListingBytes(), 0u);
    h.client.dropDownloads();
    EXPECT_EQ(h.client.collectedListingBytes(), 0u);
    EXPECT_EQ(h.client.awaitedListings(), 0u);
    page("cut", false);
    EXPECT_EQ(heard.count("cut::150"), 0u);
}

namespace {

// Calls of a disk hook that wait, each where the test's hook calls pass(), until the test lets
// them through.
struct DiskGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool held = true;
    int waiting = 0;
    int returned = 0;
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
        --waiting;
        ++returned;
    }
    bool waitForACall() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, quorvin::test::kEventTimeout, [&] { return waiting > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
        cv.notify_all();
    }
};

// A disk whose writes wait until the test lets them through.
struct HeldDisk : DiskGate {
    PartialFileWrite writer() {
        return [this](int fd, const std::byte* data, size_t length, off_t offset) -> ssize_t {
            pass();
            return ::pwrite(fd, data, length, offset);
        };
    }
    bool waitForAWrite() { return waitForACall(); }
};

}  // namespace

// A stalled disk holds up its own download and nothing else: the channel's thread hands the
// chunks on and goes on with the next messages (a listing, an upload's answer, another chunk)
// while the write waits; released, the download completes whole.
TEST(ViewerFileClient, AStalledDiskNeverHoldsUpTheChannelsOtherMessages) {
    ScriptedHost h;
    HeldDisk disk;
    ViewerFileClient::Hooks hooks = h.hooks();
    hooks.writeFile = disk.writer();
    ViewerFileClient client(hooks);
    Recorder events;
    client.setSlots([&] {
        ViewerFileClient::Slots s;
        s.onDirectoryListing = [&](const std::string& id, const std::string&, const std::vector<ViewerFileClient::DirEntry>&,
                                   const std::string&) { events.add("listing:" + id); };
        s.onDownloadProgress = [&](const std::string& id, int32_t r, int32_t) {
            events.add("progress:" + id + ":" + std::to_string(r));
        };
        s.onDownloadComplete = [&](const std::string& id, const std::string&, const std::string&) {
            events.add("complete:" + id);
        };
        s.onFileTransferError = [&](const std::string& id, const std::string& e) { events.add("error:" + id + ":" + e); };
        return s;
    }());
    client.onFileChannelOpen();
    client.downloadFile("/r/x", "d", h.dir / "x");
    client.requestDirectory("/p", "l");
    const std::string bytes(16384, 'x');
    // The channel's thread, as the peer connection delivers: two chunks, then a listing.
    std::thread channel([&] {
        client.onFileChannelJson(json{{"type", "file-offer"}, {"transferId", "d"}, {"name", "x"}, {"size", 2 * 16384},
                                      {"totalChunks", 2}});
        for (int i = 0; i < 2; ++i) {
            client.onFileChannelJson(
                json{{"type", "file-chunk-header"}, {"transferId", "d"}, {"chunkIndex", i}, {"totalChunks", 2}});
            client.onFileChannelBinary(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
        }
        client.onFileChannelJson(json{{"type", "dir-response"}, {"requestId", "l"}, {"path", "/p"}, {"entries", json::array()}});
        client.onFileChannelJson(json{{"type", "file-complete"}, {"transferId", "d"}});
        events.add("channel-idle");
    });
    ASSERT_TRUE(disk.waitForAWrite());
    const bool flowed = events.waitForEvent("channel-idle");
    EXPECT_TRUE(flowed) << "the channel's thread waited for the disk";
    EXPECT_EQ(events.count("listing:l"), 1u);
    EXPECT_EQ(events.count("progress:d:2"), 1u);
    EXPECT_EQ(events.count("complete:d"), 0u) << "completed before its bytes were on disk";
    EXPECT_TRUE(client.isFileTransferActive());
    disk.release();
    channel.join();
    ASSERT_TRUE(events.waitForEvent("complete:d"));
    EXPECT_EQ(quorvin::test::readText(h.dir / "x"), bytes + bytes);
    EXPECT_TRUE(waitUntil([&] { return !client.isFileTransferActive(); }));
}

// A disk that falls too far behind ends its download at the queue's bound: the host is told,
// the temporary file goes once the disk lets go, and what was queued is freed.
TEST(ViewerFileClient, ADiskTooFarBehindEndsItsDownloadAtTheQueuesBound) {
    ScriptedHost h;
    HeldDisk disk;
    ViewerFileClient::Hooks hooks = h.hooks();
    hooks.writeFile = disk.writer();
    hooks.downloadQueueBytes = 4 * 16384;
    ViewerFileClient client(hooks);
    Recorder errors;
    recordErrors(client, errors);
    startDownload(client, h.dir / "x", 100);
    const std::string bytes(16384, 'x');
    auto chunk = [&](int i) {
        client.onFileChannelJson(json{{"type", "file-chunk-header"}, {"transferId", "d"}, {"chunkIndex", i}, {"totalChunks", 100}});
        client.onFileChannelBinary(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    };
    chunk(0);
    ASSERT_TRUE(disk.waitForAWrite());
    // The chunk being written counts until it is on disk: three more fit, the fifth does not.
    for (int i = 1; i <= 3; ++i) chunk(i);
    EXPECT_EQ(errors.size(), 0u);
    chunk(4);
    ASSERT_EQ(errors.events(), std::vector<std::string>{std::string("d:") + ViewerFileClient::kDiskTooSlow});
    ASSERT_EQ(h.sentOfType("file-cancel").size(), 1u);
    // Later chunks of it are dropped unqueued.
    for (int i = 5; i < 20; ++i) chunk(i);
    EXPECT_EQ(errors.size(), 1u);
    disk.release();
    EXPECT_TRUE(waitUntil([&] { return !client.isFileTransferActive(); }));
    EXPECT_TRUE(std::filesystem::is_empty(h.dir.path()));
}

// The session's end never waits for a stalled disk: it returns at once, and the download's
// temporary file goes as soon as the disk lets its write go; the teardown then joins.
TEST(ViewerFileClient, TheSessionsEndDoesNotWaitForAStalledDisk) {
    ScriptedHost h;
    HeldDisk disk;
    ViewerFileClient::Hooks hooks = h.hooks();
    hooks.writeFile = disk.writer();
    ViewerFileClient client(hooks);
    client.onFileChannelOpen();
    startDownload(client, h.dir / "x", 3);
    const std::string bytes(16384, 'x');
    for (int i = 0; i < 2; ++i) {
        client.onFileChannelJson(json{{"type", "file-chunk-header"}, {"transferId", "d"}, {"chunkIndex", i}, {"totalChunks", 3}});
        client.onFileChannelBinary(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    }
    ASSERT_TRUE(disk.waitForAWrite());
    Recorder ended;
    std::thread verdict([&] {
        client.endSession();
        ended.add("returned");
    });
    EXPECT_TRUE(ended.waitForEvent("returned"));
    disk.release();
    verdict.join();
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::is_empty(h.dir.path()); }));
    client.dropDownloads();
    EXPECT_FALSE(client.isFileTransferActive());
    EXPECT_TRUE(std::filesystem::is_empty(h.dir.path()));
}

// The viewer's leaving never waits for a disk that holds a write: the teardown returns while
// the write is still held, and the client may even go; once the held call returns, the
// download's temporary file is removed and nothing reaches the client that went.
TEST(ViewerFileClient, LeavingDoesNotWaitForAStuckDiskAndItsTemporaryFileGoesWhenTheCallReturns) {
    ScriptedHost h;
    HeldDisk disk;
    ViewerFileClient::Hooks hooks = h.hooks();
    hooks.writeFile = disk.writer();
    auto client = std::make_unique<ViewerFileClient>(hooks);
    Recorder errors;
    recordErrors(*client, errors);
    startDownload(*client, h.dir / "x", 3);
    const std::string bytes(16384, 'x');
    for (int i = 0; i < 2; ++i) {
        client->onFileChannelJson(
            json{{"type", "file-chunk-header"}, {"transferId", "d"}, {"chunkIndex", i}, {"totalChunks", 3}});
        client->onFileChannelBinary(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    }
    ASSERT_TRUE(disk.waitForAWrite());
    ASSERT_FALSE(std::filesystem::is_empty(h.dir.path()));
    Recorder left;
    std::thread teardown([&] {
        client->dropDownloads();
        left.add("dropped");
        client.reset();
        left.add("gone");
    });
    const bool returned = left.waitForEvent("gone");
    disk.release();
    teardown.join();
    EXPECT_TRUE(returned) << "the teardown waited for the disk";
    EXPECT_EQ(errors.count("d:session_ended"), 1u);
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::is_empty(h.dir.path()); }))
        << "the temporary file stayed after the held call returned";
}

namespace {

// A source disk whose reads from `holdFrom` on wait until the test lets them through. The
// upload's reader holds it through its copy of the read hook, so once that thread has let go
// of everything it held, only the test's reference is left.
struct HeldRead : DiskGate {
    off_t holdFrom = 0;

    static quorvin::filetransfer::ChunkReadFn reader(const std::shared_ptr<HeldRead>& self) {
        return [self](int fd, std::byte* data, size_t length, off_t offset) -> ssize_t {
            if (offset >= self->holdFrom) self->pass();
            return ::pread(fd, data, length, offset);
        };
    }
    bool waitForARead() { return waitForACall(); }
};

}  // namespace

// The viewer's leaving never waits for the disk an upload reads from: with a read of the source
// file held mid-upload, the teardown (and the client's end) return while the read is still
// held; released later, the reader ends on its own, touching nothing of the client, and lets
// go of the file and of everything it held.
TEST(ViewerFileClient, LeavingDoesNotWaitForAHeldReadOfTheUploadsFile) {
    struct Case {
        const char* name;
        bool teardownFirst;  // dropDownloads before the client goes, as the connection does
    };
    for (const Case& c : {Case{"teardown, then the client goes", true}, Case{"the client goes", false}}) {
        SCOPED_TRACE(c.name);
        ScriptedHost h;
        auto held = std::make_shared<HeldRead>();
        held->holdFrom = 3 * 16384;
        ViewerFileClient::Hooks hooks = h.hooks();
        hooks.readFile = HeldRead::reader(held);
        auto client = std::make_unique<ViewerFileClient>(hooks);
        hooks = {};
        Recorder errors;
        recordErrors(*client, errors);
        client->setAcceptWait({std::chrono::milliseconds(100), 100000});
        writeBytes(h.dir / "f", std::string(8 * 16384, 'q'));
        ASSERT_TRUE(client->sendFile(h.dir / "f", "/remote", "u"));
        ASSERT_TRUE(h.events.waitForEvent("sent:file-offer"));
        client->onFileChannelJson(json{{"type", "file-accept"}, {"transferId", "u"}});
        ASSERT_TRUE(held->waitForARead());
        EXPECT_EQ(h.sentOfType("file-chunk-header").size(), 3u);

        Recorder left;
        std::thread teardown([&] {
            if (c.teardownFirst) client->dropDownloads();
            client.reset();
            left.add("gone");
        });
        const bool returned = left.waitForEvent("gone");
        held->release();
        teardown.join();
        EXPECT_TRUE(returned) << "the leaving waited for the source disk";
        EXPECT_EQ(errors.count("u:session_ended"), c.teardownFirst ? 1u : 0u);
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(held->mutex);
            return held->returned == 1;
        }));
        // The reader let go of its record (the file, the hook) once the held read returned.
        std::weak_ptr<HeldRead> watch = held;
        held.reset();
        EXPECT_TRUE(waitUntil([&] { return watch.expired(); })) << "the upload's reader never ended";
        EXPECT_EQ(h.sentOfType("file-chunk-header").size(), 3u);
        EXPECT_TRUE(h.sentOfType("file-complete").empty());
    }
}

// A read held mid-upload does not hold the user's cancel either: the upload ends at once, the
// next upload starts on a reader of its own, and the held read, released, sends nothing.
TEST(ViewerFileClient, AHeldReadDoesNotHoldACancelOrTheNextUpload) {
    ScriptedHost h;
    auto held = std::make_shared<HeldRead>();
    held->holdFrom = 16384;
    ViewerFileClient::Hooks hooks = h.hooks();
    hooks.readFile = HeldRead::reader(held);
    ViewerFileClient client(hooks);
    Recorder errors;
    recordErrors(client, errors);
    client.setAcceptWait({std::chrono::milliseconds(100), 100000});
    writeBytes(h.dir / "big", std::string(4 * 16384, 'q'));
    writeBytes(h.dir / "small", "tiny");
    ASSERT_TRUE(client.sendFile(h.dir / "big", "/remote", "u1"));
    ASSERT_TRUE(h.events.waitForEvent("sent:file-offer"));
    client.onFileChannelJson(json{{"type", "file-accept"}, {"transferId", "u1"}});
    ASSERT_TRUE(held->waitForARead());
    client.cancelFileTransfer("u1");
    ASSERT_TRUE(waitUntil([&] { return !client.isFileTransferActive(); }));
    // The small file is read below the held offset: it goes whole while u1's read is held.
    ASSERT_TRUE(client.sendFile(h.dir / "small", "/remote", "u2"));
    ASSERT_TRUE(h.events.waitForEvent("sent:file-offer", 2));
    client.onFileChannelJson(json{{"type", "file-accept"}, {"transferId", "u2"}});
    ASSERT_TRUE(h.events.waitForEvent("sent:file-complete"));
    held->release();
    std::weak_ptr<HeldRead> watch = held;
    held.reset();
    hooks = {};
    client.stopUpload();
    // Still held by the client's own hooks; the reader's copy goes once its read returned.
    EXPECT_TRUE(waitUntil([&] { return watch.use_count() == 1; }));
    const auto headers = h.sentOfType("file-chunk-header");
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0]["transferId"], "u1");
    EXPECT_EQ(headers[1]["transferId"], "u2");
    EXPECT_EQ(h.sentOfType("file-complete").size(), 1u);
    EXPECT_EQ(errors.size(), 0u) << "a cancel of this end raises nothing";
}

namespace {

size_t linesWith(const std::string& log, const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
}

// An upload of `bytes` as `id`, accepted with flow control, sent whole and waiting for the host
// to say it is stored; the host then says its disk holds `reported` bytes of it (all of them
// unless told).
void uploadWhole(ScriptedHost& h, const std::string& id, size_t bytes, std::optional<size_t> reported = std::nullopt) {
    writeBytes(h.dir / id, std::string(bytes, 'u'));
    const size_t offers = h.sentOfType("file-offer").size();
    const size_t completes = h.sentOfType("file-complete").size();
    ASSERT_TRUE(waitUntil([&] { return !h.client.isFileTransferActive(); }));
    ASSERT_TRUE(h.client.sendFile(h.dir / id, "/remote", id));
    ASSERT_TRUE(waitUntil([&] { return h.sentOfType("file-offer").size() == offers + 1; }));
    h.client.onFileChannelJson(
        json{{"type", "file-accept"}, {"transferId", id}, {quorvin::filetransfer::kFlowControlKey, true}});
    ASSERT_TRUE(waitUntil([&] { return h.sentOfType("file-complete").size() == completes + 1; }));
    h.client.onFileChannelJson(json{{"type", "file-written"}, {"transferId", id}, {"bytes", reported.value_or(bytes)}});
}

}  // namespace

// A host whose commit never ends leaves no upload row waiting for ever: with no word of an
// upload for a minute the viewer ends it, saying the host did not confirm the file, and each
// upload sent whole is watched on its own, its minute counted from the host's last word of it.
TEST(ViewerFileClient, AnUploadTheHostNeverConfirmsEndsAfterAMinuteWithoutWordEachOnItsOwn) {
    quorvin::platform::ScopedManualClock clock;
    ScriptedHost h;
    h.client.updateSlots([&](ViewerFileClient::Slots& s) {
        s.onUploadComplete = [&](const std::string& id) { h.events.add("stored:" + id); };
    });
    h.client.setAcceptWait({std::chrono::milliseconds(100), 100000});
    uploadWhole(h, "u1", 40000);
    uploadWhole(h, "u2", 20000, 10000);

    clock->advanceMs(quorvin::filetransfer::kFlowStallLimitMs / 2);
    // Word of progress of the second: the host is still at it.
    h.client.onFileChannelJson(json{{"type", "file-written"}, {"transferId", "u2"}, {"bytes", 20000}});
    clock->advanceMs(quorvin::filetransfer::kFlowStallLimitMs / 2);
    ASSERT_TRUE(h.events.waitForEvent("error:u1:host_not_confirmed")) << "the first row waits for ever";
    ASSERT_TRUE(waitUntil([&] { return h.sentOfType("file-cancel").size() == 1u; }));
    EXPECT_EQ(h.sentOfType("file-cancel")[0].value("transferId", ""), "u1");
    // The second is stored, and said so once.
    h.client.onFileChannelJson(json{{"type", "file-saved"}, {"transferId", "u2"}});
    EXPECT_EQ(h.events.count("stored:u2"), 1u);
    // A late word of the first starts nothing; the second's watch, firing later, says nothing.
    h.client.onFileChannelJson(json{{"type", "file-saved"}, {"transferId", "u1"}});
    clock->advanceMs(quorvin::filetransfer::kFlowStallLimitMs);
    h.client.endSession();
    EXPECT_EQ(h.events.count("stored:u1"), 0u);
    EXPECT_EQ(h.events.count("error:u2:host_not_confirmed"), 0u);
    EXPECT_EQ(h.events.count("error:u1:session_ended") + h.events.count("error:u2:session_ended"), 0u);
    EXPECT_EQ(h.events.count("error:u1:host_not_confirmed"), 1u);
}

// An upload sent whole is the host's to store: when the host says it is stored while the
// worker that sent it has not yet finished (here held just after its last message), a session
// ending then reports nothing more of it; the row said "stored" and stays so.
TEST(ViewerFileClient, AnUploadStoredWhileItsWorkerIsOnItsWayOutIsNotEndedWithTheSession) {
    quorvin::platform::ScopedManualClock clock;
    ScriptedHost h;
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool gateOpen = false;
    ViewerFileClient::Hooks hooks = h.hooks();
    hooks.send = [&, record = hooks.send](const json& m) {
        const bool sent = record(m);
        if (m.value("type", "") == "file-complete") {
            std::unique_lock<std::mutex> lock(gateMutex);
            gateCv.wait(lock, [&] { return gateOpen; });
        }
        return sent;
    };
    const auto open = [&] {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateOpen = true;
        }
        gateCv.notify_all();
    };
    auto client = std::make_unique<ViewerFileClient>(hooks);
    // However the test leaves, the worker is let go before the client joins it.
    struct Open {
        std::function<void()> run;
        ~Open() { run(); }
    } openOnExit{open};
    Recorder events;
    ViewerFileClient::Slots s;
    s.onFileTransferError = [&](const std::string& id, const std::string& e) { events.add("error:" + id + ":" + e); };
    s.onUploadComplete = [&](const std::string& id) { events.add("stored:" + id); };
    client->setSlots(s);
    client->onFileChannelOpen();
    client->setAcceptWait({std::chrono::milliseconds(100), 100000});
    writeBytes(h.dir / "u", std::string(40000, 'u'));
    ASSERT_TRUE(client->sendFile(h.dir / "u", "/remote", "u"));
    ASSERT_TRUE(h.events.waitForEvent("sent:file-offer"));
    client->onFileChannelJson(
        json{{"type", "file-accept"}, {"transferId", "u"}, {quorvin::filetransfer::kFlowControlKey, true}});
    ASSERT_TRUE(h.events.waitForEvent("sent:file-complete"));
    // The worker waits inside its last send: the host stores the file and the session ends.
    client->onFileChannelJson(json{{"type", "file-written"}, {"transferId", "u"}, {"bytes", 40000}});
    client->onFileChannelJson(json{{"type", "file-saved"}, {"transferId", "u"}});
    EXPECT_EQ(events.count("stored:u"), 1u);
    client->endSession();
    EXPECT_EQ(events.count("error:u:session_ended"), 0u) << "a stored upload was ended with the session";
    open();
    client->stopUpload();
    EXPECT_EQ(events.count("stored:u"), 1u);
    EXPECT_EQ(events.size(), 1u);
}

// Only progress keeps an upload being stored alive: a "file-written" that repeats the count the
// host gave before restarts nothing, so the minute without progress ends it; progress (a
// larger count) restarts the minute, but never past the ceiling of the whole wait, which is a
// minute plus the file's time at the floor rate.
TEST(ViewerFileClient, OnlyProgressKeepsAnUploadBeingStoredAliveAndNeverPastItsCeiling) {
    quorvin::platform::ScopedManualClock clock;
    ScriptedHost h;
    h.client.setAcceptWait({std::chrono::milliseconds(100), 100000});
    constexpr size_t kMiB = size_t{1} << 20;
    constexpr size_t kSize = 3 * kMiB;
    constexpr int64_t kCeiling = ViewerFileClient::storingCeilingMs(kSize);
    constexpr int64_t kMinute = quorvin::filetransfer::kFlowStallLimitMs;
    static_assert(kCeiling == kMinute + 3000, "three MiB at 1 MiB/s");
    auto written = [&](const std::string& id, uint64_t bytes) {
        h.client.onFileChannelJson(json{{"type", "file-written"}, {"transferId", id}, {"bytes", bytes}});
    };
    // Both sent whole at the same moment; the host has said its disk holds 1 MiB of each.
    uploadWhole(h, "same", kSize, kMiB);
    uploadWhole(h, "more", kSize, kMiB);
    const int64_t start = clock->steadyMs();

    // "same" repeats itself (and claims less); "more" makes progress.
    clock->advanceMs(40'000);
    for (int i = 0; i < 100; ++i) written("same", kMiB);
    written("same", kMiB / 2);
    written("more", 2 * kMiB);
    // A minute after its last progress, "same" ends; "more" goes on.
    clock->advanceMs(start + kMinute - clock->steadyMs());
    ASSERT_TRUE(h.events.waitForEvent("error:same:host_not_confirmed")) << "repeated words kept it waiting";
    ASSERT_TRUE(waitUntil([&] { return h.sentOfType("file-cancel").size() == 1u; }));
    EXPECT_EQ(h.sentOfType("file-cancel")[0].value("transferId", ""), "same");
    EXPECT_EQ(h.events.count("error:more:host_not_confirmed"), 0u);

    // More progress just before the ceiling, then the ceiling ends it a moment later, though
    // its last progress is not a minute old. A count beyond the size is the size.
    clock->advanceMs(start + kCeiling - 1000 - clock->steadyMs());
    written("more", 4 * kMiB);
    EXPECT_EQ(h.events.count("error:more:host_not_confirmed"), 0u);
    clock->advanceMs(start + kCeiling - clock->steadyMs());
    ASSERT_TRUE(h.events.waitForEvent("error:more:host_not_confirmed")) << "progress kept it past its ceiling";
    ASSERT_TRUE(waitUntil([&] { return h.sentOfType("file-cancel").size() == 2u; }));
    EXPECT_EQ(h.sentOfType("file-cancel")[1].value("transferId", ""), "more");
    EXPECT_EQ(h.events.count("error:same:host_not_confirmed"), 1u);
}

// The session's end ends every upload still waiting for the host's word, each once.
TEST(ViewerFileClient, TheSessionsEndEndsEveryUploadBeingStored) {
    ScriptedHost h;
    h.client.setAcceptWait({std::chrono::milliseconds(100), 100000});
    uploadWhole(h, "u1", 20000);
    uploadWhole(h, "u2", 20000);
    h.client.endSession();
    EXPECT_EQ(h.events.count("error:u1:session_ended"), 1u);
    EXPECT_EQ(h.events.count("error:u2:session_ended"), 1u);
}

// A host's flood of file messages writes a bounded number of lines and says afterwards what it
// held back.
TEST(ViewerFileClient, TheLinesTheHostsFileMessagesCauseGoThroughALogBudget) {
    quorvin::platform::ScopedManualClock clock;
    ScriptedHost h;
    quorvin::test::ProcessLog& log = quorvin::test::ProcessLog::get();
    log.mark();
    constexpr int kFlood = 3000;
    for (int i = 0; i < kFlood; ++i) {
        h.client.onFileChannelJson(json{{"type", quorvin::test::numbered("file-junk-", i)}});
        h.client.onFileChannelJson(json{{"type", "file-offer"}, {"transferId", quorvin::test::numbered("o", i)},
                                        {"name", "x"}, {"size", 1}, {"totalChunks", 1}});
        h.client.onFileChannelJson(json{{"type", "file-error"}, {"transferId", quorvin::test::numbered("e", i)},
                                        {"error", "Unknown error"}});
    }
    std::string text = log.sinceMark();
    const size_t lines =
        linesWith(text, "File channel unknown msg") + linesWith(text, "File offer") + linesWith(text, "File error");
    EXPECT_LE(lines, quorvin::LogRateLimiter::Budget{}.linesPerGroup) << quorvin::test::lastLogLines({"File "}, 5);
    EXPECT_GT(lines, 0u);
    // Once the window is over, the next message says what was held back, in one line.
    clock->advanceMs(quorvin::LogRateLimiter::Budget{}.windowMs);
    h.client.onFileChannelJson(json{{"type", "file-junk"}});
    text = log.sinceMark();
    EXPECT_EQ(linesWith(text, "Log lines held back"), 1u) << quorvin::test::lastLogLines({"held back"}, 5);
}

// Only a transfer this viewer runs hears the host's "file-error" and "file-cancel", once: a
// flood of both for ids it never used (and the empty id) raises nothing and sends nothing; each
// kind of transfer of its own (a download asked for, one under way, the upload waiting on its
// answer, one sent whole to a host that does not report storing, one being stored) ends with
// the host's word, and its later repeats, or a word of a download already done, raise nothing.
TEST(ViewerFileClient, OnlyItsOwnTransfersHearTheHostsErrorsAndCancelsAndEachOnce) {
    ScriptedHost h;
    h.client.setAcceptWait({std::chrono::milliseconds(100), 100000});
    h.client.updateSlots([&](ViewerFileClient::Slots& s) {
        s.onUploadComplete = [&](const std::string& id) { h.events.add("stored:" + id); };
    });
    auto error = [&](const std::string& id, const std::string& text) {
        h.client.onFileChannelJson(json{{"type", "file-error"}, {"transferId", id}, {"error", text}});
    };
    auto cancel = [&](const std::string& id) { h.client.onFileChannelJson(json{{"type", "file-cancel"}, {"transferId", id}}); };
    auto raised = [&] {
        size_t n = 0;
        for (const std::string& e : h.events.events()) n += e.rfind("error:", 0) == 0;
        return n;
    };
    auto flood = [&] {
        for (int i = 0; i < 1000; ++i) {
            error(quorvin::test::numbered("never-", i), "EVIL");
            cancel(quorvin::test::numbered("never-", i));
        }
        error("", "EVIL");
        cancel("");
    };
    flood();
    EXPECT_EQ(raised(), 0u);
    EXPECT_TRUE(h.sentOfType("file-cancel").empty());

    struct Case {
        const char* id;
        bool byCancel;  // else by an error
    };
    // Downloads: asked for and not yet offered; under way.
    h.client.downloadFile("/r/a", "asked", h.dir / "asked");
    h.client.downloadFile("/r/b", "running", h.dir / "running");
    h.offer("running", 16385, 2);
    h.chunk("running", std::string(16384, 'r'));
    // One already done: the host's late word of it changes nothing.
    h.client.downloadFile("/r/c", "done", h.dir / "done");
    h.offer("done", 4, 1);
    h.chunk("done", "done");
    h.client.onFileChannelJson(json{{"type", "file-complete"}, {"transferId", "done"}});
    ASSERT_TRUE(h.events.waitForEvent("complete:done:" + (h.dir / "done")));
    for (const Case& c : {Case{"asked", false}, Case{"running", true}, Case{"done", false}, Case{"done", true}}) {
        if (c.byCancel) {
            cancel(c.id);
        } else {
            error(c.id, "Cannot read file");
        }
    }
    EXPECT_EQ(h.events.count("error:asked:Cannot read file"), 1u);
    EXPECT_EQ(h.events.count("error:running:cancelled_by_remote"), 1u);
    EXPECT_EQ(raised(), 2u);
    EXPECT_TRUE(waitUntil([&] { return !h.client.isFileTransferActive(); }));

    // The upload waiting on the host's answer.
    writeBytes(h.dir / "f", "data");
    ASSERT_TRUE(h.client.sendFile(h.dir / "f", "/remote", "offered"));
    ASSERT_TRUE(h.events.waitForEvent("sent:file-offer"));
    error("offered", "Directory not found");
    ASSERT_TRUE(waitUntil([&] { return !h.client.isFileTransferActive(); }));
    EXPECT_EQ(h.events.count("error:offered:Directory not found"), 1u);

    // An upload sent whole to a host that does not say when it is stored: the host's failed
    // commit is still its own.
    ASSERT_TRUE(h.client.sendFile(h.dir / "f", "/remote", "sent"));
    ASSERT_TRUE(waitUntil([&] { return h.sentOfType("file-offer").size() == 2; }));
    h.client.onFileChannelJson(json{{"type", "file-accept"}, {"transferId", "sent"}});
    ASSERT_TRUE(h.events.waitForEvent("stored:sent"));
    ASSERT_TRUE(waitUntil([&] { return !h.client.isFileTransferActive(); }));
    error("sent", "Cannot write file");
    EXPECT_EQ(h.events.count("error:sent:Cannot write file"), 1u);

    // An upload the host is storing, cancelled by it.
    uploadWhole(h, "storing", 20000);
    cancel("storing");
    EXPECT_EQ(h.events.count("error:storing:cancelled_by_remote"), 1u);

    // Every one of them is over: their repeats, and the flood again, raise nothing more.
    EXPECT_EQ(raised(), 5u);
    for (const char* id : {"asked", "running", "done", "offered", "sent", "storing"}) {
        error(id, "again");
        cancel(id);
    }
    flood();
    h.client.endSession();
    EXPECT_EQ(raised(), 5u) << ::testing::PrintToString(h.events.events());
    EXPECT_EQ(h.sentOfType("file-cancel").size(), 0u);
}

// The ids kept as cancelled are this viewer's own: a host's "file-cancel" flood of fresh ids
// pushes none of them out. The upload that timed out stays given up: the user's late answer to
// its conflict dialog copies nothing.
TEST(ViewerFileClient, TheKeptCancelledIdsAreNotPushedOutByIdsItNeverUsed) {
    ScriptedHost h;
    ASSERT_NO_FATAL_FAILURE(uploadUnanswered(h));
    for (int i = 0; i < 5000; ++i)
        h.client.onFileChannelJson(json{{"type", "file-cancel"}, {"transferId", quorvin::test::numbered("fresh-", i)}});
    h.client.resolveFileConflict("slow", "replace");
    EXPECT_TRUE(h.sentOfType("file-conflict-resolve").empty());
    // Its late messages stay dropped too.
    h.client.onFileChannelJson(json{{"type", "file-error"}, {"transferId", "slow"}, {"error", "late"}});
    EXPECT_EQ(h.events.count("error:slow:late"), 0u);
}
