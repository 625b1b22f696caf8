// What the file-transfer client said of each transfer since the main thread last looked: the
// newest progress, and the ends (an error, a download's or an upload's completion) in the
// order they came. The client's threads add to it; the window takes a transfer's whole record
// on the main thread, in one task per transfer, so a host that sends chunks as fast as it likes
// (or a client that reports every chunk) costs the main queue one waiting task per transfer,
// while no end is ever folded into another.
//
// Threads: any thread adds, the taker takes; `mutex_` guards the records, and `schedule` is
// called outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::ui {

class TransferUpdates {
public:
    // Chunks done of the transfer's total, as the client counts them.
    struct Progress {
        int32_t count = 0;
        int32_t total = 0;
        bool operator==(const Progress&) const = default;
    };
    struct End {
        enum Kind { Error, DownloadComplete, UploadComplete };
        Kind kind = Error;
        std::string error;      // Error: the code or the host's text
        std::string name;       // DownloadComplete: the host's name for the file
        std::string localPath;  // DownloadComplete: the file the download now is
        bool operator==(const End&) const = default;
    };
    struct Pending {
        std::optional<Progress> progress;
        std::vector<End> ends;
    };

    // A transfer ends once; a record keeps this many ends at most, the first ones (a client that
    // kept reporting ends of one transfer could not grow it).
    static constexpr size_t kEndsKept = 4;

    // `schedule(transferId)` asks for take(transferId) to run on the main thread soon; it is
    // called on every addition, so it must fold repeated asks for one transfer into one (the
    // main queue's coalesced posts do).
    explicit TransferUpdates(std::function<void(const std::string& transferId)> schedule);
    TransferUpdates(const TransferUpdates&) = delete;
    TransferUpdates& operator=(const TransferUpdates&) = delete;

    // The newest progress replaces an older one not yet taken; progress after an end waiting
    // in the same record is dropped (the transfer is over).
    void progress(const std::string& transferId, Progress progress);
    void end(const std::string& transferId, End end);
    // The record of `transferId`, emptied; an empty Pending when nothing waits.
    Pending take(const std::string& transferId);
    // Transfers with a record waiting.
    size_t waiting() const;

private:
    std::function<void(const std::string&)> schedule_;
    mutable std::mutex mutex_;
    std::map<std::string, Pending> pending_;
};

}  // namespace quorvin::ui
