#include "filetransfer/viewer_file_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <shared_mutex>
#include <system_error>

#include "base/clock.h"
#include "base/log_text.h"
#include "base/log_rate_limiter.h"
#include "base/logger.h"
#include "base/thread_join.h"
#include "filetransfer/file_channel_protocol.h"

namespace quorvin::filetransfer {

namespace {

constexpr const char* kTag = "Viewer";
// While more than kMaxBufferedBytes wait on the channel, the upload looks again this often.
constexpr auto kDrainPoll = std::chrono::milliseconds(5);
// Cancelled ids are remembered so their late messages are dropped; a window of recent ones is
// enough (a cancelled transfer's stragglers arrive within moments), and the set stays bounded.
constexpr size_t kCancelledKept = 256;
// Uploads sent whole to a host that does not report its disk: the last few, whose commit may
// still fail on the host.
constexpr size_t kUnconfirmedKept = 16;
// Listings asked for and not yet answered whole; a window asks for one folder at a time, so an
// older one still awaited beyond these is given up (its late pages are then dropped).
constexpr size_t kListingsAwaited = 4;

// What one entry costs while its listing's pages are collected: the record and its name.
size_t entryBytes(const ViewerFileClient::DirEntry& entry) { return sizeof(entry) + entry.name.size(); }

// While the upload's reader has a request, the worker looks this often whether the upload was
// stopped meanwhile; the reader's answer itself wakes it at once.
constexpr auto kSourcePoll = std::chrono::milliseconds(10);

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// The client as the work that may outlive it sees it: each use holds the record's lock shared,
// and the destructor, clearing the pointer under it exclusively, waits for a use under way.
struct ViewerFileClient::Life {
    std::shared_mutex mutex;
    ViewerFileClient* client = nullptr;

    // Runs fn(client) while the client lives; false when it has gone.
    template <class Fn>
    bool with(Fn&& fn) {
        std::shared_lock<std::shared_mutex> lock(mutex);
        if (!client) return false;
        fn(*client);
        return true;
    }
    void end() {
        std::unique_lock<std::shared_mutex> lock(mutex);
        client = nullptr;
    }
};

// The file an upload reads and the one request at a time its reader serves. The reader is a
// TransferWriter (a detached thread of its own) whose tasks hold this record, and nothing of
// the client: a read (or open) a stalled disk holds finishes on its own when the call
// returns, touching only this record, and the file is closed when the last task lets go of it.
// The worker touches the answer fields only once `ready` says the request is over.
struct ViewerFileClient::UploadSource {
    std::mutex mutex;
    std::condition_variable answered;
    bool ready = false;
    ChunkReadFn read;
    // The open's answer.
    int fd = -1;
    int openError = 0;
    struct stat st {};
    // A read's answer.
    std::optional<size_t> length;
    std::vector<std::byte> chunk = std::vector<std::byte>(kChunkSize);

