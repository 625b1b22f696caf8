#include "filetransfer/host_file_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/checked_json.h"
#include "base/logger.h"
#include "filetransfer/file_channel_protocol.h"

namespace quorvin::filetransfer {

namespace {

constexpr const char* kTag = "Host";
constexpr const char* kNotAllowed = "file-transfer-not-allowed";

// A chunk is sent, then the download waits this long per look at the channel's buffer while
// more than kMaxBufferedBytes are queued.
constexpr auto kDrainPoll = std::chrono::milliseconds(1);

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct Dir {
    DIR* dir = nullptr;
    ~Dir() {
        if (dir) ::closedir(dir);
    }
};

}  // namespace

HostFileService::HostFileService(Hooks hooks) : hooks_(std::move(hooks)) {}

HostFileService::~HostFileService() { stop(); }

void HostFileService::stop() {
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [key, flag] : downloads_) flag->store(true);
    }
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers)
        if (w.thread.joinable()) w.thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    uploads_.clear();
    downloads_.clear();
    pendingHeader_.clear();
}

size_t HostFileService::uploadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_.size();
}

size_t HostFileService::downloadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloads_.size();
}

void HostFileService::startWorker(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(workersMutex_);
    if (stopping_) return;
    // Reap the workers that have finished, so a long session does not collect threads.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        workers_.push_back({std::thread([work = std::move(work), done] {
                                try {
                                    work();
                                } catch (const std::exception& e) {
                                    Logger::log(LogLevel::Basic, kTag, "File task failed: %s", e.what());
                                } catch (...) {
                                    Logger::log(LogLevel::Basic, kTag, "File task failed");
                                }
                                done->store(true);
                            }),
                            done});
    } catch (const std::system_error& e) {
        Logger::log(LogLevel::Basic, kTag, "File task not started: %s", e.what());
    }
}

std::string HostFileService::home() const { return hooks_.homeFolder ? hooks_.homeFolder() : homeFolder(); }

void HostFileService::send(const std::string& sessionId, const json& message) {
    if (hooks_.send) hooks_.send(sessionId, message);
}

void HostFileService::sendError(const std::string& sessionId, const std::string& transferId, const std::string& error) {
    send(sessionId, json{{"type", "file-error"}, {"transferId", transferId}, {"error", error}});
}

// ---- dispatch ---------------------------------------------------------------------------

void HostFileService::onJson(const std::string& sessionId, const json& message) {
    if (stopping_ || !message.is_object()) return;
    MessageReader reader(message);
    const std::string type = reader.text("type");
    if (!reader.ok()) return;
    if (type == "file-cancel") {
        // Honoured whatever the permission: giving up never needs a right.
        handleFileCancel(sessionId, message);
        return;
    }
    const std::optional<bool> allowed = hooks_.permission ? hooks_.permission(sessionId) : std::nullopt;
    if (!allowed) return;
    if (!*allowed) {
        Logger::log(LogLevel::Basic, kTag, "File channel [%s] denied: %s (file-transfer disabled)", sessionId.c_str(),
                    type.c_str());
        refuse(sessionId, type, message);
        return;
    }
    if (type == "dir-request") handleDirRequest(sessionId, message);
    else if (type == "file-request") handleFileRequest(sessionId, message);
    else if (type == "file-offer") handleFileOffer(sessionId, message);
    else if (type == "file-accept") handleFileAccept(sessionId, message);
    else if (type == "file-chunk-header") handleFileChunkHeader(sessionId, message);
    else if (type == "file-complete") handleFileComplete(sessionId, message);
    else if (type == "file-conflict-resolve") handleFileConflictResolve(sessionId, message);
    else Logger::log(LogLevel::Basic, kTag, "File channel [%s] unknown msg: %s", sessionId.c_str(), type.c_str());
}

void HostFileService::refuse(const std::string& sessionId, const std::string& type, const json& message) {
    if (type == "dir-request") {
        json answer{{"type", "dir-response"},
                    {"path", message.contains("path") ? message["path"] : json("")},
                    {"error", kNotAllowed},
                    {"entries", json::array()}};
        if (message.contains("requestId")) answer["requestId"] = message["requestId"];
        send(sessionId, answer);
    } else if (message.contains("transferId")) {
        send(sessionId, json{{"type", "file-error"},
                             {"transferId", message["transferId"]},
                             {"error", kNotAllowed},
                             {"origType", type}});
    } else {
        json answer{{"type", "file-transfer-denied"}, {"origType", type}, {"reason", kNotAllowed}};
        if (message.contains("requestId")) answer["requestId"] = message["requestId"];
        send(sessionId, answer);
    }
}

