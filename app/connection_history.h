// Recent connections in both directions (connections.json, newest first, at most 1000) and the
// cache of partner avatars (avatars/<partner code>.b64) in the data folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/store_file.h"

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
// Avatar files are read and written without the lock; each write replaces the file atomically.
class ConnectionHistory {
public:
    static constexpr size_t kMaxRecords = 1000;
    // Avatars arrive from the network; anything larger is not a profile picture worth keeping.
    static constexpr size_t kMaxAvatarBytes = 1024 * 1024;

    // `reader` reads connections.json (null: the real file); tests fail a read with it.
    explicit ConnectionHistory(quorvin::StoreFileReader reader = {});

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
    bool fileUnreadable() const { return file_.unreadable(); }
    // A history whose load could not read its file loads again (the user may have mended it):
    // the records of this run, which never reached the file, stay in front of the file's and
    // are saved with them. Returns whether the file can be written now. Takes `mutex`.
    bool readAgainIfUnreadable();

    void addRecord(ConnectionRecord record);
    // 0 with the record's timestamp: the duration is worked out from the start time.
    void updateLastDuration(int durationSec, const std::string& timestamp);
    void updateHostName(const std::string& partnerId, const std::string& name);
    void removeByPartnerId(const std::string& partnerId);

    void saveAvatar(const std::string& partnerId, const std::string& avatarBase64);
    std::string loadAvatar(const std::string& partnerId) const;
    // The cache file of a partner, or "" when the code may not name a file (only 1-16 digits may).
    static std::string avatarPath(const std::string& partnerId);

    // A UTC time in the record format.
    static std::string formatTimestamp(int64_t unixSeconds);
    // The record format read back; false when the six numbers cannot be read.
    static bool parseTimestamp(const std::string& timestamp, int64_t& unixSeconds);

private:
    quorvin::StoreFile file_;
};