    ~UploadSource() {
        if (fd >= 0) ::close(fd);
    }
};

ViewerFileClient::ViewerFileClient(Hooks hooks)
    : hooks_(std::move(hooks)),
      life_(std::make_shared<Life>()),
      logBudget_(hooks_.logBudget ? hooks_.logBudget
                                  : std::make_shared<LogRateLimiter>(LogRateLimiter::Budget{},
                                                                     LogRateLimiter::logUnder(kTag), hooks_.clock)) {
    life_->client = this;
}

ViewerFileClient::~ViewerFileClient() {
    // From here a writer's task, or a timer, that finds the client gone leaves it alone.
    life_->end();
    stopUpload();
    dropDownloads();
}

void ViewerFileClient::setSlots(Slots slots) {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    slots_ = std::move(slots);
}

void ViewerFileClient::updateSlots(const std::function<void(Slots&)>& change) {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    change(slots_);
}

void ViewerFileClient::setAcceptWait(AcceptWait wait) {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    acceptWait_ = wait;
}

ViewerFileClient::Slots ViewerFileClient::slots() const {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    return slots_;
}

std::string ViewerFileClient::generateFileTransferId() { return generateTransferId(); }

bool ViewerFileClient::send(const json& message) { return hooks_.send && hooks_.send(message); }

void ViewerFileClient::raiseError(const std::string& transferId, const std::string& error) {
    if (auto slot = slots().onFileTransferError) slot(transferId, error);
}

bool ViewerFileClient::cancelledLocked(const std::string& transferId) const { return cancelled_.count(transferId) != 0; }

void ViewerFileClient::retireWriterLocked(std::shared_ptr<TransferWriter> writer) {
    // Those whose threads have run their last task are let go.
    for (auto it = retiredWriters_.begin(); it != retiredWriters_.end();) {
        if ((*it)->done()) {
            it = retiredWriters_.erase(it);
        } else {
            ++it;
        }
    }
    if (writer) retiredWriters_.push_back(std::move(writer));
}

void ViewerFileClient::stopDownloadLocked(IncomingFile& record) {
    if (!record.writer) return;
    if (record.disk) record.disk->stopped = true;
    // The temporary file goes on the writer's thread, after the write running now, if any.
    record.writer->abort([disk = record.disk] {
        if (disk) disk->file.discard();
    });
    retireWriterLocked(std::move(record.writer));
}

bool ViewerFileClient::eraseDownloadLocked(const std::string& transferId) {
    auto it = incomingFiles_.find(transferId);
    if (it == incomingFiles_.end()) return false;
    stopDownloadLocked(it->second);
    incomingFiles_.erase(it);
    return true;
}

void ViewerFileClient::rememberCancelledLocked(const std::string& transferId) {
    if (!cancelled_.insert(transferId).second) return;
    cancelledOrder_.push_back(transferId);
    while (cancelledOrder_.size() > kCancelledKept) {
        cancelled_.erase(cancelledOrder_.front());
        cancelledOrder_.pop_front();
    }
}

bool ViewerFileClient::ownsTransferLocked(const std::string& transferId) const {
    if (transferId.empty()) return false;
    return requested_.count(transferId) != 0 || incomingFiles_.count(transferId) != 0 ||
           transferId == waitingId_ || transferId == currentUploadId_ || storing_.count(transferId) != 0 ||
           std::find(unconfirmed_.begin(), unconfirmed_.end(), transferId) != unconfirmed_.end();
}

void ViewerFileClient::rememberUnconfirmedLocked(const std::string& transferId) {
    unconfirmed_.push_back(transferId);
    while (unconfirmed_.size() > kUnconfirmedKept) unconfirmed_.pop_front();
}

void ViewerFileClient::forgetUnconfirmedLocked(const std::string& transferId) {
    const auto it = std::find(unconfirmed_.begin(), unconfirmed_.end(), transferId);
    if (it != unconfirmed_.end()) unconfirmed_.erase(it);
}

// ---- operations -------------------------------------------------------------------------

void ViewerFileClient::requestDirectory(const std::string& path, const std::string& requestId) {
    if (!fileChannelOpen_) return;
    {
        // Only an answer to a request of ours is taken: the id is awaited until its last page.
        std::lock_guard<std::mutex> lock(mutex_);
        if (listings_.find(requestId) == listings_.end()) {
            if (listingOrder_.size() >= kListingsAwaited) {
                listings_.erase(listingOrder_.front());
                listingOrder_.pop_front();
            }
            listingOrder_.push_back(requestId);
        }
        listings_[requestId] = PagedListing{};
    }
    if (!send(json{{"type", "dir-request"}, {"requestId", requestId}, {"path", path}})) forgetListing(requestId);
}

void ViewerFileClient::forgetListing(const std::string& requestId) {
    std::lock_guard<std::mutex> lock(mutex_);
    forgetListingLocked(requestId);
}

void ViewerFileClient::forgetListingLocked(const std::string& requestId) {
    listings_.erase(requestId);
    const auto it = std::find(listingOrder_.begin(), listingOrder_.end(), requestId);
    if (it != listingOrder_.end()) listingOrder_.erase(it);
}

void ViewerFileClient::downloadFile(const std::string& remotePath, const std::string& transferId,
                                    const std::string& localTarget, bool replaceExisting) {
    if (!fileChannelOpen_ || transferId.empty() || localTarget.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_[transferId] = Download{localTarget, replaceExisting};
    }
    if (!send(json{{"type", "file-request"}, {"transferId", transferId}, {"path", remotePath}, {kFlowControlKey, true}})) {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_.erase(transferId);
    }
}

void ViewerFileClient::acceptFileTransfer(const std::string& transferId) {
    send(json{{"type", "file-accept"}, {"transferId", transferId}});
}

void ViewerFileClient::resolveFileConflict(const std::string& transferId, const std::string& action) {
    if (!fileChannelOpen_) return;
    {
        // An answer for an upload that already ended (timed out, cancelled) copies nothing.
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelledLocked(transferId)) return;
    }
    Logger::log(LogLevel::Basic, kTag, "Resolve conflict: %s → %s", transferId.c_str(), action.c_str());
    send(json{{"type", "file-conflict-resolve"}, {"transferId", transferId}, {"action", action}});
}

void ViewerFileClient::cancelFileTransfer(const std::string& transferId) {
    if (transferId.empty()) return;
    Logger::log(LogLevel::Basic, kTag, "Cancelling file transfer: %s", transferId.c_str());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rememberCancelledLocked(transferId);
        requested_.erase(transferId);
        eraseDownloadLocked(transferId);
        if (currentChunkTransferId_ == transferId) currentChunkTransferId_.clear();
        if (transferId == currentUploadId_) uploadInProgress_ = false;
        forgetStoringLocked(transferId);
    }
    answerCv_.notify_all();
    if (fileChannelOpen_) send(json{{"type", "file-cancel"}, {"transferId", transferId}});
}

bool ViewerFileClient::isFileTransferActive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uploadInProgress_ || !incomingFiles_.empty() || !requested_.empty()) return true;
    // A download whose last chunk came is active until its file is committed.
    for (const auto& writer : retiredWriters_)
        if (!writer->settled()) return true;
    return false;
}

size_t ViewerFileClient::collectedListingBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t bytes = 0;
    for (const auto& [id, listing] : listings_) bytes += listing.bytes;
    return bytes;
}

size_t ViewerFileClient::awaitedListings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listings_.size();
}

bool ViewerFileClient::sendFile(const std::string& localPath, const std::string& remoteFolder,
                                const std::string& transferId) {
    if (sessionOver_ && !fileChannelOpen_) {
        // An upload that waited for its turn while the session ended is told so.
        raiseError(transferId, kSessionEnded);
        return false;
    }
    if (!hooks_.send || !fileChannelOpen_) return false;
    if (uploadInProgress_) return false;
    std::lock_guard<std::mutex> thread(threadMutex_);
    // A stopped or cancelled upload's worker is on its way out (it stops at its next look):
    // it ends before the next upload begins, so its own end never clears the new one's state.
    if (fileSendThread_.joinable()) fileSendThread_.join();
    if (uploadInProgress_.exchange(true)) return false;
    try {
        fileSendThread_ = std::thread(&ViewerFileClient::fileSendWorker, this, localPath, remoteFolder, transferId);
    } catch (const std::system_error& e) {
        Logger::log(LogLevel::Basic, kTag, "File send not started: %s", e.what());
        uploadInProgress_ = false;
        return false;
    }
    return true;
}

