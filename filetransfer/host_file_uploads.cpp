// The host's uploads: an offer is checked on the channel's thread for what needs no disk and
// counted against the session's bound (refused beyond it), then its folder and conflict are
// checked on the session's offer worker, which answers it (accepted, in line, in conflict or
// refused). The temporary file's open, every chunk write and the commit run in order on the
// upload's own writer; the channel's thread only hands chunks over, and the first write that
// fails (or a writer too far behind) ends the upload on both ends at once.
#include <algorithm>
#include <system_error>

#include "base/checked_json.h"
#include "base/log_rate_limiter.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "filetransfer/file_channel_protocol.h"
#include "filetransfer/host_file_core.h"
#include "signaling/signaling_messages.h"

namespace quorvin::filetransfer {

namespace {
constexpr const char* kTag = "Host";
constexpr const char* kCannotWrite = "Cannot write file";
}  // namespace

void HostFileCore::handleFileOffer(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    std::string name = reader.text("name");
    std::string savePath = reader.text("savePath");
    reader.text("mimeType");
    const int64_t modified = reader.integer("modified");
    const bool flow = reader.flag(kFlowControlKey);
    // A size or count that is a number but no count at all (negative, beyond 64 bits) is refused
    // with an answer; a key of another kind drops the message like any other.
    const auto sizeValue = quorvin::checked::number<uint64_t>(message, "size");
    const auto chunksValue = quorvin::checked::number<int64_t>(message, "totalChunks");
    const bool sizeIsNumber = !message.contains("size") || message["size"].is_number();
    const bool chunksIsNumber = !message.contains("totalChunks") || message["totalChunks"].is_number();
    if (!reader.ok() || !sizeIsNumber || !chunksIsNumber) return;
    const uint64_t size = sizeValue.value_or(0);
    const int64_t totalChunks = chunksValue.value_or(0);
    Logger::log(LogLevel::Basic, kTag, "File offer [%s]: %s (%zu bytes, %lld chunks)", sessionId.c_str(),
                printableForLog(name).c_str(), static_cast<size_t>(size), static_cast<long long>(totalChunks));

    // The offer replaces any earlier upload of the same id; a refused one leaves nothing behind.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = uploads_.find({sessionId, transferId}); it != uploads_.end()) dropLocked(it->second);
    }
    if (transferId.empty()) return;
    if (!isSafeFileName(name)) {
        Logger::log(LogLevel::Basic, kTag, "File offer refused [%s]: unsafe name", sessionId.c_str());
        sendError(sessionId, transferId, "Invalid file name");
        return;
    }
    if ((message.contains("size") && !sizeValue) || (message.contains("totalChunks") && !chunksValue) ||
        !offerSizeIsSound(size, totalChunks)) {
        Logger::log(LogLevel::Basic, kTag, "File offer refused [%s]: size and chunk count do not match",
                    sessionId.c_str());
        sendError(sessionId, transferId, "Invalid file size");
        return;
    }
    // A named folder that cannot be one is refused here; the home folder (a hook that may ask
    // the system) and the destination's check wait for the offer worker.
    if (!savePath.empty() && (savePath.front() != '/' || savePath.find('\0') != std::string::npos)) {
        sendError(sessionId, transferId, "Directory not found");
        return;
    }
    auto up = std::make_shared<Upload>();
    up->sessionId = sessionId;
    up->transferId = transferId;
    up->name = name;
    up->size = size;
    up->totalChunks = totalChunks;
    up->flow = flow;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Offers in line, in conflict or being checked all count: none of them may pile up.
        if (waitingOffersLocked(sessionId) < kUploadsWaiting) {
            uploads_[{sessionId, transferId}] = up;
            queued = workLocked(sessionId)->offers.post([weak = weak_from_this(), up, savePath, modified] {
                auto self = weak.lock();
                if (!self) return;
                // The lines of the offer's answer count against its session's budget too.
                const LogBudgetScope budget(*self->logBudget_, up->sessionId, "file:file-offer");
                self->checkOffer(up, savePath, modified);
            });
            if (!queued) dropLocked(up);
        }
    }
    if (!queued) {
        Logger::log(LogLevel::Basic, kTag, "File offer refused [%s]: too many uploads at once", sessionId.c_str());
        sendError(sessionId, transferId, kTooManyTransfers);
    }
}