// ---- listing ----------------------------------------------------------------------------

void HostFileService::handleDirRequest(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string requestId = reader.text("requestId");
    std::string path = reader.text("path");
    if (!reader.ok()) return;
    Logger::log(LogLevel::Basic, kTag, "Dir request [%s]: %s (id=%s)", sessionId.c_str(), path.c_str(),
                requestId.c_str());
    startWorker([this, sessionId, requestId, path] { listFolder(sessionId, requestId, path); });
}

void HostFileService::listFolder(const std::string& sessionId, const std::string& requestId, const std::string& path) {
    const std::string folder = path.empty() ? home() : path;
    json answer{{"type", "dir-response"}, {"requestId", requestId}, {"path", folder}, {"error", ""},
                {"entries", json::array()}};
    struct stat st {};
    if (folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        answer["error"] = "Directory not found";
        send(sessionId, answer);
        return;
    }
    Dir dir{::opendir(folder.c_str())};
    if (!dir.dir) {
        answer["error"] = std::strerror(errno);
        send(sessionId, answer);
        return;
    }
    json entries = json::array();
    const int dfd = ::dirfd(dir.dir);
    while (const dirent* item = ::readdir(dir.dir)) {
        if (item->d_name[0] == '.') continue;
        struct stat es {};
        // A symbolic link is described as itself, so a link to a folder is not entered as one.
        if (::fstatat(dfd, item->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.push_back(json{{"name", item->d_name},
                               {"isDir", S_ISDIR(es.st_mode)},
                               {"size", static_cast<uint64_t>(es.st_size)},
                               {"modified", static_cast<int64_t>(es.st_mtim.tv_sec)}});
    }
    const size_t count = entries.size();
    answer["entries"] = std::move(entries);
    send(sessionId, answer);
    Logger::log(LogLevel::Basic, kTag, "Dir response [%s]: %s (%zu entries)", sessionId.c_str(), path.c_str(), count);
}

// ---- download ---------------------------------------------------------------------------

void HostFileService::handleFileRequest(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    std::string path = reader.text("path");
    if (!reader.ok()) return;
    Logger::log(LogLevel::Basic, kTag, "File request [%s]: %s (id=%s)", sessionId.c_str(), path.c_str(),
                transferId.c_str());
    // Registered before the worker starts, so a cancel that overtakes the start is not lost.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = downloads_[{sessionId, transferId}];
        if (slot) slot->store(true);
        slot = cancelled;
    }
    startWorker([this, sessionId, transferId, path, cancelled] {
        streamDownload(sessionId, transferId, path, cancelled);
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = downloads_.find({sessionId, transferId});
        if (it != downloads_.end() && it->second == cancelled) downloads_.erase(it);
    });
}

void HostFileService::streamDownload(const std::string& sessionId, const std::string& transferId,
                                     const std::string& path, const std::shared_ptr<std::atomic<bool>>& cancelled) {
    struct stat st {};
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        sendError(sessionId, transferId, "File not found");
        return;
    }
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        sendError(sessionId, transferId, "Cannot read file");
        return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const int64_t totalChunks = chunkCountFor(size);
    const std::string name = lastPathComponent(path);
    send(sessionId, json{{"type", "file-offer"},
                         {"transferId", transferId},
                         {"name", name},
                         {"size", size},
                         {"mimeType", "application/octet-stream"},
                         {"totalChunks", totalChunks}});
    Logger::log(LogLevel::Basic, kTag, "Sending file [%s]: %s (%zu bytes, %d chunks)", sessionId.c_str(), name.c_str(),
                static_cast<size_t>(size), static_cast<int>(totalChunks));

    auto abortedByCancel = [&] {
        if (!cancelled->load()) return false;
        Logger::log(LogLevel::Basic, kTag, "File download aborted by viewer cancel [%s]: %s", sessionId.c_str(),
                    name.c_str());
        return true;
    };
    std::vector<std::byte> chunk(kChunkSize);
    for (int64_t i = 0; i < totalChunks; ++i) {
        if (abortedByCancel()) return;
        const std::optional<size_t> read = readFileChunk(file.fd, static_cast<uint64_t>(i), size, chunk);
        const size_t length = read.value_or(0);
        if (!read) {
            // The file shrank or failed under us: the viewer must not take a short file as whole.
            Logger::log(LogLevel::Basic, kTag, "File read failed [%s]: %s at chunk %lld", sessionId.c_str(),
                        name.c_str(), static_cast<long long>(i));
            sendError(sessionId, transferId, "Cannot read file");
            return;
        }
        const json header{{"type", "file-chunk-header"},
                          {"transferId", transferId},
                          {"chunkIndex", i},
                          {"totalChunks", totalChunks}};
        if (!hooks_.sendPair || !hooks_.sendPair(sessionId, header, chunk.data(), length)) return;
        for (;;) {
            const std::optional<size_t> buffered = hooks_.bufferedAmount ? hooks_.bufferedAmount(sessionId) : 0;
            if (!buffered) return;
            if (*buffered <= kMaxBufferedBytes) break;
            std::this_thread::sleep_for(kDrainPoll);
            if (abortedByCancel()) return;
        }
    }
    if (abortedByCancel()) return;
    send(sessionId, json{{"type", "file-complete"}, {"transferId", transferId}});
    Logger::log(LogLevel::Basic, kTag, "File sent [%s]: %s", sessionId.c_str(), name.c_str());
}