bool ViewerFileClient::stopUpload() {
    uploadInProgress_ = false;
    answerCv_.notify_all();
    std::lock_guard<std::mutex> thread(threadMutex_);
    if (!fileSendThread_.joinable()) return false;
    JoinThreadSafely(fileSendThread_, "fileSendThread");
    return true;
}

void ViewerFileClient::endSession() {
    std::vector<std::string> stopped;
    fileChannelOpen_ = false;
    sessionOver_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uploadInProgress_ = false;
        for (auto& [id, wanted] : requested_) stopped.push_back(id);
        requested_.clear();
        for (auto& [id, record] : incomingFiles_) {
            stopDownloadLocked(record);
            stopped.push_back(id);
        }
        incomingFiles_.clear();
        // The running upload (and those whose storing was awaited) end here too; its worker,
        // finding it cancelled, says nothing more of it.
        std::vector<std::string> uploads;
        if (!currentUploadId_.empty()) uploads.push_back(currentUploadId_);
        for (auto& [id, storing] : storing_) {
            storing.timer.cancel();
            uploads.push_back(id);
        }
        storing_.clear();
        for (const std::string& id : uploads) {
            if (cancelledLocked(id)) continue;
            rememberCancelledLocked(id);
            if (std::find(stopped.begin(), stopped.end(), id) == stopped.end()) stopped.push_back(id);
        }
        currentChunkTransferId_.clear();
        unconfirmed_.clear();
        listings_.clear();
        listingOrder_.clear();
    }
    answerCv_.notify_all();
    for (const std::string& id : stopped) {
        Logger::log(LogLevel::Basic, kTag, "File transfer ended with the session: %s", printableForLog(id).c_str());
        raiseError(id, kSessionEnded);
    }
}

void ViewerFileClient::dropDownloads() {
    endSession();
    stopUpload();
    std::vector<std::shared_ptr<TransferWriter>> writers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writers.swap(retiredWriters_);
    }
    // Each writer was aborted by endSession: what it queued is dropped and its temporary file
    // goes after the write under way. A disk that holds that write does not hold the leaving:
    // the writer is let go, and finishes (the file removed) when the call returns.
    const auto deadline = std::chrono::steady_clock::now() + kLeaveBound;
    size_t stuck = 0;
    for (auto& writer : writers) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        if (!writer->waitDone(left)) ++stuck;
    }
    if (stuck != 0)
        Logger::log(LogLevel::Basic, kTag, "File transfer: %zu download writer(s) still in the disk — left to finish alone",
                    stuck);
}

bool ViewerFileClient::forgetStoringLocked(const std::string& transferId) {
    auto it = storing_.find(transferId);
    if (it == storing_.end()) return false;
    it->second.timer.cancel();
    storing_.erase(it);
    return true;
}

void ViewerFileClient::watchStoringLocked(const std::string& transferId, int64_t delayMs) {
    auto it = storing_.find(transferId);
    if (it == storing_.end()) return;
    it->second.timer = platform::after(delayMs, platform::globalQueue(), [life = life_, transferId] {
        life->with([&](ViewerFileClient& client) { client.checkStoring(transferId); });
    });
}

void ViewerFileClient::checkStoring(const std::string& transferId) {
    std::string name;
    int64_t silentMs = 0;
    bool ceiling = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = storing_.find(transferId);
        if (it == storing_.end()) return;
        const int64_t now = platform::clock().steadyMs();
        silentMs = now - it->second.lastProgressMs;
        ceiling = now >= it->second.deadlineMs;
        if (!ceiling && silentMs < kFlowStallLimitMs) {
            // The host's disk made progress meanwhile: the minute counts from then, and the
            // ceiling of the whole wait still stands.
            watchStoringLocked(transferId, std::min(kFlowStallLimitMs - silentMs, it->second.deadlineMs - now));
            return;
        }
        name = it->second.name;
        storing_.erase(it);
        rememberCancelledLocked(transferId);
    }
    // As with a disk that takes nothing: both ends give the upload up, and the user is told the
    // host never confirmed it (it may or may not be on the host's disk).
    const LogBudgetScope budget(*logBudget_, hooks_.logGroup, "file:not-confirmed");
    if (ceiling) {
        Logger::log(LogLevel::Basic, kTag, "File not confirmed by host: %s (not stored within its ceiling)",
                    printableForLog(name).c_str());
    } else {
        Logger::log(LogLevel::Basic, kTag, "File not confirmed by host: %s (no progress for %lld ms)",
                    printableForLog(name).c_str(), static_cast<long long>(silentMs));
    }
    send(json{{"type", "file-cancel"}, {"transferId", transferId}});
    raiseError(transferId, kHostNotConfirmed);
}

// ---- the upload worker ------------------------------------------------------------------

void ViewerFileClient::finishUpload() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        currentUploadId_.clear();
        waitingId_.clear();
        answer_ = Answer::None;
        conflictRaised_ = false;
        uploadFlow_ = false;
        uploadWritten_ = 0;
        uploadSent_ = 0;
    }
    uploadInProgress_ = false;
}