size_t HostFileCore::waitingOffersLocked(const std::string& sessionId) const {
    size_t count = 0;
    for (auto it = uploads_.lower_bound({sessionId, std::string()}); it != uploads_.end() && it->first.first == sessionId;
         ++it)
        count += !it->second->holdsSlot;
    return count;
}

void HostFileCore::checkOffer(const UploadPtr& up, const std::string& savePath, int64_t modified) {
    if (up->dropped || stopping_) return;
    const std::string& sessionId = up->sessionId;
    const std::string& transferId = up->transferId;
    const std::string folder = savePath.empty() ? home() : savePath;
    if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (up->dropped) return;
            dropLocked(up);
        }
        sendError(sessionId, transferId, "Directory not found");
        return;
    }
    const std::string destination = joinPath(folder, up->name);
    const FileFacts existing = factsOf(destination);
    bool admitted = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (up->dropped) return;
        up->folder = folder;
        up->conflict = existing.exists;
        if (!existing.exists) admitted = admitLocked(up);
    }
    if (!admitted) {
        Logger::log(LogLevel::Basic, kTag, "File offer refused [%s]: too many uploads at once", sessionId.c_str());
        sendError(sessionId, transferId, kTooManyTransfers);
        return;
    }
    if (!existing.exists) return;
    Logger::log(LogLevel::Basic, kTag, "File conflict [%s]: %s already exists at destination", sessionId.c_str(),
                printableForLog(up->name).c_str());
    send(sessionId, json{{"type", "file-conflict"},
                         {"transferId", transferId},
                         {"existingName", up->name},
                         {"existingSize", existing.size},
                         {"existingModified", existing.modified},
                         {"existingPath", quorvin::signaling::serializableText(destination)},
                         {"newName", up->name},
                         {"newSize", up->size},
                         {"newModified", modified}});
}

bool HostFileCore::admitLocked(const UploadPtr& up) {
    WorkPtr work = workLocked(up->sessionId);
    if (work->openUploads < kOpenUploads) {
        startOpenLocked(work, up);
        return true;
    }
    if (work->waiting.size() >= kUploadsWaiting) {
        dropLocked(up);
        return false;
    }
    work->waiting.push_back(up);
    return true;
}

void HostFileCore::startOpenLocked(const WorkPtr& work, const UploadPtr& up) {
    ++work->openUploads;
    up->holdsSlot = true;
    work->open.push_back(up);
    if (!up->writer) {
        try {
            up->writer = std::make_shared<TransferWriter>(kMaxQueuedChunkBytes);
        } catch (const std::system_error& e) {
            Logger::log(LogLevel::Basic, kTag, "File writer not started [%s]: %s", up->sessionId.c_str(), e.what());
        }
    }
    if (!up->writer || !up->writer->post([weak = weak_from_this(), up] {
            if (auto self = weak.lock()) self->openUpload(up);
        })) {
        // Nothing will open it (the system gives no thread): the viewer's wait for an answer
        // runs out.
        dropLocked(up);
    }
}

void HostFileCore::openUpload(const UploadPtr& up) {
    if (up->dropped) return;
    std::string error;
    const bool opened = up->file.open(up->folder, up->name, error);
    if (opened && hooks_.writeFile) up->file.setWriter(hooks_.writeFile);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (up->dropped) return;
        if (opened) up->accepted = true;
        else dropLocked(up);
    }
    if (!opened) {
        Logger::log(LogLevel::Basic, kTag, "File save failed [%s]: %s (%s)", up->sessionId.c_str(),
                    printableForLog(up->transferId).c_str(), error.c_str());
        sendError(up->sessionId, up->transferId, kCannotWrite);
        return;
    }
    json accept{{"type", "file-accept"}, {"transferId", up->transferId}};
    if (up->flow) accept[kFlowControlKey] = true;
    send(up->sessionId, accept);
}

