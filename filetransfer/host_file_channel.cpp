/*
 * Receives a session's JSON messages, decides whether they may act, and hands them to the listing,
 * download and upload steps; it also owns the shutdown. A message passes from the service to the
 * shared core, where onJson reads its type, serves cancels and progress reports at once, and asks
 * for permission before the other types; a denied one is answered by refuse(). Handlers change the
 * transfer maps under mutex_, while hooks run under a shared hold of gateMutex_ instead. Ending a
 * session or stopping the service follows one order: flag and detach the work under mutex_, then
 * wait for it with the mutex free.
 */
#include "filetransfer/host_file_channel.h"

#include <algorithm>
#include <thread>

#include "base/clock.h"
#include "base/log_rate_limiter.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "filetransfer/file_channel_protocol.h"
#include "filetransfer/host_file_core.h"

namespace quorvin::filetransfer {

namespace {

constexpr const char* kTag = "Host";
constexpr const char* kNotAllowed = "file-transfer-not-allowed";

// While more than kMaxBufferedBytes are queued on the channel, a sender looks again this often.
constexpr auto kDrainPoll = std::chrono::milliseconds(1);

}  // namespace

// ---- the public face ---------------------------------------------------------------------

HostFileCore::HostFileCore(HostFileService::Hooks hooks)
    : hooks_(std::move(hooks)),
      logBudget_(hooks_.logBudget ? hooks_.logBudget
                                  : std::make_shared<LogRateLimiter>(LogRateLimiter::Budget{},
                                                                     LogRateLimiter::logUnder(kTag), hooks_.clock)) {}

// The core has to be owned by a shared_ptr, because the tasks it queues capture weak_from_this().
HostFileService::HostFileService(Hooks hooks) : core_(std::make_shared<HostFileCore>(std::move(hooks))) {}
// A running task holds its own reference to the core, so releasing core_ alone would not keep that
// task from calling hooks; stop() closes the gate first.
HostFileService::~HostFileService() { stop(); }
void HostFileService::onJson(const std::string& sessionId, const json& message) { core_->onJson(sessionId, message); }
void HostFileService::onBinary(const std::string& sessionId, const std::byte* data, size_t length) {
    core_->onBinary(sessionId, data, length);
}
void HostFileService::sessionEnded(const std::string& sessionId) { core_->sessionEnded(sessionId); }
void HostFileService::stop() { core_->stop(); }
size_t HostFileService::uploadCount() const { return core_->uploadCount(); }
size_t HostFileService::downloadCount() const { return core_->downloadCount(); }
size_t HostFileService::openUploadCount() const { return core_->openUploadCount(); }

// ---- stop and queries --------------------------------------------------------------------

void HostFileCore::stop() {
    // The first caller does the shutdown; a later or concurrent call returns at once without
    // waiting for it.
    if (stopping_.exchange(true)) return;
    std::unordered_map<std::string, WorkPtr> work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [key, sending] : downloads_) sending->cancelled.store(true);
        for (auto& [key, up] : uploads_) up->dropped = true;
        for (auto& [id, w] : work_) {
            w->closed = true;
            for (auto& up : w->open) up->dropped = true;
        }
        // Taking the records out lets the waiting below run without mutex_. A download task locks
        // mutex_ to remove its entry as it ends, so waiting with it held would block the very work
        // being waited for.
        work.swap(work_);
    }
    // One deadline covers all sessions together: if the first takes 4 of the 5 seconds, the rest
    // share the last one.
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    for (auto& [id, w] : work) {
        if (!stopWork(*w, deadline, true))
            Logger::log(LogLevel::Basic, kTag, "File work of [%s] still running at stop; left to finish alone",
                        id.c_str());
    }
    {
        // Waits for the hook calls under way; none starts afterwards.
        std::unique_lock<std::shared_mutex> gate(gateMutex_);
        // Closed only after the wait, so a task that ends within the bound can still send its last
        // answer.
        gateOpen_ = false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    uploads_.clear();
    downloads_.clear();
    pendingHeader_.clear();
}