void ViewerFileClient::fileSendWorker(std::string localPath, std::string remoteFolder, std::string transferId) {
    // The host's answers decide some of an upload's lines: the upload counts as one event.
    const LogBudgetScope budget(*logBudget_, hooks_.logGroup, "file:upload");
    try {
        if (transferId.empty()) transferId = generateFileTransferId();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            currentUploadId_ = transferId;
        }
        // The source file is opened and read on a thread of its own: a disk that holds a call
        // holds that thread alone, and this worker (which the leaving joins) only waits for its
        // answers while the upload has not been stopped.
        auto source = std::make_shared<UploadSource>();
        source->read = hooks_.readFile;
        std::optional<TransferWriter> reader;
        try {
            reader.emplace(kChunkSize);
        } catch (const std::system_error& e) {
            Logger::log(LogLevel::Basic, kTag, "[sender-open-failed] localPath=%s err=%s", localPath.c_str(), e.what());
            raiseError(transferId, "cannot_open_local");
            finishUpload();
            return;
        }
        const bool opened = askSource(*reader, source, [localPath](UploadSource& s) {
            s.fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (s.fd < 0) {
                s.openError = errno;
            } else if (::fstat(s.fd, &s.st) != 0) {
                s.openError = errno;
                ::close(s.fd);
                s.fd = -1;
            }
        }, transferId);
        if (!opened) {
            Logger::log(LogLevel::Basic, kTag, "File send aborted: %s", printableForLog(localPath).c_str());
            finishUpload();
            return;
        }
        const struct stat& st = source->st;
        if (source->fd < 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
            const char* why = source->fd < 0 ? std::strerror(source->openError)
                                             : (S_ISREG(st.st_mode) ? "too large" : "not a file");
            Logger::log(LogLevel::Basic, kTag, "[sender-open-failed] localPath=%s err=%s", localPath.c_str(),
                        why ? why : "unknown");
            raiseError(transferId, "cannot_open_local");
            finishUpload();
            return;
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const int32_t totalChunks = static_cast<int32_t>(chunkCountFor(size));
        const std::string name = lastPathComponent(localPath);
        Logger::log(LogLevel::Basic, kTag, "Sending file: %s (%zu bytes, %d chunks)", name.c_str(),
                    static_cast<size_t>(size), totalChunks);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waitingId_ = transferId;
            answer_ = Answer::None;
            conflictRaised_ = false;
            uploadFlow_ = false;
            uploadWritten_ = 0;
            uploadSent_ = 0;
        }
        send(json{{"type", "file-offer"},
                  {"transferId", transferId},
                  {"name", name},
                  {"size", size},
                  {"mimeType", "application/octet-stream"},
                  {"totalChunks", totalChunks},
                  {"savePath", remoteFolder},
                  {"modified", static_cast<int64_t>(st.st_mtim.tv_sec)},
                  {kFlowControlKey, true}});

        if (!awaitAcceptance(transferId) ||
            !sendChunks(*reader, source, size, totalChunks, name, localPath, transferId)) {
            finishUpload();
            return;
        }
        bool hostReports = false;
        {
            // A host that reports its disk's progress also says when the file is stored; until
            // it does, the same no-progress rule as the rest of the transfer applies, within a
            // ceiling for the whole wait.
            std::lock_guard<std::mutex> lock(mutex_);
            hostReports = uploadFlow_;
            if (!hostReports) {
                // A host that never reports may still fail its commit of the file: its word of
                // that is still this upload's.
                rememberUnconfirmedLocked(transferId);
            } else {
                const int64_t now = platform::clock().steadyMs();
                Storing& storing = storing_[transferId];
                storing.name = name;
                storing.size = size;
                storing.written = uploadWritten_;
                storing.lastProgressMs = now;
                storing.deadlineMs = now + storingCeilingMs(size);
                watchStoringLocked(transferId, kFlowStallLimitMs);
                // Sent whole, the upload is the host's to store and its record here is the one
                // above: the worker still on its way out must not make a session's end count it
                // again as an upload under way, after the host may already have said it is stored.
                currentUploadId_.clear();
            }
        }
        send(json{{"type", "file-complete"}, {"transferId", transferId}});
        Logger::log(LogLevel::Basic, kTag, "File sent: %s", name.c_str());
        if (!hostReports)
            if (auto slot = slots().onUploadComplete) slot(transferId);
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "File send failed: %s", e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "File send failed");
    }
    finishUpload();
}

bool ViewerFileClient::uploadStopped(const std::string& transferId) const {
    if (!uploadInProgress_ || (hooks_.sessionUp && !hooks_.sessionUp())) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelledLocked(transferId);
}

bool ViewerFileClient::askSource(TransferWriter& reader, const std::shared_ptr<UploadSource>& source,
                                 std::function<void(UploadSource&)> task, const std::string& transferId) {
    {
        std::lock_guard<std::mutex> lock(source->mutex);
        source->ready = false;
    }
    const bool posted = reader.post([source, task = std::move(task)] {
        task(*source);
        std::lock_guard<std::mutex> lock(source->mutex);
        source->ready = true;
        source->answered.notify_all();
    });
    if (!posted) return false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(source->mutex);
            if (source->answered.wait_for(lock, kSourcePoll, [&] { return source->ready; })) return true;
        }
        if (uploadStopped(transferId)) return false;
    }
}

bool ViewerFileClient::awaitAcceptance(const std::string& transferId) {
    AcceptWait wait;
    {
        std::lock_guard<std::mutex> lock(slotsMutex_);
        wait = acceptWait_;
    }
    Answer answer = Answer::None;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (int poll = 0; poll < wait.polls && answer_ == Answer::None; ++poll) {
            if (!uploadInProgress_ || (hooks_.sessionUp && !hooks_.sessionUp())) break;
            answerCv_.wait_for(lock, wait.interval);
        }
        answer = answer_;
        waitingId_.clear();
    }
    if (answer == Answer::Reject) {
        Logger::log(LogLevel::Basic, kTag, "File rejected: %s", transferId.c_str());
        raiseError(transferId, "rejected_by_remote");
        return false;
    }
    if (answer == Answer::Error) {  // the host's "file-error" was reported already
        return false;
    }
    if (answer != Answer::Accept) {
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled = cancelledLocked(transferId);
            rememberCancelledLocked(transferId);
        }
        if (!cancelled) {
            // The host forgets the offer (and whatever it opened for it) at once, and a late
            // answer to it, or to its conflict, starts nothing here.
            Logger::log(LogLevel::Basic, kTag, "File transfer timeout: %s", transferId.c_str());
            send(json{{"type", "file-cancel"}, {"transferId", transferId}});
            raiseError(transferId, "timed_out");
        }
        return false;
    }
    return true;
}

