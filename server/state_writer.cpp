// The state file's background writer.
#include "server/state_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "server/server_log.h"

namespace quorvin::server {

bool writeFileAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        serverLog("cannot write state file %s", tmp.c_str());
        return false;
    }
    size_t off = 0;
    bool ok = true;
    // A write may take only part of the text, so each round continues at the offset reached so
    // far.
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // Syncing comes before the rename; otherwise a crash could leave the new name pointing at
    // contents that never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // Closes first so the descriptor is released even after a failure; an error from close counts
    // too.
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        serverLog("cannot write state file %s", path.c_str());
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

StateWriter::StateWriter(std::string path, WrittenFn written)
    : path_(std::move(path)), written_(std::move(written)), worker_([this] { run(); }) {}

StateWriter::~StateWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The last write and its callback can still run during this join, so whatever the callback
    // uses must outlive it.
    worker_.join();
}

uint64_t StateWriter::submit(std::string text) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replaces a snapshot the worker has not taken yet: if 2 and 3 arrive while 1 is being
        // written, only 3 is written, and its report covers 2.
        pending_ = std::move(text);
        generation = ++submitted_;
    }
    wake_.notify_all();
    return generation;
}

uint64_t StateWriter::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

void StateWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
        // Tests the snapshot rather than the stop flag, so one submitted just before destruction
        // is still written.
        if (!pending_) return;  // stopping with nothing left to write
        std::string text = std::move(*pending_);
        pending_.reset();
        // Read under the same lock that took the text, so the number belongs to exactly this
        // snapshot.
        const uint64_t generation = submitted_;
        lock.unlock();
        // Nothing may escape this thread; a failed write is logged and reported as done, so
        // the answers waiting for it go out rather than hang.
        try {
            writeFileAtomically(path_, text);
        } catch (const std::exception& e) {
            serverLog("state file %s: %s", path_.c_str(), e.what());
        }
        lock.lock();
        ++writes_;
        // The callback runs unlocked, so it may call back into this object without deadlocking.
        lock.unlock();
        try {
            if (written_) written_(generation);
        } catch (...) {
            serverLog("state file %s: completion failed", path_.c_str());
        }
        lock.lock();
    }
}

}  // namespace quorvin::server
