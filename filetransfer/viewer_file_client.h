// The viewer's end of the "file-transfer" data channel: what the file-transfer window calls to
// list host folders, download host files into a local target, upload local files into a host
// folder, settle conflicts and cancel, and the slots through which it hears the outcome.
// Files are streamed both ways: an upload reads each chunk from the open local file, a download
// collects its chunks in a private temporary file beside its target.
//
// Threads: the channel callbacks (onFileChannel*) arrive on the data channel's thread, the
// operations from the window's main thread and its upload queue, the upload runs on one worker
// ("fileSendThread") whose file is opened and read on a reader thread of its own, each
// download's disk work on its writer's thread, and the watch of the uploads the host is storing
// on the dispatch layer's timers. `mutex_` guards the download
// records, the pending header, the cancelled ids, the upload's answer and the uploads being
// stored; `slotsMutex_` guards the slots, which are called on a copy taken under it and never
// with either lock held. A writer's task stuck in the file system may outlive the client: it
// reaches the client only through a shared record the destructor clears first. The upload's
// reader never reaches the client at all: the worker waits for each of its answers with the
// upload's stop checks, so a source disk that holds a read never holds the worker's join.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "filetransfer/file_channel_protocol.h"
#include "filetransfer/partial_file.h"
#include "filetransfer/transfer_writer.h"
#include "platform/dispatch.h"

namespace quorvin::platform {
class Clock;
}
namespace quorvin {
class LogRateLimiter;
}

namespace quorvin::filetransfer {

class ViewerFileClient {
public:
    using json = nlohmann::json;

    struct DirEntry {
        std::string name;
        bool isDir = false;
        uint64_t size = 0;
        int64_t modified = 0;  // whole seconds since 1970; 0 unknown
    };
    struct FileTransferInfo {
        std::string transferId;
        std::string name;
        uint64_t size = 0;
        int32_t totalChunks = 0;
    };
    struct FileConflictInfo {
        std::string transferId;
        std::string existingName;
        uint64_t existingSize = 0;
        int64_t existingModified = 0;
        std::string existingPath;
        std::string newName;
        uint64_t newSize = 0;
        int64_t newModified = 0;
    };

    // Each may be empty. onDownloadComplete names the local file the download now is. Every
    // slot but onDirectoryListing names a transfer this client runs (asked for, offered, under
    // way or being stored): the host's word of any other id raises nothing. Progress comes once
    // per chunk; a transfer ends once.
    struct Slots {
        std::function<void(const std::string& requestId, const std::string& path, const std::vector<DirEntry>& entries,
                           const std::string& error)>
            onDirectoryListing;
        std::function<void(const FileTransferInfo& offer)> onFileOffer;
        std::function<void(const std::string& transferId, int32_t received, int32_t total)> onDownloadProgress;
        std::function<void(const std::string& transferId, const std::string& name, const std::string& localPath)>
            onDownloadComplete;
        std::function<void(const std::string& transferId, int32_t sent, int32_t total)> onUploadProgress;
        // The upload is stored on the host: its own word when it reports its disk's progress,
        // else the moment the last chunk and "file-complete" went out.
        std::function<void(const std::string& transferId)> onUploadComplete;
        std::function<void(const std::string& transferId, const std::string& error)> onFileTransferError;
        std::function<void(const FileConflictInfo& conflict)> onFileConflict;
    };

    struct Hooks {
        // A text message on the channel; false when there is no channel to send on.
        std::function<bool(const json& message)> send;
        // One binary chunk; false when there is no channel.
        std::function<bool(const std::byte* data, size_t length)> sendData;
        // Bytes waiting on the channel; nullopt when there is no channel.
        std::function<std::optional<size_t>()> bufferedAmount;
        // The connection is running and its input channel connected.
        std::function<bool()> sessionUp;
        // Writes of downloaded chunks (on the download's writer thread); empty is pwrite(2).
        PartialFile::WriteFn writeFile;
        // Reads of the file being uploaded (on the upload's reader thread); empty is pread(2).
        ChunkReadFn readFile;
        // What one download's writer may hold queued; 0 is kMaxQueuedDownloadBytes.
        size_t downloadQueueBytes = 0;
        // Times an upload whose window stays full; null is the process clock.
        platform::Clock* clock = nullptr;
        // The budget the lines the host's file messages cause go through, under `logGroup`
        // (shared with the session's other channels when the owner hands one in); null gives
        // the client a budget of its own.
        std::shared_ptr<LogRateLimiter> logBudget;
        std::string logGroup = "files";
    };

