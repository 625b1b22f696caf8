// The file of a local store (the saved devices, the recent connections) read and written so that
// nothing the user saved is lost to a file the store cannot read: a file that is there and
// cannot be read is never written over, and one that no longer parses is kept aside under its
// own name before anything takes its place.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/storage_notices.h"

namespace quorvin {

// How a store's file is read: 0 with its whole content, ENOENT when there is none (or no folder
// for it), another errno when a file is there and cannot be read (no permission, a disk error, a
// folder in its place).
using StoreFileReader = std::function<int(const std::string& path, std::string& out)>;
int readStoreFile(const std::string& path, std::string& out);

// Writes the bytes of a damaged file beside it as "<file>.damaged-<UTC time>" ("-2", "-3", ...
// when that name is taken), never over another file. Returns the new path, or "" when none
// could be written (`why` says why).
std::string keepDamagedCopy(const std::string& path, const std::string& bytes, std::string& why);

// One store's guard over its file. Not thread-safe: the store calls it from load() (before the
// store is shared) and from save() (under the store's mutex).
class StoreFile {
public:
    struct Options {
        // Names the store in the lines it logs ("Address book").
        std::string name;
        // Says a line where the store prints (with its prefix) and in the log.
        std::function<void(const std::string& line)> say;
        // Whether a text is one the store can load; any other text is a damaged file.
        std::function<bool(const std::string& text)> usable;
        StorageNotice unreadableNotice;
        StorageNotice damagedNotice;
        StoreFileReader reader;  // null: readStoreFile
    };
    explicit StoreFile(Options options);

    enum class Read {
        Missing,     // no file: the store starts empty
        Loaded,      // `text` holds a usable file
        Unreadable,  // left alone; the store keeps what it has and nothing is saved over the file
        Damaged,     // kept aside as "<file>.damaged-<UTC time>" and taken away: the store starts empty
    };
    // Reads the file for a load. A file that cannot be read, or a damaged one that cannot be
    // kept aside, holds every later save off until a load reads the file again: the store never
    // saw what it holds. Each is logged once and raises the store's notice.
    Read load(const std::string& path, std::string& text);

    // Before a save replaces the file: true when it may. False, said once and with the store's
    // notice, while the file cannot be read now or could not be read by the load; a file damaged
    // since it was read is kept aside first (false when it cannot be). `current` gets the text
    // the file holds now (empty when there is none).
    bool mayWrite(const std::string& path, std::string& current);

    // Whether saves are held off now because the file could not be read (by the load, or by
    // the last save's look at it) or a damaged file could not be kept aside: what the store
    // changes then is not kept.
    bool unreadable() const { return held_ || toldUnreadable_; }
    // Whether the load did not read the file: only another load can take its content.
    bool heldByLoad() const { return held_; }

private:
    int read(const std::string& path, std::string& out) const;
    void sayUnreadable(const std::string& line);

    Options options_;
    bool held_ = false;            // the load did not read the file: nothing is written over it
    bool toldUnreadable_ = false;  // this spell of unreadability has been logged
    std::optional<std::string> keptBytes_;  // the damaged bytes last kept aside: kept once
};

}  // namespace quorvin