bool ViewerFileClient::sendChunks(TransferWriter& reader, const std::shared_ptr<UploadSource>& source, uint64_t size,
                                  int32_t totalChunks, const std::string& name, const std::string& localPath,
                                  const std::string& transferId) {
    auto aborted = [&] {
        const bool stop = uploadStopped(transferId);
        if (stop) Logger::log(LogLevel::Basic, kTag, "File send aborted: %s", name.c_str());
        return stop;
    };
    const std::vector<std::byte>& chunk = source->chunk;
    for (int32_t i = 0; i < totalChunks; ++i) {
        if (aborted()) return false;
        const auto index = static_cast<uint64_t>(i);
        if (!askSource(reader, source, [index, size](UploadSource& s) {
                s.length = readFileChunk(s.fd, index, size, s.chunk, s.read);
            }, transferId)) {
            Logger::log(LogLevel::Basic, kTag, "File send aborted: %s (a read of its file was under way)", name.c_str());
            return false;
        }
        const std::optional<size_t> read = source->length;
        const size_t length = read.value_or(0);
        if (read && !waitForWindow(length, name, transferId)) return false;
        if (!read) {
            // The file shrank or failed: the host must not keep a short copy, so it is told.
            Logger::log(LogLevel::Basic, kTag, "[sender-read-failed] localPath=%s chunk=%d", localPath.c_str(), i);
            send(json{{"type", "file-cancel"}, {"transferId", transferId}});
            raiseError(transferId, "cannot_open_local");
            return false;
        }
        send(json{{"type", "file-chunk-header"},
                  {"transferId", transferId},
                  {"chunkIndex", i},
                  {"totalChunks", totalChunks}});
        if (hooks_.sendData) hooks_.sendData(chunk.data(), length);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            uploadSent_ += length;
        }
        if (auto slot = slots().onUploadProgress) slot(transferId, i + 1, totalChunks);
        for (;;) {
            const std::optional<size_t> buffered = hooks_.bufferedAmount ? hooks_.bufferedAmount() : 0;
            if (!buffered || *buffered <= kMaxBufferedBytes) break;
            if (aborted()) return false;
            std::this_thread::sleep_for(kDrainPoll);
        }
    }
    return !aborted();
}

int64_t ViewerFileClient::nowMs() const { return (hooks_.clock ? *hooks_.clock : platform::clock()).steadyMs(); }

bool ViewerFileClient::waitForWindow(size_t length, const std::string& name, const std::string& transferId) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!uploadFlow_) return true;
    uint64_t seen = uploadWritten_;
    int64_t since = nowMs();
    while (uploadSent_ + length > uploadWritten_ + kFlowWindowBytes) {
        if (!uploadInProgress_ || cancelledLocked(transferId) || (hooks_.sessionUp && !hooks_.sessionUp())) {
            lock.unlock();
            Logger::log(LogLevel::Basic, kTag, "File send aborted: %s", name.c_str());
            return false;
        }
        const int64_t now = nowMs();
        if (uploadWritten_ != seen) {
            seen = uploadWritten_;
            since = now;
        } else if (now - since >= kFlowStallLimitMs) {
            rememberCancelledLocked(transferId);
            lock.unlock();
            // The host's disk has taken nothing for a minute: both ends give the upload up.
            Logger::log(LogLevel::Basic, kTag, "File send stopped, host disk not responding: %s (%zu bytes written)",
                        name.c_str(), static_cast<size_t>(seen));
            send(json{{"type", "file-cancel"}, {"transferId", transferId}, {"reason", kDiskStalledText}});
            raiseError(transferId, kRemoteDiskStalled);
            return false;
        }
        answerCv_.wait_for(lock, kDrainPoll);
    }
    return true;
}

// ---- the channel ------------------------------------------------------------------------

void ViewerFileClient::onFileChannelOpen() {
    sessionOver_ = false;
    fileChannelOpen_ = true;
    Logger::log(LogLevel::Basic, kTag, "File channel open — ready for file transfer");
}

