// The host's end of the "file-transfer" data channel: folder listings (sent in pages, so a
// folder of any size fits the channel's message limit), downloads streamed from an open
// regular file, and uploads received into a private temporary file beside their destination,
// all per session and only while the session holds the file-transfer permission.
//
// Bounds per session: two listings and two downloads run at once and a few more wait; four
// uploads hold their files open at once and the next ones wait their turn (the rest are
// refused), so a viewer cannot exhaust the host's threads or descriptors; offers waiting for a
// slot, for their destination's check or for the viewer's answer to a conflict count alike.
// The channel's thread (which also carries the session's input, control and clipboard) never
// touches the disk or waits for it: the home folder and the conflict check run on the
// session's offer worker, and every upload's open, chunk writes and commit run in order on
// the upload's own writer, which holds a bounded backlog of chunks (a writer further behind
// fails its upload). With a viewer that announces flow control, each side's disk reports its
// progress and the sending side keeps at most kFlowWindowBytes ahead of it.
//
// Threads: onJson, onBinary and sessionEnded come from the channels' callback threads (one per
// session at a time, several sessions at once); the file work runs on each session's workers.
// stop() waits for them only a bounded time. All state lives in a shared core that the workers
// hold; no hook is called once stop() has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "filetransfer/partial_file.h"

namespace quorvin {
class LogRateLimiter;
}
namespace quorvin::platform {
class Clock;
}

namespace quorvin::filetransfer {

class HostFileCore;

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
        // Writes of uploaded chunks; empty is pwrite(2).
        PartialFile::WriteFn writeFile;
        // Times a download whose window stays full; null is the process clock.
        platform::Clock* clock = nullptr;
        // The budget the lines a viewer's file messages cause go through, grouped by session
        // id (shared with the session's other channels when the owner hands one in); null
        // gives the service a budget of its own.
        std::shared_ptr<LogRateLimiter> logBudget;
    };

    explicit HostFileService(Hooks hooks);
    ~HostFileService();
    HostFileService(const HostFileService&) = delete;
    HostFileService& operator=(const HostFileService&) = delete;

    void onJson(const std::string& sessionId, const json& message);
    void onBinary(const std::string& sessionId, const std::byte* data, size_t length);
    // Forgets everything of the session: its uploads (their temporary files removed), its
    // pending header, its waiting work, and its downloads (stopped before their next chunk).
    void sessionEnded(const std::string& sessionId);
    // Stops every download and listing, waits a bounded time for running file work, and drops
    // every later message. Idempotent.
    void stop();

    // For tests: uploads and downloads the service still keeps, and the uploads that hold
    // their temporary file open now.
    size_t uploadCount() const;
    size_t downloadCount() const;
    size_t openUploadCount() const;

private:
    std::shared_ptr<HostFileCore> core_;
};

}  // namespace quorvin::filetransfer