void HostFileService::handleFileAccept(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    if (!reader.ok()) return;
    Logger::log(LogLevel::Basic, kTag, "File accept [%s]: %s", sessionId.c_str(), transferId.c_str());
}

// ---- upload -----------------------------------------------------------------------------

void HostFileService::handleFileOffer(const std::string& sessionId, const json& message) {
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
    Logger::log(LogLevel::Basic, kTag, "File offer [%s]: %s (%zu bytes, %lld chunks)", sessionId.c_str(), name.c_str(),
                static_cast<size_t>(size), static_cast<long long>(totalChunks));

    // The offer replaces any earlier upload of the same id; a refused one leaves nothing behind.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uploads_.erase({sessionId, transferId});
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
    const std::string destination = joinPath(folder, name);
    const FileFacts existing = factsOf(destination);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Upload& up = uploads_[{sessionId, transferId}];
        up.name = name;
        up.folder = folder;
        up.size = size;
        up.totalChunks = totalChunks;
        up.modified = modified;
    }
    if (!existing.exists) {
        acceptUpload(sessionId, transferId);
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "File conflict [%s]: %s already exists at destination", sessionId.c_str(),
                name.c_str());
    send(sessionId, json{{"type", "file-conflict"},
                         {"transferId", transferId},
                         {"existingName", name},
                         {"existingSize", existing.size},
                         {"existingModified", existing.modified},
                         {"existingPath", destination},
                         {"newName", name},
                         {"newSize", size},
                         {"newModified", modified}});
}

void HostFileService::acceptUpload(const std::string& sessionId, const std::string& transferId) {
    std::string error;
    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = uploads_.find({sessionId, transferId});
        if (it == uploads_.end()) return;
        opened = it->second.file.open(it->second.folder, it->second.name, error);
        if (opened) it->second.accepted = true;
        else uploads_.erase(it);
    }
    if (!opened) {
        Logger::log(LogLevel::Basic, kTag, "File save failed [%s]: %s (%s)", sessionId.c_str(), transferId.c_str(),
                    error.c_str());
        sendError(sessionId, transferId, "Cannot write file");
        return;
    }
    send(sessionId, json{{"type", "file-accept"}, {"transferId", transferId}});
}

void HostFileService::handleFileConflictResolve(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    std::string action = reader.text("action", "skip");
    if (!reader.ok()) return;
    Logger::log(LogLevel::Basic, kTag, "File conflict resolve [%s]: %s → %s", sessionId.c_str(), transferId.c_str(),
                action.c_str());
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = uploads_.find({sessionId, transferId});
        known = it != uploads_.end() && !it->second.accepted;
        if (known && action == "replace") it->second.replace = true;
        else if (it != uploads_.end() && action != "replace") uploads_.erase(it);
    }
    if (action != "replace") {
        send(sessionId, json{{"type", "file-reject"}, {"transferId", transferId}});
        return;
    }
    if (known) acceptUpload(sessionId, transferId);
    else send(sessionId, json{{"type", "file-accept"}, {"transferId", transferId}});
}