    // A download's chunks wait for its disk in a queue of at most this many bytes. A host that
    // keeps to the flow-control window never comes near it; one that does not announce flow
    // control can be slowed only by not reading the channel, which would stall the session's
    // other channels too, so a disk that falls this far behind ends the download with
    // kDiskTooSlow, and the host is told.
    static constexpr size_t kMaxQueuedDownloadBytes = size_t{16} << 20;
    static constexpr const char* kDiskTooSlow = "disk_too_slow";
    // An upload's window stayed full with no word of progress from the host's disk for
    // kFlowStallLimitMs.
    static constexpr const char* kRemoteDiskStalled = "remote_disk_stalled";
    // Every transfer the session's end stops ends with this.
    static constexpr const char* kSessionEnded = "session_ended";
    // An upload whose last byte went out and whose host then said nothing of it (no
    // "file-saved", no error, no word of progress of its disk) for kFlowStallLimitMs, or did not
    // confirm it within storingCeilingMs(size): the host did not confirm the file.
    static constexpr const char* kHostNotConfirmed = "host_not_confirmed";
    // The slowest disk the storing wait allows for: a host may still be bringing a whole file
    // to its disk after the last chunk went out (the unwritten window, then the flush of what
    // its cache held of the file), and a USB 2 stick or a busy network share still manages a
    // few MiB/s; 1 MiB/s leaves room below that.
    static constexpr uint64_t kStoringFloorBytesPerSecond = uint64_t{1} << 20;
    // The whole wait for the host to confirm an upload of `size` bytes, from its "file-complete":
    // a minute, plus the time the file takes at kStoringFloorBytesPerSecond. Each word of
    // progress ("file-written" with a larger count) restarts the minute without word, never
    // this ceiling, so a host repeating itself or creeping a byte at a time keeps no row waiting
    // for long.
    static constexpr int64_t storingCeilingMs(uint64_t size) {
        return kFlowStallLimitMs +
               static_cast<int64_t>((size * 1000 + kStoringFloorBytesPerSecond - 1) / kStoringFloorBytesPerSecond);
    }
    // What the teardown waits at most for the downloads' writers to run down; a writer stuck in
    // the file system finishes (and removes its temporary file) on its own after. The upload's
    // reader is not waited for at all: a read stuck in the file system ends on its own, and its
    // file is closed then.
    static constexpr std::chrono::milliseconds kLeaveBound{1000};

    // How long the upload waits for the host's answer: `polls` looks, `interval` apart.
    struct AcceptWait {
        std::chrono::milliseconds interval{50};
        int polls = 600;
    };

    explicit ViewerFileClient(Hooks hooks);
    ~ViewerFileClient();
    ViewerFileClient(const ViewerFileClient&) = delete;
    ViewerFileClient& operator=(const ViewerFileClient&) = delete;

    void setSlots(Slots slots);
    void updateSlots(const std::function<void(Slots&)>& change);
    void clearSlots() { setSlots({}); }
    void setAcceptWait(AcceptWait wait);

    static std::string generateFileTransferId();

    // What one listing may hold while its pages are collected, counted as each entry's record
    // and name; a folder beyond it fails with kListingTooLarge as its error.
    static constexpr size_t kMaxListingBytes = size_t{8} << 20;
    static constexpr const char* kListingTooLarge = "listing_too_large";

