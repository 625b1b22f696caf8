// The host's listings and downloads: each runs on its session's bounded workers and holds the
// service's core only while it works, so a stop never waits on one for long.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log_text.h"
#include "base/logger.h"
#include "filetransfer/file_channel_protocol.h"
#include "filetransfer/host_file_core.h"
#include "signaling/signaling_messages.h"

namespace quorvin::filetransfer {

namespace {

constexpr const char* kTag = "Host";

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

// A name or path as the viewer can receive it: the channel carries UTF-8 only, so a byte that
// is not part of a UTF-8 sequence travels as U+FFFD. Such a name no longer names its file, and a
// download of it is answered "File not found".
std::string wireText(const std::string& text) { return quorvin::signaling::serializableText(text); }

nlohmann::json entryFor(int dfd, const char* name) {
    struct stat es {};
    // A symbolic link is described as itself, so a link to a folder is not entered as one.
    if (::fstatat(dfd, name, &es, AT_SYMLINK_NOFOLLOW) != 0) return nlohmann::json();
    return nlohmann::json{{"name", wireText(name)},
                {"isDir", S_ISDIR(es.st_mode)},
                {"size", static_cast<uint64_t>(es.st_size)},
                {"modified", static_cast<int64_t>(es.st_mtim.tv_sec)}};
}

}  // namespace

// ---- listing ----------------------------------------------------------------------------

void HostFileCore::handleDirRequest(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string requestId = reader.text("requestId");
    std::string path = reader.text("path");
    if (!reader.ok()) return;
    Logger::log(LogLevel::Basic, kTag, "Dir request [%s]: %s (id=%s)", sessionId.c_str(), printableForLog(path).c_str(),
                printableForLog(requestId).c_str());
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued = workLocked(sessionId)->listings.post([weak = weak_from_this(), sessionId, requestId, path] {
            auto self = weak.lock();
            if (!self || self->stopping_) return;
            try {
                self->listFolder(sessionId, requestId, path);
            } catch (const std::exception& e) {
                Logger::log(LogLevel::Basic, kTag, "Dir listing failed [%s]: %s", sessionId.c_str(), e.what());
                self->send(sessionId, json{{"type", "dir-response"}, {"requestId", requestId}, {"path", path},
                                           {"error", "Cannot read folder"}, {"entries", json::array()}});
            }
        });
    }
    if (!queued && !stopping_)
        send(sessionId, json{{"type", "dir-response"}, {"requestId", requestId}, {"path", path},
                             {"error", kTooManyTransfers}, {"entries", json::array()}});
}

void HostFileCore::listFolder(const std::string& sessionId, const std::string& requestId, const std::string& path) {
    const std::string folder = path.empty() ? home() : path;
    json answer{{"type", "dir-response"}, {"requestId", requestId}, {"path", wireText(folder)}, {"error", ""},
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
    // Pages go out as they fill, each after the channel has room for it, so neither a huge
    // folder nor a slow viewer makes the host hold more than one page.
    const int dfd = ::dirfd(dir.dir);
    json page = json::array();
    size_t pageBytes = 0;
    size_t count = 0;
    auto flush = [&](bool more) {
        json message = answer;
        message["entries"] = std::move(page);
        if (more) message["more"] = true;
        page = json::array();
        pageBytes = 0;
        return send(sessionId, message) && (!more || waitForRoom(sessionId, [] { return false; }));
    };
    while (const dirent* item = ::readdir(dir.dir)) {
        if (item->d_name[0] == '.') continue;
        json entry = entryFor(dfd, item->d_name);
        if (entry.is_null()) continue;
        const size_t bytes = entry.dump().size() + 1;
        if (pageBytes + bytes > kListingPageBytes && !page.empty() && !flush(true)) return;
        pageBytes += bytes;
        page.push_back(std::move(entry));
        if (++count == kMaxListingEntries) {
            Logger::log(LogLevel::Basic, kTag, "Dir listing [%s] cut at %zu entries", sessionId.c_str(), count);
            break;
        }
    }
    flush(false);
    Logger::log(LogLevel::Basic, kTag, "Dir response [%s]: %s (%zu entries)", sessionId.c_str(),
                printableForLog(path).c_str(), count);
}

// ---- download ---------------------------------------------------------------------------

void HostFileCore::handleFileRequest(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    std::string path = reader.text("path");
    const bool flow = reader.flag(kFlowControlKey);
    if (!reader.ok()) return;
    Logger::log(LogLevel::Basic, kTag, "File request [%s]: %s (id=%s)", sessionId.c_str(), printableForLog(path).c_str(),
                printableForLog(transferId).c_str());
    // Registered before the worker starts, so a cancel that overtakes the start is not lost.
    auto cancelled = std::make_shared<Sending>();
    cancelled->flow = flow;
    const Key key{sessionId, transferId};
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = downloads_[key];
        if (slot) slot->cancelled.store(true);
        slot = cancelled;
        queued = workLocked(sessionId)->downloads.post([weak = weak_from_this(), key, path, cancelled] {
            auto self = weak.lock();
            if (!self) return;
            try {
                if (!self->stopping_ && !cancelled->cancelled.load())
                    self->streamDownload(key.first, key.second, path, cancelled);
            } catch (const std::exception& e) {
                Logger::log(LogLevel::Basic, kTag, "File download failed [%s]: %s", key.first.c_str(), e.what());
                if (!cancelled->cancelled.load()) self->sendError(key.first, key.second, "Cannot read file");
            }
            std::lock_guard<std::mutex> lock(self->mutex_);
            auto it = self->downloads_.find(key);
            if (it != self->downloads_.end() && it->second == cancelled) self->downloads_.erase(it);
        });
        if (!queued) downloads_.erase(key);
    }
    if (!queued && !stopping_) sendError(sessionId, transferId, kTooManyTransfers);
}