// Call it without mutex_, on a record already marked closed and taken out of work_. With
// waitForReads false the three queues are told to stop but get no waiting time, and their result
// is ignored, so the return value speaks for the writers alone.
bool HostFileCore::stopWork(SessionWork& work, std::chrono::steady_clock::time_point deadline, bool waitForReads) {
    // The session's work is closed: no slot is handed out any more, so `open` stays as it is.
    std::vector<std::shared_ptr<TransferWriter>> writers;
    for (const auto& up : work.open) {
        if (!up->writer) continue;
        // What is queued goes; the temporary file is removed after the write under way.
        up->writer->abort([up] { up->file.discard(); });
        // Every writer is told to abort before any is waited for, so their last writes run out
        // side by side instead of one after another.
        writers.push_back(up->writer);
    }
    bool idle = true;
    // Time left until the deadline, never negative: 200 ms past it gives 0. Each wait uses up the
    // same allowance, so queues that take 3 of 5 seconds leave the writers 2.
    auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    };
    // Listings, downloads and offer checks see the session gone at their next step; a write in
    // progress is waited for, so the temporary files are gone when this returns.
    for (FileTaskQueue* queue : {&work.listings, &work.downloads, &work.offers}) {
        const bool stopped = queue->stop(waitForReads ? left() : std::chrono::milliseconds(0));
        // The stop call stands in its own statement, so a queue that did not finish cannot
        // short-circuit the stopping of the next one.
        if (waitForReads) idle = stopped && idle;
    }
    // waitDone comes before the && for the same reason: each writer is waited for even when idle
    // is already false.
    for (const auto& writer : writers) idle = writer->waitDone(left()) && idle;
    return idle;
}

size_t HostFileCore::uploadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_.size();
}

size_t HostFileCore::downloadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloads_.size();
}

size_t HostFileCore::openUploadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t open = 0;
    // Counts only sessions still in work_. An ended session's record has left the map, so its
    // uploads no longer count even if a write is still running.
    for (const auto& [id, w] : work_) open += w->openUploads;
    return open;
}

// The caller holds mutex_. The record is made on a session's first use, and the returned pointer
// is a copy that keeps it alive after its map entry is erased.
HostFileCore::WorkPtr HostFileCore::workLocked(const std::string& sessionId) {
    auto& slot = work_[sessionId];
    if (!slot) slot = std::make_shared<SessionWork>();
    return slot;
}

// ---- hooks -------------------------------------------------------------------------------

std::optional<bool> HostFileCore::permission(const std::string& sessionId) {
    // The shared hold lets several sessions call hooks at once while stop() has to wait for them.
    // A closed gate or an absent hook reads as a session that is gone, not as a denial.
    std::shared_lock<std::shared_mutex> gate(gateMutex_);
    if (!gateOpen_ || !hooks_.permission) return std::nullopt;
    return hooks_.permission(sessionId);
}

bool HostFileCore::send(const std::string& sessionId, const json& message) {
    std::shared_lock<std::shared_mutex> gate(gateMutex_);
    // False covers a closed gate, an empty hook and a session that is gone alike; a caller cannot
    // tell them apart.
    return gateOpen_ && hooks_.send && hooks_.send(sessionId, message);
}

bool HostFileCore::sendPair(const std::string& sessionId, const json& header, const std::byte* data, size_t length) {
    std::shared_lock<std::shared_mutex> gate(gateMutex_);
    return gateOpen_ && hooks_.sendPair && hooks_.sendPair(sessionId, header, data, length);
}

std::optional<size_t> HostFileCore::bufferedAmount(const std::string& sessionId) {
    std::shared_lock<std::shared_mutex> gate(gateMutex_);
    if (!gateOpen_) return std::nullopt;
    // Without this hook the channel counts as empty, so waitForRoom never holds a sender back.
    return hooks_.bufferedAmount ? hooks_.bufferedAmount(sessionId) : std::optional<size_t>(0);
}