void ViewerFileClient::onFileChannelJson(const json& message) {
    MessageReader reader(message);
    const std::string type = reader.text("type");
    const std::string transferId = reader.text("transferId");
    if (!reader.ok()) return;
    // The host decides how often its messages come: the lines they cause are budgeted per type
    // (an unknown type under one key, whatever it is called).
    const bool known = type == "dir-response" || type == "file-offer" || type == "file-accept" ||
                       type == "file-reject" || type == "file-chunk-header" || type == "file-written" ||
                       type == "file-saved" || type == "file-complete" || type == "file-conflict" ||
                       type == "file-error" || type == "file-cancel";
    const LogBudgetScope budget(*logBudget_, hooks_.logGroup, known ? "file:" + type : std::string("file:unknown"));
    if (!transferId.empty() && type.rfind("file-", 0) == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelledLocked(transferId)) {
            // The chunk that follows a dropped header goes with it.
            if (type == "file-chunk-header") currentChunkTransferId_.clear();
            return;
        }
    }
    if (type == "dir-response") {
        handleListing(message);
    } else if (type == "file-offer") {
        handleOffer(transferId, message);
    } else if (type == "file-accept" || type == "file-reject") {
        const bool flowAnnounced = reader.flag(kFlowControlKey);
        if (!reader.ok()) return;
        Logger::log(LogLevel::Basic, kTag, type == "file-accept" ? "File accepted: %s" : "File rejected: %s",
                    printableForLog(transferId).c_str());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the answer the worker waits for is kept; a late one starts nothing.
            if (transferId.empty() || transferId != waitingId_) return;
            if (answer_ == Answer::None || type == "file-reject")
                answer_ = type == "file-accept" ? Answer::Accept : Answer::Reject;
            if (answer_ == Answer::Accept) uploadFlow_ = flowAnnounced;
        }
        answerCv_.notify_all();
    } else if (type == "file-chunk-header") {
        reader.integer("chunkIndex");
        reader.integer("totalChunks");
        if (!reader.ok()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        currentChunkTransferId_ = transferId;
    } else if (type == "file-written") {
        const uint64_t bytes = reader.unsignedNumber("bytes");
        if (!reader.ok()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Word of an upload the host is storing: only a larger count is progress (at most
            // the file's size), and only progress restarts its minute.
            if (auto storing = storing_.find(transferId); storing != storing_.end()) {
                const uint64_t now = std::min(bytes, storing->second.size);
                if (now > storing->second.written) {
                    storing->second.written = now;
                    storing->second.lastProgressMs = platform::clock().steadyMs();
                }
                return;
            }
            // Only what was sent can have been written: a larger figure counts as all of it.
            if (transferId.empty() || transferId != currentUploadId_ || !uploadFlow_) return;
            uploadWritten_ = std::max(uploadWritten_, std::min(bytes, uploadSent_));
        }
        answerCv_.notify_all();
    } else if (type == "file-saved") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (transferId.empty() || !forgetStoringLocked(transferId)) return;
        }
        Logger::log(LogLevel::Basic, kTag, "File stored on host: %s", printableForLog(transferId).c_str());
        if (auto slot = slots().onUploadComplete) slot(transferId);
    } else if (type == "file-complete") {
        Logger::log(LogLevel::Basic, kTag, "File complete: %s", printableForLog(transferId).c_str());
        handleComplete(transferId);
    } else if (type == "file-conflict") {
        FileConflictInfo info{transferId,
                              reader.text("existingName"),
                              reader.unsignedNumber("existingSize"),
                              reader.integer("existingModified"),
                              reader.text("existingPath"),
                              reader.text("newName"),
                              reader.unsignedNumber("newSize"),
                              reader.integer("newModified")};
        if (!reader.ok()) return;
        {
            // Only the upload this viewer offered and still waits on has a conflict, and it is
            // asked once: a host's word of any other id (or the same again) opens nothing.
            std::lock_guard<std::mutex> lock(mutex_);
            if (transferId.empty() || transferId != waitingId_ || answer_ != Answer::None || conflictRaised_) {
                Logger::log(LogLevel::Verbose, kTag, "File conflict not awaited: %s", printableForLog(transferId).c_str());
                return;
            }
            conflictRaised_ = true;
        }
        Logger::log(LogLevel::Basic, kTag, "File conflict: %s", printableForLog(transferId).c_str());
        // With no window to ask, the safe answer keeps the host's file.
        if (auto slot = slots().onFileConflict) slot(info);
        else resolveFileConflict(transferId, "skip");
    } else if (type == "file-error") {
        const std::string error = reader.text("error", "Unknown error");
        if (!reader.ok()) return;
        bool wakeWorker = false;
        bool owned = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only a transfer this viewer runs can fail: the host's word of any other id (one
            // never used, or one already over) reaches nobody.
            owned = ownsTransferLocked(transferId);
            if (owned) {
                // A download that failed is over; an upload waiting on its answer stops waiting, and
            // one under way stops before its next chunk (the host wants no more of it).
                requested_.erase(transferId);
                eraseDownloadLocked(transferId);
                if (transferId == waitingId_ && answer_ == Answer::None) {
                    answer_ = Answer::Error;
                    wakeWorker = true;
                }
                if (transferId == currentUploadId_) {
                    rememberCancelledLocked(transferId);
                    wakeWorker = true;
                }
                forgetStoringLocked(transferId);
                forgetUnconfirmedLocked(transferId);
            }
        }
        if (!owned) {
            Logger::log(LogLevel::Verbose, kTag, "File error not for a transfer of ours: %s",
                        printableForLog(transferId).c_str());
            return;
        }
        Logger::log(LogLevel::Basic, kTag, "File error: %s — %s", printableForLog(transferId).c_str(),
                    printableForLog(error).c_str());
        if (wakeWorker) answerCv_.notify_all();
        raiseError(transferId, error);
    } else if (type == "file-cancel") {
        bool owned = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // As with errors; and an id this viewer never used is not kept among the cancelled
            // ones, where it would push out a real transfer whose stragglers must stay dropped.
            owned = ownsTransferLocked(transferId);
            if (owned) {
                rememberCancelledLocked(transferId);
                requested_.erase(transferId);
                eraseDownloadLocked(transferId);
                if (transferId == currentUploadId_) uploadInProgress_ = false;
                forgetStoringLocked(transferId);
                forgetUnconfirmedLocked(transferId);
            }
        }
        if (!owned) {
            Logger::log(LogLevel::Verbose, kTag, "File cancel not for a transfer of ours: %s",
                        printableForLog(transferId).c_str());
            return;
        }
        Logger::log(LogLevel::Basic, kTag, "File cancel from remote: %s", printableForLog(transferId).c_str());
        answerCv_.notify_all();
        raiseError(transferId, "cancelled_by_remote");
    } else {
        Logger::log(LogLevel::Basic, kTag, "File channel unknown msg: %s", printableForLog(type).c_str());
    }
}

