// The host's end of the "file-transfer" data channel: folder listings, downloads streamed from
// an open file, and uploads received into a private temporary file beside their destination,
// all per session and only while the session holds the file-transfer permission.
//
// Threads: onJson, onBinary and sessionEnded come from the channels' callback threads (one per
// session at a time, several sessions at once); listings and downloads run on the service's own
// workers, which stop() joins. `mutex_` guards the upload records, the pending chunk headers
// and the download cancel flags; it is never held while a hook is called.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "filetransfer/partial_file.h"

namespace quorvin::filetransfer {

class HostFileService {
public:
    using json = nlohmann::json;

    struct Hooks {
        // The session's file-transfer permission; nullopt when the session is not (or no
        // longer) in the host's table.
        std::function<std::optional<bool>(const std::string& sessionId)> permission;
        // One text message to the session; false when the session or its channel is gone.
        std::function<bool(const std::string& sessionId, const json& message)> send;
        // A chunk header and its bytes, sent back to back with nothing between them on the
        // channel (the owner holds its session lock across both); false when gone.
        std::function<bool(const std::string& sessionId, const json& header, const std::byte* data, size_t length)>
            sendPair;
        // Bytes waiting in the session's channel; nullopt when gone.
        std::function<std::optional<size_t>(const std::string& sessionId)> bufferedAmount;
        // The host user's home folder (empty paths mean it).
        std::function<std::string()> homeFolder;
    };

    explicit HostFileService(Hooks hooks);
    ~HostFileService();
    HostFileService(const HostFileService&) = delete;
    HostFileService& operator=(const HostFileService&) = delete;

    void onJson(const std::string& sessionId, const json& message);
    void onBinary(const std::string& sessionId, const std::byte* data, size_t length);
    // Forgets everything of the session: its uploads (their temporary files removed), its
    // pending header, and its downloads (stopped before their next chunk).
    void sessionEnded(const std::string& sessionId);
    // Stops every download and joins the workers; later messages are dropped. Idempotent.
    void stop();

    // For tests: uploads and downloads the service still keeps.
    size_t uploadCount() const;
    size_t downloadCount() const;

private:
    using Key = std::pair<std::string, std::string>;  // session id, transfer id

    struct Upload {
        std::string name;
        std::string folder;
        uint64_t size = 0;
        int64_t totalChunks = 0;
        int64_t receivedChunks = 0;
        int64_t modified = 0;
        // Set once the host has sent "file-accept"; chunks and completion count only then.
        bool accepted = false;
        bool replace = false;
        // A chunk went beyond the offer or could not be written: completion fails.
        bool overrun = false;
        bool writeFailed = false;
        PartialFile file;
    };

    void refuse(const std::string& sessionId, const std::string& type, const json& message);
    void handleDirRequest(const std::string& sessionId, const json& message);
    void handleFileRequest(const std::string& sessionId, const json& message);
    void handleFileOffer(const std::string& sessionId, const json& message);
    void handleFileAccept(const std::string& sessionId, const json& message);
    void handleFileChunkHeader(const std::string& sessionId, const json& message);
    void handleFileComplete(const std::string& sessionId, const json& message);
    void handleFileConflictResolve(const std::string& sessionId, const json& message);
    void handleFileCancel(const std::string& sessionId, const json& message);

    void listFolder(const std::string& sessionId, const std::string& requestId, const std::string& path);
    void streamDownload(const std::string& sessionId, const std::string& transferId, const std::string& path,
                        const std::shared_ptr<std::atomic<bool>>& cancelled);
    // Opens the upload's temporary file and answers "file-accept", or "file-error" and forgets it.
    void acceptUpload(const std::string& sessionId, const std::string& transferId);
    void sendError(const std::string& sessionId, const std::string& transferId, const std::string& error);
    void send(const std::string& sessionId, const json& message);
    std::string home() const;
    // Runs `work` on a worker of its own; nothing once stopping.
    void startWorker(std::function<void()> work);

    Hooks hooks_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::map<Key, Upload> uploads_;
    std::unordered_map<std::string, std::string> pendingHeader_;
    std::map<Key, std::shared_ptr<std::atomic<bool>>> downloads_;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workersMutex_;
    std::vector<Worker> workers_;
};

}  // namespace quorvin::filetransfer