    // ---- operations (main thread, upload queue) ----
    // Asks for a listing; only the answer to an id asked for (and still awaited: the last few
    // requests) is handed on, once, whole.
    void requestDirectory(const std::string& path, const std::string& requestId);
    // Downloads the host file into `localTarget` (a full local path the caller chose and checked).
    // With `replaceExisting` false a file that appears at the target meanwhile is kept and the
    // download fails instead.
    void downloadFile(const std::string& remotePath, const std::string& transferId, const std::string& localTarget,
                      bool replaceExisting = false);
    // Starts an upload; false when the channel is not open or one runs already (nothing raised),
    // or when the session has ended (kSessionEnded raised for it).
    bool sendFile(const std::string& localPath, const std::string& remoteFolder, const std::string& transferId);
    void acceptFileTransfer(const std::string& transferId);
    // onFileConflict is raised only for the upload this client offered and still waits on, once
    // per offer; the host's conflict for any other id is dropped.
    void resolveFileConflict(const std::string& transferId, const std::string& action);
    void cancelFileTransfer(const std::string& transferId);
    bool isFileTransferActive() const;
    // What the listings awaited hold now (entryBytes of their entries), and how many there are.
    size_t collectedListingBytes() const;
    size_t awaitedListings() const;
    bool fileChannelOpen() const { return fileChannelOpen_.load(); }

    // ---- the channel (data channel's thread) ----
    void onFileChannelOpen();
    void onFileChannelJson(const json& message);
    void onFileChannelBinary(const std::byte* data, size_t length);

    // Stops the running upload and joins its worker; true when there was a worker. The
    // connection's teardown calls it before the channel goes. The worker never waits for the
    // source disk itself (only for its reader's answer, with the stop checks), so this returns
    // promptly even while a read is held.
    bool stopUpload();
    // The session is over: the upload stops, every download ends (its writer drops what it
    // queued and removes its temporary file), and awaited listings are forgotten; nothing is
    // raised but kSessionEnded for each transfer it stopped. Never waits, so the session's
    // verdict may call it on any thread.
    void endSession();
    // endSession, then waits for the upload worker, and for the download writers at most
    // kLeaveBound; the teardown calls it.
    void dropDownloads();

private:
    struct Download {
        std::string target;
        bool replace = false;
    };
    // A download's file, used by its writer's tasks only (on the writer's thread); `stopped` is
    // set by whoever ends the download otherwise (a cancel, an error, the session's end).
    struct DownloadDisk {
        PartialFile file;
        bool failed = false;
        std::atomic<bool> stopped{false};
        // With flow control: the host waits for word of what is written.
        bool flow = false;
        uint64_t size = 0;
        uint64_t written = 0;
        uint64_t reported = 0;
    };
    struct IncomingFile {
        std::string name;
        uint64_t size = 0;
        int32_t totalChunks = 0;
        int32_t receivedChunks = 0;
        uint64_t queuedBytes = 0;  // handed to the writer
        bool overrun = false;
        bool replace = false;
        std::shared_ptr<DownloadDisk> disk;
        std::shared_ptr<TransferWriter> writer;
    };
    // A listing asked for whose pages are still coming.
    struct PagedListing {
        bool started = false;
        std::string path;
        std::vector<DirEntry> entries;
        size_t bytes = 0;  // what the entries kept so far cost (entryBytes)
    };
    enum class Answer { None, Accept, Reject, Error };
    struct UploadSource;

