// Recent connections in both directions (connections.json, newest first, at most 1000) and the
// cache of partner avatars (avatars/<partner code>.b64) in the data folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/store_file.h"
#include "platform/dispatch.h"

struct ConnectionRecord {
    std::string partnerId;
    std::string computerName;   // may be empty or equal to partnerId when no name is known
    std::string direction;      // "incoming" or "outgoing"
    int32_t durationSec = 0;
    std::string timestamp;      // start time, UTC, "%Y-%m-%dT%H:%M:%SZ"
    bool online = false;        // last known presence; memory only
};

// `mutex` guards `records`. The operations that change the list take it for the whole change,
// including the save; `save()` itself does not, and `load()` runs before the store is shared.
// The main window reads `records` (and sets `online`) while holding `mutex`.
// A host's name changes, which a host may send without end, are written by the history's own
// writer thread instead: one write at most waits, and it writes the list as it is when it runs.
// The partners' pictures go to the same writer: the newest per partner waits, one write at most
// waits for them all. The file guard (`file_`) is used under `fileMutex_`, which is taken after
// `mutex`, never before. Avatar files are read without the lock and written by the writer; each
// write replaces the file atomically.
class ConnectionHistory {
public:
    static constexpr size_t kMaxRecords = 1000;
    // Avatars arrive from the network; anything larger is not a profile picture worth keeping.
    static constexpr size_t kMaxAvatarBytes = 1024 * 1024;

    // Called on the writer thread once a pass of the writer has replaced partners' picture
    // files (the pages that draw them from the files draw again).
    using AvatarsWritten = std::function<void()>;

    // `reader` reads connections.json (null: the real file); tests fail a read with it.
    explicit ConnectionHistory(quorvin::StoreFileReader reader = {}, AvatarsWritten avatarsWritten = {});
    // Waits for the writer's last write (a history going away writes what it holds first).
    ~ConnectionHistory();
    ConnectionHistory(const ConnectionHistory&) = delete;
    ConnectionHistory& operator=(const ConnectionHistory&) = delete;

    std::vector<ConnectionRecord> records;
    mutable std::mutex mutex;

    // Replaces the records by the file's. A file that is there and cannot be read (no
    // permission, a disk error, a folder in its place) is left as it is and the records stay as
    // they were; no save of this history writes over it until a load reads it. A file that does
    // not parse (or is not a list) is kept as "connections.json.damaged-<UTC time>" and the
    // history starts empty. Either is logged once and raises the user's notice.
    void load();
    // Writes the whole list, except over a file this history may not write over (above); a file
    // damaged since it was read is kept aside first.
    void save();
    static std::string filePath();
    static std::string settingsDir();

    // Whether connections.json could not be read (above): records added now are not kept.
    // Called with `mutex` held, or on the thread that owns the history.
    bool fileUnreadable() const;
    // A history whose load could not read its file loads again (the user may have mended it):
    // the records of this run, which never reached the file, stay in front of the file's and
    // are saved with them. Returns whether the file can be written now. Takes `mutex`.
    bool readAgainIfUnreadable();

    void addRecord(ConnectionRecord record);
    // 0 with the record's timestamp: the duration is worked out from the start time.
    void updateLastDuration(int durationSec, const std::string& timestamp);
    // Written by the writer thread (a name the records already hold writes nothing).
    void updateHostName(const std::string& partnerId, const std::string& name);
    // Returns once every write the writer was given has been made.
    void flushWrites();
    // How many files the writer has written, the list and the pictures (for tests of the
    // coalescing).
    uint64_t writerWrites() const;
    void removeByPartnerId(const std::string& partnerId);

    // Hands the partner's picture to the writer and returns at once: a host may send its
    // identity without end, and hashing and a synced write are no work for the main thread. A
    // newer picture for the partner replaces one still waiting; a picture equal to the one this
    // run last wrote for the partner writes nothing. flushWrites() waits for the file.
    void saveAvatar(const std::string& partnerId, const std::string& avatarBase64);
    std::string loadAvatar(const std::string& partnerId) const;
    // The cache file of a partner, or "" when the code may not name a file (only 1-16 digits may).
    static std::string avatarPath(const std::string& partnerId);

    // A UTC time in the record format.
    static std::string formatTimestamp(int64_t unixSeconds);
    // The record format read back; false when the six numbers cannot be read.
    static bool parseTimestamp(const std::string& timestamp, int64_t& unixSeconds);

private:
    // Writes `text`, the list's contents at `generation`, unless a newer one is on disk already.
    // Returns whether it wrote.
    bool writeSnapshot(const std::string& text, uint64_t generation);
    // Hands a write of the list as it will be then to the writer, unless one waits already.
    // Called with `mutex` held.
    void saveLater();
    // Hands a write of the pictures waiting then to the writer, unless one waits already.
    // Called with `mutex` held.
    void saveAvatarsLater();
    // The writer's step for one picture: writes it unless it equals the one last written for
    // the partner. Returns whether it wrote.
    bool writeAvatar(const std::string& partnerId, const std::string& avatarBase64);

    quorvin::StoreFile file_;  // under fileMutex_
    mutable std::mutex fileMutex_;
    uint64_t generation_ = 0;         // under `mutex`: counts the snapshots taken
    uint64_t writtenGeneration_ = 0;  // under fileMutex_: the newest snapshot on disk
    bool writeWaiting_ = false;       // under `mutex`
    std::atomic<uint64_t> writerWrites_{0};
    // The last picture written per partner this run, as its SHA-256 (under `mutex`).
    std::map<std::string, std::string> savedAvatars_;
    // The newest picture per partner not yet written, and whether a write of them waits (under
    // `mutex`).
    std::map<std::string, std::string> pendingAvatars_;
    bool avatarWriteWaiting_ = false;
    const AvatarsWritten avatarsWritten_;
    // Last: it goes first, running the write still waiting before the rest is destroyed.
    quorvin::platform::SerialQueue writer_{"history-writer"};
};