void HostFileCore::streamDownload(const std::string& sessionId, const std::string& transferId, const std::string& path,
                                  const SendingPtr& sending) {
    const std::atomic<bool>* cancelled = &sending->cancelled;
    struct stat st {};
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        sendError(sessionId, transferId, "File not found");
        return;
    }
    // A FIFO, device or socket is refused before it is opened (its open could block for ever
    // or act on a device), and the open itself never waits, in case the path changed between.
    Fd file;
    if (S_ISREG(st.st_mode)) file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!S_ISREG(st.st_mode) || (file.fd >= 0 && (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)))) {
        sendError(sessionId, transferId, "Not a regular file");
        return;
    }
    if (file.fd < 0 || static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        sendError(sessionId, transferId, "Cannot read file");
        return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const int64_t totalChunks = chunkCountFor(size);
    const std::string name = lastPathComponent(path);
    json offer{{"type", "file-offer"},
               {"transferId", transferId},
               {"name", name},
               {"size", size},
               {"mimeType", "application/octet-stream"},
               {"totalChunks", totalChunks}};
    // Only for a viewer that said it reports its disk's progress; another is paced as before.
    if (sending->flow) offer[kFlowControlKey] = true;
    send(sessionId, offer);
    Logger::log(LogLevel::Basic, kTag, "Sending file [%s]: %s (%zu bytes, %d chunks)", sessionId.c_str(),
                printableForLog(name).c_str(), static_cast<size_t>(size), static_cast<int>(totalChunks));

    auto abortedByCancel = [&] {
        if (!cancelled->load()) return false;
        Logger::log(LogLevel::Basic, kTag, "File download aborted by viewer cancel [%s]: %s", sessionId.c_str(),
                    printableForLog(name).c_str());
        return true;
    };
    std::vector<std::byte> chunk(kChunkSize);
    uint64_t sent = 0;
    for (int64_t i = 0; i < totalChunks; ++i) {
        if (abortedByCancel()) return;
        const std::optional<size_t> read = readFileChunk(file.fd, static_cast<uint64_t>(i), size, chunk);
        if (!read) {
            // The file shrank or failed under us: the viewer must not take a short file as whole.
            Logger::log(LogLevel::Basic, kTag, "File read failed [%s]: %s at chunk %lld", sessionId.c_str(),
                        printableForLog(name).c_str(), static_cast<long long>(i));
            sendError(sessionId, transferId, "Cannot read file");
            return;
        }
        if (!waitForWindow(sessionId, transferId, name, sending, sent, *read)) {
            abortedByCancel();
            return;
        }
        const json header{{"type", "file-chunk-header"},
                          {"transferId", transferId},
                          {"chunkIndex", i},
                          {"totalChunks", totalChunks}};
        if (!sendPair(sessionId, header, chunk.data(), *read)) return;
        sent += *read;
        if (!waitForRoom(sessionId, [&] { return cancelled->load(); })) {
            abortedByCancel();
            return;
        }
    }
    if (abortedByCancel()) return;
    send(sessionId, json{{"type", "file-complete"}, {"transferId", transferId}});
    Logger::log(LogLevel::Basic, kTag, "File sent [%s]: %s", sessionId.c_str(), printableForLog(name).c_str());
}

bool HostFileCore::waitForWindow(const std::string& sessionId, const std::string& transferId, const std::string& name,
                                 const SendingPtr& sending, uint64_t sent, size_t length) {
    if (!sending->flow) return true;
    uint64_t seen = sending->written.load();
    int64_t since = nowMs();
    for (;;) {
        if (stopping_ || sending->cancelled.load()) return false;
        const uint64_t written = std::min(sending->written.load(), sent);
        if (sent + length <= written + kFlowWindowBytes) return true;
        const int64_t now = nowMs();
        if (written != seen) {
            seen = written;
            since = now;
        } else if (now - since >= kFlowStallLimitMs) {
            // The viewer's disk has taken nothing for a minute: both ends give the download up.
            Logger::log(LogLevel::Basic, kTag, "File download stopped [%s]: %s (viewer disk made no progress for %lld s)",
                        sessionId.c_str(), printableForLog(name).c_str(),
                        static_cast<long long>(kFlowStallLimitMs / 1000));
            sendError(sessionId, transferId, kDiskStalledText);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quorvin::filetransfer