    void fileSendWorker(std::string localPath, std::string remoteFolder, std::string transferId);
    // Waits for the host's answer to the offer; true only for "file-accept". Every other end
    // (refused, failed, no answer in time) is reported, and the host told of a time-out.
    bool awaitAcceptance(const std::string& transferId);
    // Sends every chunk as a header and its bytes, each read by `reader` into `source`; false
    // when the upload stopped on the way.
    bool sendChunks(TransferWriter& reader, const std::shared_ptr<UploadSource>& source, uint64_t size,
                    int32_t totalChunks, const std::string& name, const std::string& localPath,
                    const std::string& transferId);
    // Runs `task` on the upload's reader and waits for it to finish; false, without waiting
    // further, once the upload stops (the task then finishes alone, on the reader).
    bool askSource(TransferWriter& reader, const std::shared_ptr<UploadSource>& source,
                   std::function<void(UploadSource&)> task, const std::string& transferId);
    // The running upload is to stop: stopped, cancelled, or its session gone.
    bool uploadStopped(const std::string& transferId) const;
    // With flow control, waits until `length` more bytes fit the window; false when the upload
    // stopped meanwhile or the host's disk made no progress for kFlowStallLimitMs (reported).
    bool waitForWindow(size_t length, const std::string& name, const std::string& transferId);
    int64_t nowMs() const;
    void finishUpload();
    bool cancelledLocked(const std::string& transferId) const;
    void rememberCancelledLocked(const std::string& transferId);
    // A transfer this client runs: a download asked for or under way, the upload offered or
    // under way, one being stored, or one of the last uploads sent whole to a host that does not
    // report storing. Only these hear the host's errors and cancels. mutex_ held.
    bool ownsTransferLocked(const std::string& transferId) const;
    void rememberUnconfirmedLocked(const std::string& transferId);
    void forgetUnconfirmedLocked(const std::string& transferId);
    void handleOffer(const std::string& transferId, const json& message);
    void handleListing(const json& message);
    void forgetListing(const std::string& requestId);
    void forgetListingLocked(const std::string& requestId);
    // The download's disk failed (on its writer's thread): it ends on both ends, once.
    void failDownloadDisk(const std::string& transferId, const std::shared_ptr<TransferWriter>& writer,
                          const std::string& error);
    // Ends a download record taken out of the table: its writer drops what it queued and
    // removes the temporary file. mutex_ held.
    void stopDownloadLocked(IncomingFile& record);
    // Keeps a writer until its thread has ended, and joins those that have. mutex_ held.
    void retireWriterLocked(std::shared_ptr<TransferWriter> writer);
    // stopDownloadLocked on the record of `transferId` and removes it; false when none.
    bool eraseDownloadLocked(const std::string& transferId);
    void handleComplete(const std::string& transferId);
    // The watch of an upload the host is storing: ends it when the host gave no word of progress
    // of it for kFlowStallLimitMs, or its ceiling (storingCeilingMs) has passed, else looks again
    // when the earlier of the two would be over.
    void watchStoringLocked(const std::string& transferId, int64_t delayMs);
    void checkStoring(const std::string& transferId);
    // An upload being stored leaves the watch; false when it was not watched. mutex_ held.
    bool forgetStoringLocked(const std::string& transferId);
    void raiseError(const std::string& transferId, const std::string& error);
    bool send(const json& message);
    Slots slots() const;

    Hooks hooks_;
    std::atomic<bool> fileChannelOpen_{false};
    std::atomic<bool> uploadInProgress_{false};
    // endSession has run and no channel opened since.
    std::atomic<bool> sessionOver_{false};

    mutable std::mutex slotsMutex_;
    Slots slots_;
    AcceptWait acceptWait_;

    mutable std::mutex mutex_;
    std::condition_variable answerCv_;
    std::unordered_map<std::string, Download> requested_;
    std::unordered_map<std::string, IncomingFile> incomingFiles_;
    std::string currentChunkTransferId_;
    std::unordered_set<std::string> cancelled_;
    std::unordered_map<std::string, PagedListing> listings_;
    std::deque<std::string> listingOrder_;
    std::deque<std::string> cancelledOrder_;
    std::string currentUploadId_;
    // The one id the upload worker waits on and the host's answer to it.
    std::string waitingId_;
    Answer answer_ = Answer::None;
    // The host's conflict for waitingId_ was handed on (once per offer).
    bool conflictRaised_ = false;
    // The running upload's flow control: the host's word, and how much its disk has written.
    bool uploadFlow_ = false;
    uint64_t uploadWritten_ = 0;
    uint64_t uploadSent_ = 0;
    // The uploads whose "file-complete" went out and whose host reports when they are stored,
    // each with what the host said its disk holds, the time it last said more, the end of the
    // whole wait and the timer that watches it.
    struct Storing {
        std::string name;
        uint64_t size = 0;
        uint64_t written = 0;
        int64_t lastProgressMs = 0;
        int64_t deadlineMs = 0;
        platform::TimerHandle timer;
    };
    std::unordered_map<std::string, Storing> storing_;
    // The last uploads sent whole to a host that does not say when they are stored (bounded).
    std::deque<std::string> unconfirmed_;

    // Writers whose downloads are over but whose threads may still be running down.
    std::vector<std::shared_ptr<TransferWriter>> retiredWriters_;

    // Guards the worker's handle between sendFile (the upload queue) and stopUpload (the
    // teardown); neither holds it but to start or join the worker, which never takes it.
    std::mutex threadMutex_;
    std::thread fileSendThread_;

    // What work outliving the client reaches it through (see the top).
    struct Life;
    std::shared_ptr<Life> life_;
    std::shared_ptr<LogRateLimiter> logBudget_;
};

}  // namespace quorvin::filetransfer
