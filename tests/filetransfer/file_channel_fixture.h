// A host file service and one or more viewer file clients joined by real loopback peer
// connections (one DataChannelManager pair per session), with every viewer slot and every
// message the host sends recorded for the tests to wait on.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filetransfer/host_file_channel.h"
#include "filetransfer/viewer_file_client.h"
#include "signaling/datachannel_manager.h"
#include "signaling/test_datachannel_support.h"
#include "support/temp_dir.h"

namespace quorvin::test {

using quorvin::filetransfer::HostFileService;
using quorvin::filetransfer::ViewerFileClient;

// One viewer's connection: its managers on both sides, its client and what it heard.
struct ViewerEnd {
    std::string sessionId;
    // The flag picks the side: the manager built with true makes the offer and the one built with
    // false answers it, as the wiring in connect shows.
    std::unique_ptr<DataChannelManager> host = std::make_unique<DataChannelManager>(true);
    std::unique_ptr<DataChannelManager> viewer = std::make_unique<DataChannelManager>(false);
    std::unique_ptr<Relay> relay = std::make_unique<Relay>();
    // Atomic because a test changes it while the service may be asking through the permission
    // hook.
    std::atomic<bool> permission{true};
    // False makes the permission hook answer nullopt, for a session the host does not know, which
    // differs from the plain false of a refusal.
    std::atomic<bool> inTable{true};
    // Slot events ("listing:<requestId>:<error>", "complete:<id>", "error:<id>:<text>", ...)
    // and every message the host sent, raw.
    Recorder events;
    // Guards raw, which the viewer's message callback fills while the test reads it through
    // rawOfType.
    std::mutex rawMutex;
    std::vector<nlohmann::json> raw;
    // Set by tests that want the client to see nothing (a hostile viewer speaking raw).
    std::atomic<bool> clientListens{true};
    // Counts both sides in one number, so 2 means that host and viewer have each seen the channel
    // open.
    std::atomic<int> opens{0};
    // Writes of downloaded chunks that still succeed; below zero, every one does.
    std::atomic<int> viewerWritesLeft{-1};
    // Declared last so that it is destroyed first: its hooks and slots point into the members
    // above.
    std::unique_ptr<ViewerFileClient> client;

