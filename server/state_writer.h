// Writes the signaling server's state file off its I/O thread. The hub hands over a complete
// snapshot; the worker writes the newest one it has (snapshots that arrive while it writes are
// coalesced into one write) atomically: a private temporary file, fsync, rename.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvin::server {

// Writes `text` to `path` through "<path>.tmp" (mode 0600: it holds password hashes and session
// tokens), fsynced and renamed over the old file, so a crash never leaves half a state file.
bool writeFileAtomically(const std::string& path, const std::string& text);

class StateWriter {
public:
    // Called on the worker thread after each write (successful or not) with the generation of
    // the newest snapshot it covered. Must not throw.
    using WrittenFn = std::function<void(uint64_t generation)>;

    StateWriter(std::string path, WrittenFn written);
    // Writes what is still waiting, then stops the worker.
    ~StateWriter();
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    // Hands over the newest state; returns its generation (1, 2, ...).
    uint64_t submit(std::string text);
    // Files written so far.
    uint64_t writes() const;

private:
    void run();

    const std::string path_;
    const WrittenFn written_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::string> pending_;
    uint64_t submitted_ = 0;
    uint64_t writes_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace quorvin::server
