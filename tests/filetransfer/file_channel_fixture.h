// A host file service and one or more viewer file clients joined by real loopback peer
// connections (one DataChannelManager pair per session), with every viewer slot and every
// message the host sends recorded for the tests to wait on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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

class LoopbackIceEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DataChannelManager::overrideIceConfiguration(loopbackConfiguration()); }
    void TearDown() override { DataChannelManager::overrideIceConfiguration(std::nullopt); }
};

// One viewer's connection: its managers on both sides, its client and what it heard.
struct ViewerEnd {
    std::string sessionId;
    std::unique_ptr<DataChannelManager> host = std::make_unique<DataChannelManager>(true);
    std::unique_ptr<DataChannelManager> viewer = std::make_unique<DataChannelManager>(false);
    std::unique_ptr<Relay> relay = std::make_unique<Relay>();
    std::atomic<bool> permission{true};
    std::atomic<bool> inTable{true};
    // Slot events ("listing:<requestId>:<error>", "complete:<id>", "error:<id>:<text>", ...)
    // and every message the host sent, raw.
    Recorder events;
    std::mutex rawMutex;
    std::vector<nlohmann::json> raw;
    // Set by tests that want the client to see nothing (a hostile viewer speaking raw).
    std::atomic<bool> clientListens{true};
    std::atomic<int> opens{0};
    std::unique_ptr<ViewerFileClient> client;

    std::vector<nlohmann::json> rawOfType(const std::string& type) {
        std::lock_guard<std::mutex> lock(rawMutex);
        std::vector<nlohmann::json> out;
        for (const auto& m : raw)
            if (m.value("type", "") == type) out.push_back(m);
        return out;
    }
};

class FileChannelFixture : public ::testing::Test {
protected:
    TempDir dir;
    HostFileService service{hostHooks()};
    std::mutex endsMutex;
    std::map<std::string, std::shared_ptr<ViewerEnd>> ends;

    ~FileChannelFixture() override {
        for (auto& [id, end] : ends) end->client->stopUpload();
        service.stop();
        for (auto& [id, end] : ends) {
            end->host->close();
            end->viewer->close();
            end->relay->stop();
        }
    }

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
            end->host->sendFileMessage(m);
            return true;
        };
        h.sendPair = [this](const std::string& sid, const nlohmann::json& header, const std::byte* d, size_t n) {
            auto end = find(sid);
            if (!end) return false;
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
        return h;
    }

    // A connected session with its channels open and its client's slots recording.
    std::shared_ptr<ViewerEnd> connect(const std::string& sessionId = "s1") {
        auto end = std::make_shared<ViewerEnd>();
        end->sessionId = sessionId;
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
        end->client = std::make_unique<ViewerFileClient>(vh);
        installRecordingSlots(*end);

        {
            std::lock_guard<std::mutex> lock(endsMutex);
            ends[sessionId] = end;
        }
        end->host->onFileOpen = [e] { ++e->opens; };
        end->viewer->onFileOpen = [e] {
            e->client->onFileChannelOpen();
            ++e->opens;
        };
        end->host->onFileMessage = [this, sessionId](const nlohmann::json& m) { service.onJson(sessionId, m); };
        end->host->onFileData = [this, sessionId](const DataChannelManager::bytes& b) {
            service.onBinary(sessionId, b.data(), b.size());
        };
        end->viewer->onFileMessage = [e](const nlohmann::json& m) {
            {
                std::lock_guard<std::mutex> lock(e->rawMutex);
                e->raw.push_back(m);
            }
            if (e->clientListens) e->client->onFileChannelJson(m);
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
        end->viewer->init();
        end->host->init();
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
            if (sent == total) rec->add("uploaded:" + id);
        };
        s.onFileConflict = [rec](const ViewerFileClient::FileConflictInfo& c) { rec->add("conflict:" + c.transferId); };
        end.client->setSlots(std::move(s));
    }

private:
    std::mutex pairMutex_;
};

}  // namespace quorvin::test