    // Returns copies in order of arrival, so a caller can walk them without the lock while more
    // messages come in.
    std::vector<nlohmann::json> rawOfType(const std::string& type) {
        std::lock_guard<std::mutex> lock(rawMutex);
        std::vector<nlohmann::json> out;
        for (const auto& m : raw)
            if (m.value("type", "") == type) out.push_back(m);
        return out;
    }
};

// Bytes that differ from chunk to chunk, so a chunk in the wrong place shows.
inline std::string pattern(size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    // Unsigned arithmetic wraps by definition, so the same seed gives the same bytes on any
    // platform.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte because the low byte of this generator repeats every 256 steps. As
        // 16384 is a multiple of 256, full chunks would then be identical and a misplaced one
        // would go unnoticed.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string, so tests can poll the content before the file exists;
// an empty result does not prove that the file is there.
inline std::string readBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Hidden names are kept, so leftover temporary files show up. The result is sorted because readdir
// promises no order, and a folder that cannot be opened looks like an empty one.
inline std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (auto* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Everything the host sent before now has arrived: the channel is ordered, so the answer to a
// listing asked after it comes after it.
inline nlohmann::json rawAnswer(ViewerEnd& end, const std::string& type, const std::string& key, const std::string& value) {
    // The first match in order of arrival wins, and a null value means none yet. The contains test
    // must come first, because operator[] on a const object needs the key to exist.
    for (const auto& m : end.rawOfType(type))
        if (m.contains(key) && m[key] == value) return m;
    return nlohmann::json();
}

// Give each drain on a connection its own tag: a repeated one would find the earlier answer and
// return at once. The request bypasses the client, so this also works with clientListens off.
inline void drain(ViewerEnd& end, const std::string& tag) {
    end.viewer->sendFileMessage(nlohmann::json{{"type", "dir-request"}, {"requestId", "drain-" + tag}, {"path", ""}});
    ASSERT_TRUE(waitUntil([&] { return !rawAnswer(end, "dir-response", "requestId", "drain-" + tag).is_null(); }));
}

// A disk that takes `left` more writes and then fails every one (never, while below zero).
inline ssize_t countedWrite(std::atomic<int>& left, int fd, const std::byte* data, size_t length, off_t offset) {
    // Takes one write from the budget. A failed exchange reloads now and tries again; a successful
    // one leaves the old value in it. With left at 1, the first call stores 0 but keeps now at 1
    // and writes, and the second reads 0 and fails.
    int now = left.load();
    while (now > 0 && !left.compare_exchange_weak(now, now - 1)) {
    }
    if (now == 0) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwrite(fd, data, length, offset);
}

class FileChannelFixture : public ::testing::Test {
protected:
    TempDir dir;
    // Writes of uploaded chunks on the host that still succeed; below zero, every one does.
    std::atomic<int> hostWritesLeft{-1};
    // The hooks capture this before the members below are constructed, so none may be called until
    // the fixture is complete.
    HostFileService service{hostHooks()};
    std::mutex endsMutex;
    std::map<std::string, std::shared_ptr<ViewerEnd>> ends;

    // The order matters: uploads and the service are stopped first, because their hooks send
    // through the managers, and only then are the managers closed and the relays stopped.
    ~FileChannelFixture() override {
        for (auto& [id, end] : ends) end->client->stopUpload();
        service.stop();
        for (auto& [id, end] : ends) {
            end->host->close();
            end->viewer->close();
            end->relay->stop();
        }
    }

    // The lock covers the lookup only; the shared pointer keeps the end alive for as long as the
    // hook uses it.
    std::shared_ptr<ViewerEnd> find(const std::string& sessionId) {
        std::lock_guard<std::mutex> lock(endsMutex);
        auto it = ends.find(sessionId);
        return it == ends.end() ? nullptr : it->second;
    }

    HostFileService::Hooks hostHooks() {
        HostFileService::Hooks h;
        h.permission = [this](const std::string& sid) -> std::optional<bool> {
            auto end = find(sid);
            if (!end || !end->inTable) return std::nullopt;
            return end->permission.load();
        };
        h.send = [this](const std::string& sid, const nlohmann::json& m) {
            auto end = find(sid);
            if (!end) return false;
            // True says only that the session was found, not that the message arrived.
            end->host->sendFileMessage(m);
            return true;
        };
        h.sendPair = [this](const std::string& sid, const nlohmann::json& header, const std::byte* d, size_t n) {
            auto end = find(sid);
            if (!end) return false;
            // The bytes carry no transfer id and belong to the header before them, so two
            // downloads on different threads must not interleave their pairs.
            std::lock_guard<std::mutex> lock(pairMutex_);
            end->host->sendFileMessage(header);
            end->host->sendFileData(d, n);
            return true;
        };
        h.bufferedAmount = [this](const std::string& sid) -> std::optional<size_t> {
            auto end = find(sid);
            if (!end) return std::nullopt;
            return end->host->fileBufferedAmount();
        };
        h.homeFolder = [this] { return dir.path(); };
        h.writeFile = [this](int fd, const std::byte* data, size_t length, off_t offset) {
            return countedWrite(hostWritesLeft, fd, data, length, offset);
        };
        return h;
    }

    // A connected session with its channels open and its client's slots recording.
    std::shared_ptr<ViewerEnd> connect(const std::string& sessionId = "s1") {
        auto end = std::make_shared<ViewerEnd>();
        end->sessionId = sessionId;
        // The callbacks take a plain pointer because the end owns the objects that store them; a
        // shared pointer would form a cycle and never be freed.
        ViewerEnd* e = end.get();
        ViewerFileClient::Hooks vh;
        vh.send = [e](const nlohmann::json& m) {
            e->viewer->sendFileMessage(m);
            return true;
        };
        vh.sendData = [e](const std::byte* d, size_t n) {
            e->viewer->sendFileData(d, n);
            return true;
        };
        vh.bufferedAmount = [e]() -> std::optional<size_t> { return e->viewer->fileBufferedAmount(); };
        vh.sessionUp = [] { return true; };
        vh.writeFile = [e](int fd, const std::byte* data, size_t length, off_t offset) {
            return countedWrite(e->viewerWritesLeft, fd, data, length, offset);
        };
        end->client = std::make_unique<ViewerFileClient>(vh);
        installRecordingSlots(*end);

        {
            // Must come before init, since the service's hooks look the session up by id once
            // messages flow.
            std::lock_guard<std::mutex> lock(endsMutex);
            ends[sessionId] = end;
        }
        end->host->onFileOpen = [e] { ++e->opens; };
        end->viewer->onFileOpen = [e] {
            // The client is told before the counter moves, so it already knows of the open channel
            // when connect returns.
            e->client->onFileChannelOpen();
            ++e->opens;
        };
        end->host->onFileMessage = [this, sessionId](const nlohmann::json& m) { service.onJson(sessionId, m); };
        end->host->onFileData = [this, sessionId](const DataChannelManager::bytes& b) {
            service.onBinary(sessionId, b.data(), b.size());
        };
        end->viewer->onFileMessage = [e](const nlohmann::json& m) {
            {
                // The lock ends before the client is called, because its slots may run test code
                // that reads raw again.
                std::lock_guard<std::mutex> lock(e->rawMutex);
                e->raw.push_back(m);
            }
            if (e->clientListens) e->client->onFileChannelJson(m);
            // Added last, so a test that has waited for this event finds the message in raw and
            // the client done with it.
            e->events.add("raw:" + m.value("type", ""));
        };
        end->viewer->onFileData = [e](const DataChannelManager::bytes& b) {
            if (e->clientListens) e->client->onFileChannelBinary(b.data(), b.size());
            e->events.add("raw-data");
        };
        end->host->onLocalSdp = [e](const std::string& sdp) { e->relay->post([e, sdp] { e->viewer->handleOffer(sdp); }); };
        end->viewer->onLocalSdp = [e](const std::string& sdp) {
            e->relay->post([e, sdp] { e->host->handleAnswer(sdp); });
        };
        end->host->onLocalIceCandidate = [e](const std::string& text) {
            e->relay->post([e, text] {
                auto j = nlohmann::json::parse(text);
                e->viewer->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
        end->viewer->onLocalIceCandidate = [e](const std::string& text) {
            e->relay->post([e, text] {
                auto j = nlohmann::json::parse(text);
                e->host->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
        // The viewer is set up first so that it is ready for the host's offer.
        end->viewer->init();
        end->host->init();
        // EXPECT, because ASSERT cannot be used in a function that returns a value; after a
        // failure the unopened end is still returned.
        EXPECT_TRUE(waitUntil([e] { return e->opens.load() >= 2; })) << "file channel never opened";
        return end;
    }

    static void installRecordingSlots(ViewerEnd& end) {
        Recorder* rec = &end.events;
        ViewerFileClient::Slots s;
        s.onDirectoryListing = [rec](const std::string& requestId, const std::string& path,
                                     const std::vector<ViewerFileClient::DirEntry>& entries, const std::string& error) {
            (void)path;
            (void)entries;
            rec->add("listing:" + requestId + ":" + error);
        };
        s.onDownloadComplete = [rec](const std::string& id, const std::string&, const std::string&) {
            rec->add("complete:" + id);
        };
        s.onFileTransferError = [rec](const std::string& id, const std::string& error) {
            rec->add("error:" + id + ":" + error);
        };
        s.onUploadProgress = [rec](const std::string& id, int32_t sent, int32_t total) {
            // Only the last step is recorded, so "uploaded" appears when the viewer has counted
            // its final chunk as sent, not when the host has saved the file.
            if (sent == total) rec->add("uploaded:" + id);
        };
        // Records the conflict without answering it; a test that needs an answer installs its own
        // slot.
        s.onFileConflict = [rec](const ViewerFileClient::FileConflictInfo& c) { rec->add("conflict:" + c.transferId); };
        end.client->setSlots(std::move(s));
    }

private:
    std::mutex pairMutex_;
};

}  // namespace quorvin::test
