// The host's uploads: an offer is answered at once (accepted, in line, in conflict or refused);
// the temporary file's open, every chunk write and the commit run in order on the session's
// write worker, and the first write that fails ends the upload on both ends at once.
#include <algorithm>

#include "base/checked_json.h"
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
    const std::string folder = savePath.empty() ? home() : savePath;
    if (folder.front() != '/' || folder.find('\0') != std::string::npos) {
        sendError(sessionId, transferId, "Directory not found");
        return;
    }
    auto up = std::make_shared<Upload>();
    up->sessionId = sessionId;
    up->transferId = transferId;
    up->name = name;
    up->folder = folder;
    up->size = size;
    up->totalChunks = totalChunks;
    const std::string destination = joinPath(folder, name);
    const FileFacts existing = factsOf(destination);
    bool admitted = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uploads_[{sessionId, transferId}] = up;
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
                printableForLog(name).c_str());
    send(sessionId, json{{"type", "file-conflict"},
                         {"transferId", transferId},
                         {"existingName", name},
                         {"existingSize", existing.size},
                         {"existingModified", existing.modified},
                         {"existingPath", quorvin::signaling::serializableText(destination)},
                         {"newName", name},
                         {"newSize", size},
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
    if (!work->writes.post([weak = weak_from_this(), up] {
            if (auto self = weak.lock()) self->openUpload(up);
        }))
        releaseSlotLocked(up);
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
    send(up->sessionId, json{{"type", "file-accept"}, {"transferId", up->transferId}});
}

void HostFileCore::dropLocked(UploadPtr up) {  // by value: `up` may be the record it erases
    up->dropped = true;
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
    up->receivedBytes += length;
    WorkPtr work = workLocked(sessionId);
    // A disk slower than the channel holds the channel back here, never the process's memory;
    // one that takes nothing for that long fails the upload instead of holding the channel.
    const bool room = writeRoom_.wait_for(lock, kWriteStall, [&] {
        return stopping_ || work->closed || up->dropped || work->pendingWriteBytes + length <= kMaxPendingWriteBytes;
    });
    if (stopping_ || work->closed || up->dropped) return;
    if (!room) {
        dropLocked(up);
        lock.unlock();
        reportWriteFailure(up, "disk stalled");
        return;
    }
    work->pendingWriteBytes += length;
    std::vector<std::byte> bytes(data, data + length);
    if (!work->writes.post([weak = weak_from_this(), work, up, bytes = std::move(bytes)] {
            if (auto self = weak.lock()) self->writeChunk(work, up, bytes);
        }))
        work->pendingWriteBytes -= length;
}

void HostFileCore::writeChunk(const WorkPtr& work, const UploadPtr& up, const std::vector<std::byte>& bytes) {
    const bool written = up->dropped || up->file.append(bytes.data(), bytes.size());
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work->pendingWriteBytes -= bytes.size();
        if (!written && !up->dropped) {
            failed = true;
            dropLocked(up);
        }
    }
    writeRoom_.notify_all();
    if (!failed) return;
    up->file.discard();
    reportWriteFailure(up, "write error");
}

void HostFileCore::reportWriteFailure(const UploadPtr& up, const char* why) {
    // Said at once, so the viewer stops sending instead of filling a full disk to the end.
    Logger::log(LogLevel::Basic, kTag, "File save failed [%s]: %s (%s)", up->sessionId.c_str(),
                printableForLog(joinPath(up->folder, up->name)).c_str(), why);
    sendError(up->sessionId, up->transferId, kCannotWrite);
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
        if (up->accepted) {
            // After the writes queued before it; the slot stays taken until the commit is done.
            WorkPtr work = workLocked(sessionId);
            if (work->writes.post([weak = weak_from_this(), up] {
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropLocked(up);
    }
    if (failure) sendError(up->sessionId, up->transferId, failure);
}

}  // namespace quorvin::filetransfer
