// The state and steps behind HostFileService (its public face is host_file_channel.h): the
// session's uploads and downloads, each session's bounded workers, each upload's own writer,
// and the gate through which every hook is called, closed for good by stop().
//
// Threads: as HostFileService. `mutex_` guards the upload records (their queued bytes
// included), the pending chunk headers, the download cancel flags and the per-session work
// records; it is never held while a hook is called or a file is touched, and the channel's
// thread never waits on anything but it. `gateMutex_` is held shared around each hook call and
// taken exclusively once, by stop().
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
#include "base/log_rate_limiter.h"
#include "filetransfer/file_task_queue.h"
#include "filetransfer/host_file_channel.h"
#include "filetransfer/transfer_writer.h"

namespace quorvin::filetransfer {

// How many of one session's listings and downloads run at once, and how many more may wait.
inline constexpr size_t kListingWorkers = 2;
inline constexpr size_t kListingsWaiting = 16;
inline constexpr size_t kDownloadWorkers = 2;
inline constexpr size_t kDownloadsWaiting = 64;
// Uploads of one session that hold their temporary file (two descriptors each) at once, and
// offers that wait for anything else: their destination's check, a free slot, or the
// viewer's answer to a conflict. Beyond that an offer is refused; a viewer's own window sends
// one at a time.
inline constexpr size_t kOpenUploads = 4;
inline constexpr size_t kUploadsWaiting = 64;
// Received chunks of one session waiting for its uploads' writers. The channel's thread never
// waits for the disk (it carries the session's input, control and clipboard too), and the
// engine reads the connection on regardless, so a chunk beyond this fails its upload at once
// instead: a viewer that keeps to the flow-control window never comes near it, and without
// flow control a disk that far behind a viewer's sending is not keeping up.
inline constexpr size_t kMaxQueuedChunkBytes = 16u << 20;
// What a stop waits at most for file work that is still running.
inline constexpr std::chrono::milliseconds kStopBound{5000};

// The error a refused request is answered with when its session's queue is full.
inline constexpr const char* kTooManyTransfers = "Too many transfers";

class HostFileCore : public std::enable_shared_from_this<HostFileCore> {
public:
    using json = nlohmann::json;
    using Key = std::pair<std::string, std::string>;  // session id, transfer id

    explicit HostFileCore(HostFileService::Hooks hooks);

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
        // The viewer keeps to a window of what this host reports written.
        bool flow = false;
        // A chunk went beyond the offer: completion fails.
        bool overrun = false;
        // Forgotten (cancelled, failed, replaced, its session gone): queued work skips it.
        std::atomic<bool> dropped{false};
        // The upload's own writer, from its slot on: the open, every chunk and the commit run on
        // it in order, so one slow disk holds back only the uploads that write to it.
        std::shared_ptr<TransferWriter> writer;
        // Touched only on the upload's writer.
        PartialFile file;
        uint64_t reported = 0;
    };
    using UploadPtr = std::shared_ptr<Upload>;

    struct SessionWork {
        FileTaskQueue listings{kListingWorkers, kListingsWaiting};
        FileTaskQueue downloads{kDownloadWorkers, kDownloadsWaiting};
        // Offers' destination checks (the home folder, the existing file), one at a time.
        FileTaskQueue offers{1, kUploadsWaiting};
        size_t openUploads = 0;
        // The uploads that hold a slot, for their writers' stop.
        std::vector<UploadPtr> open;
        std::deque<UploadPtr> waiting;
        bool closed = false;
    };
    using WorkPtr = std::shared_ptr<SessionWork>;

    // One download on its way: cancelled by the viewer (or the session's end), and, when the
    // viewer reports its disk's progress, how much it has written.
    struct Sending {
        std::atomic<bool> cancelled{false};
        std::atomic<uint64_t> written{0};
        bool flow = false;
    };
    using SendingPtr = std::shared_ptr<Sending>;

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
                        const SendingPtr& sending);
    // With flow control, waits until `length` more bytes fit the viewer's window; false when
    // the download stopped, or the viewer's disk made no progress for kFlowStallLimitMs
    // (then both ends are told).
    bool waitForWindow(const std::string& sessionId, const std::string& transferId, const std::string& name,
                       const SendingPtr& sending, uint64_t sent, size_t length);
    void handleFileWritten(const std::string& sessionId, const json& message);
    int64_t nowMs() const;

    // ---- uploads (host_file_uploads.cpp)
    void handleFileOffer(const std::string& sessionId, const json& message);
    // The rest of an offer, on the session's offer worker: its folder, its conflict check, its
    // answer.
    void checkOffer(const UploadPtr& up, const std::string& savePath, int64_t modified);
    // The session's offers that hold no slot: being checked, in line or in conflict.
    size_t waitingOffersLocked(const std::string& sessionId) const;
    void handleFileConflictResolve(const std::string& sessionId, const json& message);
    void handleFileComplete(const std::string& sessionId, const json& message);
    // Lets the upload open its file now, or puts it in line; false when the line is full.
    bool admitLocked(const UploadPtr& up);
    void startOpenLocked(const WorkPtr& work, const UploadPtr& up);
    void openUpload(const UploadPtr& up);
    void writeChunk(const UploadPtr& up, const std::vector<std::byte>& bytes);
    // What the session's writers hold queued. mutex_ held.
    size_t queuedBytesLocked(const WorkPtr& work) const;
    // Stops the session's queues and its uploads' writers (work not started is dropped), and
    // waits for the writes under way, and with `waitForReads` the listings, downloads and
    // offer checks too, until `deadline` at most; false when some of it is still running.
    static bool stopWork(SessionWork& work, std::chrono::steady_clock::time_point deadline, bool waitForReads);
    // Logs why the upload could not be stored and tells the viewer with `error`.
    void reportWriteFailure(const UploadPtr& up, const char* why, const char* error);
    void commitUpload(const UploadPtr& up);
    // Forgets the upload: the record goes, queued work skips it, its slot passes on.
    void dropLocked(UploadPtr up);
    void releaseSlotLocked(const UploadPtr& up);

    HostFileService::Hooks hooks_;
    // The per-session budget of the lines a viewer's messages cause.
    const std::shared_ptr<LogRateLimiter> logBudget_;
    std::atomic<bool> stopping_{false};

    std::shared_mutex gateMutex_;
    bool gateOpen_ = true;

    mutable std::mutex mutex_;
    std::map<Key, UploadPtr> uploads_;
    std::unordered_map<std::string, std::string> pendingHeader_;
    std::map<Key, SendingPtr> downloads_;
    std::unordered_map<std::string, WorkPtr> work_;
};

}  // namespace quorvin::filetransfer
