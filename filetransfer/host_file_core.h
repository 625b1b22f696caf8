// The state and steps behind HostFileService (its public face is host_file_channel.h): the
// session's uploads and downloads, each session's bounded workers, and the gate through which
// every hook is called, closed for good by stop().
//
// Threads: as HostFileService. `mutex_` guards the upload records, the pending chunk headers,
// the download cancel flags and the per-session work records; it is never held while a hook
// is called or a file is touched. `gateMutex_` is held shared around each hook call and taken
// exclusively once, by stop().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filetransfer/file_channel_protocol.h"
#include "filetransfer/file_task_queue.h"
#include "filetransfer/host_file_channel.h"

namespace quorvin::filetransfer {

// How many of one session's listings and downloads run at once, and how many more may wait.
inline constexpr size_t kListingWorkers = 2;
inline constexpr size_t kListingsWaiting = 16;
inline constexpr size_t kDownloadWorkers = 2;
inline constexpr size_t kDownloadsWaiting = 64;
// Uploads of one session that hold their temporary file (two descriptors each) at once, and
// offers that wait for one of them to finish; a viewer's own window sends one at a time.
inline constexpr size_t kOpenUploads = 4;
inline constexpr size_t kUploadsWaiting = 64;
// Received chunks of one session waiting for its write worker; beyond it the channel's thread
// waits, which holds the sender back through the channel's own flow control.
inline constexpr size_t kMaxPendingWriteBytes = 8u << 20;
// How long a chunk waits for room behind the session's earlier writes before the upload fails:
// a disk that took nothing for this long is not coming back in time for the viewer.
inline constexpr std::chrono::seconds kWriteStall{30};
// What a stop waits at most for file work that is still running.
inline constexpr std::chrono::milliseconds kStopBound{5000};

// The error a refused request is answered with when its session's queue is full.
inline constexpr const char* kTooManyTransfers = "Too many transfers";

class HostFileCore : public std::enable_shared_from_this<HostFileCore> {
public:
    using json = nlohmann::json;
    using Key = std::pair<std::string, std::string>;  // session id, transfer id

    explicit HostFileCore(HostFileService::Hooks hooks) : hooks_(std::move(hooks)) {}

    void onJson(const std::string& sessionId, const json& message);
    void onBinary(const std::string& sessionId, const std::byte* data, size_t length);
    void sessionEnded(const std::string& sessionId);
    void stop();

    size_t uploadCount() const;
    size_t downloadCount() const;
    size_t openUploadCount() const;

private:
    struct Upload {
        std::string sessionId;
        std::string transferId;
        std::string name;
        std::string folder;
        uint64_t size = 0;
        int64_t totalChunks = 0;
        int64_t receivedChunks = 0;
        uint64_t receivedBytes = 0;
        // Waits for the viewer's answer to a "file-conflict".
        bool conflict = false;
        // Set once the host has sent "file-accept"; chunks and completion count only then.
        bool accepted = false;
        bool replace = false;
        // It counts against the session's open uploads.
        bool holdsSlot = false;
        // A chunk went beyond the offer: completion fails.
        bool overrun = false;
        // Forgotten (cancelled, failed, replaced, its session gone): queued work skips it.
        std::atomic<bool> dropped{false};
        // Touched only on the session's write worker.
        PartialFile file;
    };
    using UploadPtr = std::shared_ptr<Upload>;

    struct SessionWork {
        FileTaskQueue listings{kListingWorkers, kListingsWaiting};
        FileTaskQueue downloads{kDownloadWorkers, kDownloadsWaiting};
        FileTaskQueue writes{1, SIZE_MAX};
        size_t openUploads = 0;
        std::deque<UploadPtr> waiting;
        size_t pendingWriteBytes = 0;
        bool closed = false;
    };
    using WorkPtr = std::shared_ptr<SessionWork>;

    // ---- dispatch and answers (host_file_channel.cpp)
    void refuse(const std::string& sessionId, const std::string& type, const json& message);
    void handleFileCancel(const std::string& sessionId, const json& message);
    void handleFileAccept(const std::string& sessionId, const json& message);
    void handleFileChunkHeader(const std::string& sessionId, const json& message);
    WorkPtr workLocked(const std::string& sessionId);
    void sendError(const std::string& sessionId, const std::string& transferId, const std::string& error);

    // ---- hooks, through the gate
    std::optional<bool> permission(const std::string& sessionId);
    bool send(const std::string& sessionId, const json& message);
    bool sendPair(const std::string& sessionId, const json& header, const std::byte* data, size_t length);
    std::optional<size_t> bufferedAmount(const std::string& sessionId);
    std::string home();
    // Sleeps while more than kMaxBufferedBytes wait on the session's channel; false when the
    // session went or `gone` says the work is no longer wanted.
    bool waitForRoom(const std::string& sessionId, const std::function<bool()>& gone);

    // ---- listings and downloads (host_file_tasks.cpp)
    void handleDirRequest(const std::string& sessionId, const json& message);
    void handleFileRequest(const std::string& sessionId, const json& message);
    void listFolder(const std::string& sessionId, const std::string& requestId, const std::string& path);
    void streamDownload(const std::string& sessionId, const std::string& transferId, const std::string& path,
                        const std::shared_ptr<std::atomic<bool>>& cancelled);

    // ---- uploads (host_file_uploads.cpp)
    void handleFileOffer(const std::string& sessionId, const json& message);
    void handleFileConflictResolve(const std::string& sessionId, const json& message);
    void handleFileComplete(const std::string& sessionId, const json& message);
    // Lets the upload open its file now, or puts it in line; false when the line is full.
    bool admitLocked(const UploadPtr& up);
    void startOpenLocked(const WorkPtr& work, const UploadPtr& up);
    void openUpload(const UploadPtr& up);
    void writeChunk(const WorkPtr& work, const UploadPtr& up, const std::vector<std::byte>& bytes);
    void reportWriteFailure(const UploadPtr& up, const char* why);
    void commitUpload(const UploadPtr& up);
    // Forgets the upload: the record goes, queued work skips it, its slot passes on.
    void dropLocked(UploadPtr up);
    void releaseSlotLocked(const UploadPtr& up);

    HostFileService::Hooks hooks_;
    std::atomic<bool> stopping_{false};

    std::shared_mutex gateMutex_;
    bool gateOpen_ = true;

    mutable std::mutex mutex_;
    std::condition_variable writeRoom_;
    std::map<Key, UploadPtr> uploads_;
    std::unordered_map<std::string, std::string> pendingHeader_;
    std::map<Key, std::shared_ptr<std::atomic<bool>>> downloads_;
    std::unordered_map<std::string, WorkPtr> work_;
};

}  // namespace quorvin::filetransfer