void HostFileCore::dropLocked(UploadPtr up) {  // by value: `up` may be the record it erases
    up->dropped = true;
    // What its writer still holds goes, and its temporary file after the write under way.
    if (up->writer) up->writer->abort([up] { up->file.discard(); });
    auto it = uploads_.find({up->sessionId, up->transferId});
    if (it != uploads_.end() && it->second == up) uploads_.erase(it);
    if (auto w = work_.find(up->sessionId); w != work_.end()) {
        auto& line = w->second->waiting;
        line.erase(std::remove(line.begin(), line.end(), up), line.end());
    }
    releaseSlotLocked(up);
}

void HostFileCore::releaseSlotLocked(const UploadPtr& up) {
    if (!up->holdsSlot) return;
    up->holdsSlot = false;
    auto w = work_.find(up->sessionId);
    if (w == work_.end()) return;
    WorkPtr work = w->second;
    --work->openUploads;
    work->open.erase(std::remove(work->open.begin(), work->open.end(), up), work->open.end());
    // The next offer in line opens its file now.
    while (!work->waiting.empty() && work->openUploads < kOpenUploads) {
        UploadPtr next = std::move(work->waiting.front());
        work->waiting.pop_front();
        if (!next->dropped) startOpenLocked(work, next);
    }
}

void HostFileCore::handleFileConflictResolve(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    std::string action = reader.text("action", "skip");
    if (!reader.ok()) return;
    Logger::log(LogLevel::Basic, kTag, "File conflict resolve [%s]: %s → %s", sessionId.c_str(),
                printableForLog(transferId).c_str(), printableForLog(action).c_str());
    bool known = false;
    bool admitted = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = uploads_.find({sessionId, transferId});
        UploadPtr up = it == uploads_.end() ? nullptr : it->second;
        known = up && up->conflict;
        if (up && action != "replace") dropLocked(up);
        else if (known) {
            up->conflict = false;
            up->replace = true;
            admitted = admitLocked(up);
        }
    }
    if (action != "replace") send(sessionId, json{{"type", "file-reject"}, {"transferId", transferId}});
    else if (!admitted) sendError(sessionId, transferId, kTooManyTransfers);
    // An upload the host no longer knows is answered all the same; it stores nothing.
    else if (!known) send(sessionId, json{{"type", "file-accept"}, {"transferId", transferId}});
}

void HostFileCore::onBinary(const std::string& sessionId, const std::byte* data, size_t length) {
    if (stopping_) return;
    const std::optional<bool> allowed = permission(sessionId);
    if (!allowed || !*allowed) return;
    std::unique_lock<std::mutex> lock(mutex_);
    auto pending = pendingHeader_.find(sessionId);
    if (pending == pendingHeader_.end()) return;
    const std::string transferId = std::move(pending->second);
    pendingHeader_.erase(pending);
    auto it = uploads_.find({sessionId, transferId});
    if (it == uploads_.end()) return;
    UploadPtr up = it->second;
    // Before "file-accept" the upload has not started (a conflict may still be unanswered).
    if (!up->accepted || up->receivedChunks >= up->totalChunks) return;
    ++up->receivedChunks;
    if (up->overrun) return;
    if (up->receivedBytes + length > up->size) {
        up->overrun = true;
        return;
    }
    // The chunk is handed to the upload's writer and the channel's thread goes on at once; a
    // session whose writers are this far behind fails the upload rather than hold the bytes or
    // the thread.
    // A viewer that keeps to the window never has more than it queued here; one that does not
    // (or a disk that far behind without flow control) fails the upload rather than hold the
    // bytes or the thread.
    WorkPtr work = workLocked(sessionId);
    std::vector<std::byte> bytes(data, data + length);
    const bool posted = up->writer && queuedBytesLocked(work) + length <= kMaxQueuedChunkBytes &&
                        up->writer->post(
                            [weak = weak_from_this(), up, bytes = std::move(bytes)] {
                                if (auto self = weak.lock()) self->writeChunk(up, bytes);
                            },
                            length);
    if (!posted) {
        dropLocked(up);
        lock.unlock();
        reportWriteFailure(up, "disk too slow", kDiskTooSlowText);
        return;
    }
    up->receivedBytes += length;
}

