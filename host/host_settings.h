// The user's settings as the host reads them while it runs: the screening of every connection
// request (the address allow-list), the server's word on one (unattended access) and the
// registration. One copy is kept in memory and read from the file again only when the file has
// changed since, so a flood of requests costs no file read each, while a save by the main
// window still counts from the next request on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "app/app_settings.h"

namespace quorvin::host {

// Which version of the settings file is on disk, told without reading it.
struct SettingsFileVersion {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, modifiedNs = 0;
    bool operator==(const SettingsFileVersion&) const = default;
};

// Thread-safe. The mutex is a leaf and is not held while the file is read (reading it may
// raise a storage notice, whose listener is not ours to hold a lock for).
class SettingsSnapshot {
public:
    // `version` identifies the file as it is now (nullopt: there is none); `load` reads it.
    struct Source {
        std::function<std::optional<SettingsFileVersion>()> version;
        std::function<AppSettingsData()> load;
    };
    // The settings file (AppSettings::settingsPath(), looked up on each call).
    static Source fileSource();
    static std::optional<SettingsFileVersion> fileVersion();

    SettingsSnapshot() : source_(fileSource()) {}
    explicit SettingsSnapshot(Source source) : source_(std::move(source)) {}

    // The settings as the file has them: read afresh on the first call and whenever the file's
    // version differs from the one read last, the copy in memory otherwise.
    AppSettingsData current();
    void setSource(Source source);

private:
    std::mutex mutex_;
    Source source_;
    bool loaded_ = false;
    uint64_t sourceGeneration_ = 0;  // a read under an older source is not kept
    std::optional<SettingsFileVersion> version_;
    AppSettingsData data_;
};

}  // namespace quorvin::host