void ViewerFileClient::handleOffer(const std::string& transferId, const json& message) {
    MessageReader reader(message);
    const std::string name = reader.text("name");
    reader.text("mimeType");
    const uint64_t size = reader.unsignedNumber("size");
    const int64_t totalChunks = reader.integer("totalChunks");
    const bool flow = reader.flag(kFlowControlKey);
    if (!reader.ok()) return;
    Logger::log(LogLevel::Basic, kTag, "File offer: %s (%zu bytes, %lld chunks)", printableForLog(name).c_str(),
                static_cast<size_t>(size), static_cast<long long>(totalChunks));
    Download wanted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = requested_.find(transferId);
        if (it == requested_.end()) {
            Logger::log(LogLevel::Basic, kTag, "File offer not requested: %s", printableForLog(transferId).c_str());
            return;
        }
        wanted = std::move(it->second);
        requested_.erase(it);
    }
    if (!offerSizeIsSound(size, totalChunks)) {
        send(json{{"type", "file-cancel"}, {"transferId", transferId}});
        raiseError(transferId, "invalid_offer");
        return;
    }
    IncomingFile record;
    record.name = name;
    record.size = size;
    record.totalChunks = static_cast<int32_t>(totalChunks);
    record.replace = wanted.replace;
    record.disk = std::make_shared<DownloadDisk>();
    record.disk->flow = flow;
    record.disk->size = size;
    try {
        record.writer = std::make_shared<TransferWriter>(
            hooks_.downloadQueueBytes != 0 ? hooks_.downloadQueueBytes : kMaxQueuedDownloadBytes);
    } catch (const std::system_error& e) {
        Logger::log(LogLevel::Basic, kTag, "[receiver-open-failed] target=%s err=%s", wanted.target.c_str(), e.what());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rememberCancelledLocked(transferId);
        }
        send(json{{"type", "file-cancel"}, {"transferId", transferId}});
        raiseError(transferId, "cannot_write_local");
        return;
    }
    // The temporary file is opened (and its folder swept) on the writer's thread: a slow disk
    // holds up this download alone, never the channel.
    record.writer->post([life = life_, transferId, writer = std::weak_ptr<TransferWriter>(record.writer),
                         disk = record.disk, target = wanted.target] {
        if (disk->stopped) return;
        PartialFile::WriteFn writeFile;
        if (!life->with([&](ViewerFileClient& client) { writeFile = client.hooks_.writeFile; })) return;
        std::string error;
        if (disk->file.open(folderOf(target), lastPathComponent(target), error)) {
            if (writeFile) disk->file.setWriter(std::move(writeFile));
            return;
        }
        disk->failed = true;
        life->with([&](ViewerFileClient& client) {
            const LogBudgetScope budget(*client.logBudget_, client.hooks_.logGroup, "file:disk");
            Logger::log(LogLevel::Basic, kTag, "[receiver-open-failed] target=%s err=%s", target.c_str(), error.c_str());
            if (!disk->stopped) client.failDownloadDisk(transferId, writer.lock(), "cannot_write_local");
        });
    });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto old = incomingFiles_.find(transferId); old != incomingFiles_.end()) stopDownloadLocked(old->second);
        incomingFiles_[transferId] = std::move(record);
    }
    FileTransferInfo info{transferId, name, size, static_cast<int32_t>(totalChunks)};
    if (auto slot = slots().onFileOffer) slot(info);
    else acceptFileTransfer(transferId);
}

void ViewerFileClient::onFileChannelBinary(const std::byte* data, size_t length) {
    const LogBudgetScope budget(*logBudget_, hooks_.logGroup, "file:chunk");
    std::string transferId;
    int32_t received = 0;
    int32_t total = 0;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (currentChunkTransferId_.empty()) return;
        transferId = std::exchange(currentChunkTransferId_, {});
        auto it = incomingFiles_.find(transferId);
        if (it == incomingFiles_.end()) return;
        IncomingFile& in = it->second;
        if (in.receivedChunks >= in.totalChunks) return;
        ++in.receivedChunks;
        if (in.queuedBytes + length > in.size) {
            in.overrun = true;
        } else if (!in.overrun) {
            // The chunk goes to the download's writer; this thread never waits for the disk.
            std::vector<std::byte> chunk(data, data + length);
            auto write = [life = life_, transferId, writer = std::weak_ptr<TransferWriter>(in.writer), disk = in.disk,
                          chunk = std::move(chunk), index = in.receivedChunks - 1] {
                if (disk->stopped || disk->failed || !disk->file.isOpen()) return;
                const bool appended = disk->file.append(chunk.data(), chunk.size());
                // A call the disk held may return long after the download (or the client) is
                // gone: the abort's last task removes the file next.
                if (disk->stopped) return;
                if (appended) {
                    disk->written += chunk.size();
                    // The host keeps to its window by this word of the disk's progress.
                    if (disk->flow && (disk->written - disk->reported >= kFlowAckStepBytes || disk->written == disk->size)) {
                        disk->reported = disk->written;
                        life->with([&](ViewerFileClient& client) {
                            client.send(json{{"type", "file-written"}, {"transferId", transferId}, {"bytes", disk->written}});
                        });
                    }
                    return;
                }
                disk->failed = true;
                const std::string target = disk->file.targetPath();
                disk->file.discard();
                life->with([&](ViewerFileClient& client) {
                    const LogBudgetScope budget(*client.logBudget_, client.hooks_.logGroup, "file:disk");
                    Logger::log(LogLevel::Basic, kTag, "[receiver-write-failed] target=%s chunk=%d", target.c_str(), index);
                    client.failDownloadDisk(transferId, writer.lock(), "cannot_write_local");
                });
            };
            if (!in.writer->post(std::move(write), length)) {
                // The disk is this far behind (or stalled): the download ends here, on both ends.
                Logger::log(LogLevel::Basic, kTag, "[receiver-disk-behind] transfer=%s queued=%zu",
                            printableForLog(transferId).c_str(), in.writer->queuedBytes());
                stopDownloadLocked(in);
                incomingFiles_.erase(it);
                rememberCancelledLocked(transferId);
                failed = true;
            } else {
                in.queuedBytes += length;
            }
        }
        if (!failed) {
            received = in.receivedChunks;
            total = in.totalChunks;
        }
    }
    if (failed) {
        send(json{{"type", "file-cancel"}, {"transferId", transferId}});
        raiseError(transferId, kDiskTooSlow);
        return;
    }
    if (auto slot = slots().onDownloadProgress) slot(transferId, received, total);
}