void HostFileService::handleFileChunkHeader(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    reader.integer("chunkIndex");
    reader.integer("totalChunks");
    if (!reader.ok()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    pendingHeader_[sessionId] = transferId;
}

void HostFileService::onBinary(const std::string& sessionId, const std::byte* data, size_t length) {
    if (stopping_) return;
    const std::optional<bool> allowed = hooks_.permission ? hooks_.permission(sessionId) : std::nullopt;
    if (!allowed || !*allowed) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto pending = pendingHeader_.find(sessionId);
    if (pending == pendingHeader_.end()) return;
    const std::string transferId = std::move(pending->second);
    pendingHeader_.erase(pending);
    auto it = uploads_.find({sessionId, transferId});
    if (it == uploads_.end()) return;
    Upload& up = it->second;
    // Before "file-accept" the upload has not started (a conflict may still be unanswered).
    if (!up.accepted || up.receivedChunks >= up.totalChunks) return;
    ++up.receivedChunks;
    if (up.overrun || up.writeFailed) return;
    if (up.file.bytesWritten() + length > up.size) {
        up.overrun = true;
        return;
    }
    if (!up.file.append(data, length)) up.writeFailed = true;
}

void HostFileService::handleFileComplete(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    if (!reader.ok()) return;
    Logger::log(LogLevel::Basic, kTag, "File complete [%s]: %s", sessionId.c_str(), transferId.c_str());
    Upload up;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = uploads_.find({sessionId, transferId});
        if (it == uploads_.end()) return;
        accepted = it->second.accepted;
        up = std::move(it->second);
        uploads_.erase(it);
    }
    if (!accepted) {
        // Completion of an upload the host never accepted writes nothing and ends it.
        sendError(sessionId, transferId, "Upload not accepted");
        return;
    }
    const std::string destination = joinPath(up.folder, up.name);
    if (up.writeFailed) {
        up.file.discard();
        Logger::log(LogLevel::Basic, kTag, "File save failed [%s]: %s (write error)", sessionId.c_str(),
                    destination.c_str());
        sendError(sessionId, transferId, "Cannot write file");
        return;
    }
    if (up.overrun || up.receivedChunks != up.totalChunks || up.file.bytesWritten() != up.size) {
        up.file.discard();
        Logger::log(LogLevel::Basic, kTag, "File incomplete [%s]: %s (%lld of %lld chunks, %zu of %zu bytes)",
                    sessionId.c_str(), destination.c_str(), static_cast<long long>(up.receivedChunks),
                    static_cast<long long>(up.totalChunks), static_cast<size_t>(up.file.bytesWritten()),
                    static_cast<size_t>(up.size));
        sendError(sessionId, transferId, "Incomplete file");
        return;
    }
    std::string error;
    if (!up.file.commit(up.replace, error)) {
        Logger::log(LogLevel::Basic, kTag, "File save failed [%s]: %s (%s)", sessionId.c_str(), destination.c_str(),
                    error.c_str());
        sendError(sessionId, transferId, "Cannot write file");
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "File saved [%s]: %s (%zu bytes)", sessionId.c_str(), destination.c_str(),
                static_cast<size_t>(up.size));
}

// ---- cancel and session end -------------------------------------------------------------

void HostFileService::handleFileCancel(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    if (!reader.ok()) return;
    if (!transferId.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        uploads_.erase({sessionId, transferId});
        auto it = downloads_.find({sessionId, transferId});
        if (it != downloads_.end()) it->second->store(true);
    }
    Logger::log(LogLevel::Basic, kTag, "File cancel [%s]: %s", sessionId.c_str(), transferId.c_str());
}

void HostFileService::sessionEnded(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingHeader_.erase(sessionId);
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        if (it->first.first == sessionId) it = uploads_.erase(it);
        else ++it;
    }
    for (auto& [key, flag] : downloads_)
        if (key.first == sessionId) flag->store(true);
}

}  // namespace quorvin::filetransfer