std::string HostFileCore::home() {
    {
        std::shared_lock<std::shared_mutex> gate(gateMutex_);
        if (gateOpen_ && hooks_.homeFolder) return hooks_.homeFolder();
    }
    // Reached with the gate lock released, when there is no hook or the gate is closed.
    return homeFolder();
}

bool HostFileCore::waitForRoom(const std::string& sessionId, const std::function<bool()>& gone) {
    for (;;) {
        if (stopping_ || gone()) return false;
        const std::optional<size_t> buffered = bufferedAmount(sessionId);
        if (!buffered) return false;
        // The limit itself still passes, and the size of the next message is not counted, so the
        // queue may exceed the limit by what is sent next.
        if (*buffered <= kMaxBufferedBytes) return true;
        // No lock is held during the sleep, so stop() can take the gate between two looks.
        std::this_thread::sleep_for(kDrainPoll);
    }
}

void HostFileCore::sendError(const std::string& sessionId, const std::string& transferId, const std::string& error) {
    send(sessionId, json{{"type", "file-error"}, {"transferId", transferId}, {"error", error}});
}

// ---- dispatch ---------------------------------------------------------------------------

void HostFileCore::onJson(const std::string& sessionId, const json& message) {
    if (stopping_ || !message.is_object()) return;
    MessageReader reader(message);
    const std::string type = reader.text("type");
    if (!reader.ok()) return;
    // A viewer decides how often its messages come: the lines they cause are budgeted per
    // session and type (an unknown type under one key, whatever it is called).
    const bool known = type == "file-cancel" || type == "dir-request" || type == "file-request" ||
                       type == "file-offer" || type == "file-accept" || type == "file-chunk-header" ||
                       type == "file-complete" || type == "file-conflict-resolve" || type == "file-written";
    // A named local, so it lasts until onJson returns and the handlers run within it. A
    // "dir-request" is counted under "file:dir-request".
    const LogBudgetScope budget(*logBudget_, sessionId, known ? "file:" + type : std::string("file:unknown"));
    if (type == "file-cancel") {
        // Honoured whatever the permission: giving up never needs a right.
        handleFileCancel(sessionId, message);
        return;
    }
    if (type == "file-written") {
        // Word of the viewer's disk on a download under way: no right is needed to slow one.
        handleFileWritten(sessionId, message);
        return;
    }
    // Asked again for each message that gets this far, so a changed permission counts from the
    // next one.
    const std::optional<bool> allowed = permission(sessionId);
    // An unknown session is dropped without an answer; only an explicit false is refused.
    if (!allowed) return;
    if (!*allowed) {
        Logger::log(LogLevel::Basic, kTag, "File channel [%s] denied: %s (file-transfer disabled)", sessionId.c_str(),
                    printableForLog(type).c_str());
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
    else
        Logger::log(LogLevel::Basic, kTag, "File channel [%s] unknown msg: %s", sessionId.c_str(),
                    printableForLog(type).c_str());
}

// The first matching shape wins: a listing gets an empty "dir-response", anything else with a
// transferId a "file-error", and the rest "file-transfer-denied". So a refused "file-offer" for
// "t1" returns a "file-error" for "t1" with origType "file-offer". Ids are echoed as they came,
// whatever their JSON type, so the viewer can match them.
void HostFileCore::refuse(const std::string& sessionId, const std::string& type, const json& message) {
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

void HostFileCore::handleFileAccept(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    if (!reader.ok()) return;
    // No state changes here: streamDownload goes from its offer straight on to the chunks without
    // waiting for an accept.
    Logger::log(LogLevel::Basic, kTag, "File accept [%s]: %s", sessionId.c_str(), printableForLog(transferId).c_str());
}

void HostFileCore::handleFileWritten(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    const uint64_t bytes = reader.unsignedNumber("bytes");
    if (!reader.ok()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = downloads_.find({sessionId, transferId});
    // Without flow control waitForWindow never looks at the count, so a report for such a download
    // is ignored.
    if (it == downloads_.end() || !it->second->flow) return;
    // Only ever forward; the sender counts no more than it sent.
    uint64_t now = it->second->written.load();
    // A failed exchange reloads `now`, and the comparison is made again. Reports of 100, 300 and
    // 200 therefore leave 300.
    while (bytes > now && !it->second->written.compare_exchange_weak(now, bytes)) {
    }
}

// A steady reading, because waitForWindow subtracts two of them to measure a stall; a change of
// the wall clock must not end a download.
int64_t HostFileCore::nowMs() const { return (hooks_.clock ? *hooks_.clock : platform::clock()).steadyMs(); }

void HostFileCore::handleFileChunkHeader(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    // Both numbers are read only so that reader.ok() covers them; the values are not kept.
    reader.integer("chunkIndex");
    reader.integer("totalChunks");
    if (!reader.ok()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // One header is held per session, so a second one replaces the first. Whether the transfer
    // exists is not checked here.
    pendingHeader_[sessionId] = transferId;
}

// ---- cancel and session end -------------------------------------------------------------

void HostFileCore::handleFileCancel(const std::string& sessionId, const json& message) {
    MessageReader reader(message);
    std::string transferId = reader.text("transferId");
    const std::string reason = reader.text("reason");
    if (!reader.ok()) return;
    // An empty id cancels nothing but is still logged. Otherwise both maps are searched, since an
    // upload and a download may carry the same id.
    if (!transferId.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // dropLocked takes its pointer by value, so the upload outlives the map entry it was found
        // in.
        if (auto it = uploads_.find({sessionId, transferId}); it != uploads_.end()) dropLocked(it->second);
        auto it = downloads_.find({sessionId, transferId});
        // Only flagged: the download's own task removes the entry when it ends, and only if the
        // entry is still its own.
        if (it != downloads_.end()) it->second->cancelled.store(true);
    }
    // The reason only chooses the log line; the cancel itself has been carried out by now.
    if (reason == kDiskStalledText)
        Logger::log(LogLevel::Basic, kTag, "File save failed [%s]: %s (disk made no progress for %lld s)",
                    sessionId.c_str(), printableForLog(transferId).c_str(),
                    static_cast<long long>(kFlowStallLimitMs / 1000));
    else
        Logger::log(LogLevel::Basic, kTag, "File cancel [%s]: %s", sessionId.c_str(), printableForLog(transferId).c_str());
}

void HostFileCore::sessionEnded(const std::string& sessionId) {
    WorkPtr work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pendingHeader_.erase(sessionId);
        for (auto it = uploads_.begin(); it != uploads_.end();) {
            if (it->first.first == sessionId) {
                // Flagged before the record goes, because queued work may still hold the upload
                // and looks at this flag.
                it->second->dropped = true;
                it = uploads_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [key, sending] : downloads_)
            if (key.first == sessionId) sending->cancelled.store(true);
        if (auto it = work_.find(sessionId); it != work_.end()) {
            work = std::move(it->second);
            // Closed under mutex_ and before stopWork, which relies on `open` no longer changing.
            work->closed = true;
            for (auto& up : work->open) up->dropped = true;
            work_.erase(it);
        }
    }
    // A session that never needed a work record has nothing to stop or wait for.
    if (!work) return;
    // Waits up to kStopBound for writes only, with mutex_ free so that other sessions carry on;
    // listings, downloads and offer checks are told to stop but not waited for.
    if (!stopWork(*work, std::chrono::steady_clock::now() + kStopBound, false))
        Logger::log(LogLevel::Basic, kTag, "File write of [%s] still running at its end", sessionId.c_str());
}

}  // namespace quorvin::filetransfer