void ViewerFileClient::failDownloadDisk(const std::string& transferId, const std::shared_ptr<TransferWriter>& writer,
                                        const std::string& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = incomingFiles_.find(transferId);
        if (it != incomingFiles_.end() && it->second.writer == writer) {
            // Its writer ends with this task: nothing queued behind it is of use.
            it->second.writer->abort();
            retireWriterLocked(std::move(it->second.writer));
            incomingFiles_.erase(it);
        }
        rememberCancelledLocked(transferId);
    }
    // Said at once, so the host stops sending instead of filling a full disk to the end.
    send(json{{"type", "file-cancel"}, {"transferId", transferId}});
    raiseError(transferId, error);
}

void ViewerFileClient::handleListing(const json& message) {
    MessageReader reader(message);
    std::string requestId = reader.text("requestId");
    std::string path = reader.text("path");
    std::string error = reader.text("error");
    const bool more = reader.flag("more");
    std::vector<DirEntry> entries;
    if (message.contains("entries")) {
        const auto& list = message["entries"];
        if (!list.is_array()) return;
        entries.reserve(std::min(list.size(), kMaxListingEntries));
        for (const auto& item : list) {
            MessageReader e(item);
            DirEntry entry{e.text("name"), e.flag("isDir"), e.unsignedNumber("size"), e.integer("modified")};
            if (!e.ok()) return;
            entries.push_back(std::move(entry));
        }
    }
    if (!reader.ok()) return;
    {
        // A big folder comes as several pages; the caller hears of it once, whole. A page of a
        // listing this viewer did not ask for, or no longer waits on, is dropped.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = listings_.find(requestId);
        if (it == listings_.end()) {
            Logger::log(LogLevel::Verbose, kTag, "Listing page not awaited: %s", printableForLog(requestId).c_str());
            return;
        }
        PagedListing& kept = it->second;
        if (!kept.started) {
            kept.started = true;
            kept.path = path;
        }
        bool tooLarge = false;
        if (error.empty()) {
            for (DirEntry& entry : entries) {
                if (kept.entries.size() >= kMaxListingEntries) break;  // the rest of a huge folder is left out
                kept.bytes += entryBytes(entry);
                if (kept.bytes > kMaxListingBytes) {
                    tooLarge = true;
                    break;
                }
                kept.entries.push_back(std::move(entry));
            }
        }
        if (more && error.empty() && !tooLarge) return;
        if (tooLarge) {
            Logger::log(LogLevel::Basic, kTag, "Listing too large: %s (more than %zu bytes)",
                        printableForLog(requestId).c_str(), kMaxListingBytes);
            error = kListingTooLarge;
            entries.clear();
        } else if (error.empty()) {
            entries = std::move(kept.entries);
            path = std::move(kept.path);
        } else {
            entries.clear();
        }
        forgetListingLocked(requestId);
    }
    if (auto slot = slots().onDirectoryListing) slot(requestId, path, entries, error);
}

void ViewerFileClient::handleComplete(const std::string& transferId) {
    IncomingFile in;
    bool whole = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = incomingFiles_.find(transferId);
        if (it == incomingFiles_.end()) return;
        in = std::move(it->second);
        incomingFiles_.erase(it);
        whole = !in.overrun && in.receivedChunks == in.totalChunks && in.queuedBytes == in.size;
        if (!whole) {
            stopDownloadLocked(in);
        } else {
            // The commit follows the last write on the writer's thread; the download stays
            // active until it has run.
            // It is the writer's last task: the transfer counts as over before it is told of.
            in.writer->post([life = life_, writer = std::weak_ptr<TransferWriter>(in.writer), transferId,
                             name = in.name, disk = in.disk, replace = in.replace, size = in.size] {
                if (disk->stopped || disk->failed || !disk->file.isOpen()) return;
                const auto settle = [&] {
                    if (auto w = writer.lock()) w->markSettled();
                };
                if (disk->file.bytesWritten() != size) {
                    disk->file.discard();
                    settle();
                    life->with([&](ViewerFileClient& client) { client.raiseError(transferId, "incomplete_transfer"); });
                    return;
                }
                const std::string target = disk->file.targetPath();
                std::string error;
                const bool committed = disk->file.commit(replace, error);
                settle();
                if (!committed) {
                    life->with([&](ViewerFileClient& client) {
                        const LogBudgetScope budget(*client.logBudget_, client.hooks_.logGroup, "file:disk");
                        Logger::log(LogLevel::Basic, kTag, "[receiver-write-failed] target=%s err=%s", target.c_str(),
                                    error.c_str());
                        client.raiseError(transferId, "cannot_write_local");
                    });
                    return;
                }
                life->with([&](ViewerFileClient& client) {
                    if (auto slot = client.slots().onDownloadComplete) slot(transferId, name, target);
                });
            });
            in.writer->close();
            retireWriterLocked(std::move(in.writer));
        }
    }
    if (!whole) {
        Logger::log(LogLevel::Basic, kTag, "File incomplete: %s (%d of %d chunks)", transferId.c_str(),
                    in.receivedChunks, in.totalChunks);
        raiseError(transferId, "incomplete_transfer");
    }
}

}  // namespace quorvin::filetransfer