size_t HostFileCore::queuedBytesLocked(const WorkPtr& work) const {
    size_t queued = 0;
    for (const auto& open : work->open)
        if (open->writer) queued += open->writer->queuedBytes();
    return queued;
}

void HostFileCore::writeChunk(const UploadPtr& up, const std::vector<std::byte>& bytes) {
    if (up->dropped) return;
    if (up->file.append(bytes.data(), bytes.size())) {
        // The viewer keeps to its window by this word of the disk's progress.
        const uint64_t written = up->file.bytesWritten();
        if (up->flow && (written - up->reported >= kFlowAckStepBytes || written == up->size)) {
            up->reported = written;
            send(up->sessionId, json{{"type", "file-written"}, {"transferId", up->transferId}, {"bytes", written}});
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (up->dropped) return;
        dropLocked(up);
    }
    reportWriteFailure(up, "write error", kCannotWrite);
}

void HostFileCore::reportWriteFailure(const UploadPtr& up, const char* why, const char* error) {
    // Said at once, so the viewer stops sending instead of filling a full disk to the end.
    Logger::log(LogLevel::Basic, kTag, "File save failed [%s]: %s (%s)", up->sessionId.c_str(),
                printableForLog(joinPath(up->folder, up->name)).c_str(), why);
    sendError(up->sessionId, up->transferId, error);
}

void HostFileCore::handleFileComplete(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    if (!reader.ok()) return;
    Logger::log(LogLevel::Basic, kTag, "File complete [%s]: %s", sessionId.c_str(), printableForLog(transferId).c_str());
    UploadPtr up;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = uploads_.find({sessionId, transferId});
        if (it == uploads_.end()) return;
        up = it->second;
        uploads_.erase(it);
        if (up->accepted && up->writer) {
            // After the writes queued before it; the slot stays taken until the commit is done.
            if (up->writer->post([weak = weak_from_this(), up] {
                    if (auto self = weak.lock()) self->commitUpload(up);
                }))
                return;
        }
        dropLocked(up);
    }
    // Completion of an upload the host never accepted writes nothing and ends it.
    sendError(sessionId, transferId, "Upload not accepted");
}

void HostFileCore::commitUpload(const UploadPtr& up) {
    if (up->dropped) return;
    const std::string destination = joinPath(up->folder, up->name);
    std::string error;
    const char* failure = nullptr;
    if (up->overrun || up->receivedChunks != up->totalChunks || up->file.bytesWritten() != up->size) {
        up->file.discard();
        Logger::log(LogLevel::Basic, kTag, "File incomplete [%s]: %s (%lld of %lld chunks, %zu of %zu bytes)",
                    up->sessionId.c_str(), printableForLog(destination).c_str(),
                    static_cast<long long>(up->receivedChunks), static_cast<long long>(up->totalChunks),
                    static_cast<size_t>(up->file.bytesWritten()), static_cast<size_t>(up->size));
        failure = "Incomplete file";
    } else if (!up->file.commit(up->replace, error)) {
        Logger::log(LogLevel::Basic, kTag, "File save failed [%s]: %s (%s)", up->sessionId.c_str(),
                    printableForLog(destination).c_str(), error.c_str());
        failure = kCannotWrite;
    } else {
        Logger::log(LogLevel::Basic, kTag, "File saved [%s]: %s (%zu bytes)", up->sessionId.c_str(),
                    printableForLog(destination).c_str(), static_cast<size_t>(up->size));
    }
    const bool tell = up->flow && !failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropLocked(up);
    }
    if (failure) sendError(up->sessionId, up->transferId, failure);
    // A viewer that hears of the disk's progress also hears that the file is in place.
    if (tell) send(up->sessionId, json{{"type", "file-saved"}, {"transferId", up->transferId}});
}

}  // namespace quorvin::filetransfer
