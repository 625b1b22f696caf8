// The host's copy of the user's settings; see host_settings.h.
#include "host/host_settings.h"

#include <sys/stat.h>

#include <utility>

namespace quorvin::host {

std::optional<SettingsFileVersion> SettingsSnapshot::fileVersion() {
    struct stat st {};
    if (::stat(AppSettings::settingsPath().c_str(), &st) != 0) return std::nullopt;
    // A save replaces the file by a rename, so a new inode tells it even within one clock tick.
    SettingsFileVersion v;
    v.device = static_cast<uint64_t>(st.st_dev);
    v.inode = static_cast<uint64_t>(st.st_ino);
    v.size = static_cast<int64_t>(st.st_size);
    v.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return v;
}

SettingsSnapshot::Source SettingsSnapshot::fileSource() {
    return {&SettingsSnapshot::fileVersion, [] { return AppSettingsData(AppSettings()); }};
}

void SettingsSnapshot::setSource(Source source) {
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = std::move(source);
    loaded_ = false;
    ++sourceGeneration_;
}

AppSettingsData SettingsSnapshot::current() {
    Source source;
    std::optional<SettingsFileVersion> now;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now = source_.version ? source_.version() : std::nullopt;
        if (loaded_ && now == version_) return data_;
        source = source_;
        generation = sourceGeneration_;
    }
    // Read with the lock released; the version taken before the read, so a save that lands in
    // between is read again next time rather than missed.
    AppSettingsData fresh = source.load ? source.load() : AppSettingsData();
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation == sourceGeneration_) {
        data_ = fresh;
        version_ = now;
        loaded_ = true;
    }
    return fresh;
}

}  // namespace quorvin::host
