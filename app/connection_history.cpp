// connections.json and the avatar cache. Records come back from a file the user (or an older
// build) may have edited, so each one is checked before it is kept; avatar file names come from
// partner codes, which arrive over the network, so only plain digit codes may name a file. A
// connections.json that cannot be read is never written over; one that does not parse is kept
// aside before the history starts empty.
#include "app/connection_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/storage_notices.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/sha256.h"

namespace {

constexpr char kIncoming[] = "incoming";
constexpr char kOutgoing[] = "outgoing";
// Partner codes are nine digits today; sixteen leaves room without letting a code be a path.
constexpr size_t kMaxAvatarIdDigits = 16;
// Pictures of this many partners wait for the writer at most: each may be a mebibyte, and more
// connection windows than this receiving their host's identity within one write is no use of
// this program's (a partner's next identity brings its picture again).
constexpr size_t kMaxWaitingAvatars = 16;

std::string stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int32_t numberMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    double d = it->get<double>();
    if (!(d >= std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (d > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(d);
}

bool validDirection(const std::string& d) { return d == kIncoming || d == kOutgoing; }

bool validAvatarId(const std::string& id) {
    return !id.empty() && id.size() <= kMaxAvatarIdDigits &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUtf8(const std::string& s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07;
        else return false;
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Reads at most `limit` bytes; false when the file cannot be read or is larger.
bool readBoundedFile(const std::string& path, size_t limit, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string buffer(limit + 1, '\0');
    size_t got = 0;
    bool ok = true;
    while (got < buffer.size()) {
        ssize_t r = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (!ok || got > limit) return false;
    buffer.resize(got);
    out = std::move(buffer);
    return true;
}

// One "%d" of the C library's scanf: blanks, an optional sign, digits. False on no digits or
// a value beyond 32 bits.
bool scanInt(const std::string& s, size_t& pos, int& value) {
    while (pos < s.size() && (s[pos] == ' ' || (s[pos] >= '\t' && s[pos] <= '\r'))) ++pos;
    size_t start = pos;
    if (pos < s.size() && s[pos] == '+') {  // from_chars takes '-' but not '+'
        start = ++pos;
        if (pos < s.size() && s[pos] == '-') return false;
    }
    auto [end, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value);
    if (ec != std::errc()) return false;
    pos = static_cast<size_t>(end - s.data());
    return true;
}

bool scanLiteral(const std::string& s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

int64_t nowUnixSeconds() { return quorvin::platform::clock().wallMs() / 1000; }

// A history the loader can use: a JSON array. Anything else is a damaged file; the parser's
// own word on it is printed first.
bool usableHistory(const std::string& text) {
    try {
        return nlohmann::json::parse(text).is_array();
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "[History] load failed: %s\n", e.what());
        return false;
    }
}

// The file's text for `records`; empty when it cannot be made.
std::string historyText(const std::vector<ConnectionRecord>& records) {
    nlohmann::json doc = nlohmann::json::array();
    for (const ConnectionRecord& r : records) {
        doc.push_back({{"partnerId", r.partnerId},
                       {"computerName", r.computerName},
                       {"direction", r.direction},
                       {"durationSec", r.durationSec},
                       {"timestamp", r.timestamp}});
    }
    std::string out;
    try {
        // Names come from peers and may not be valid UTF-8: their bad bytes become U+FFFD rather
        // than one record stopping every later save.
        out = doc.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "[History] save failed: %s\n", e.what());
        return {};
    }
    out.push_back('\n');
    return out;
}

}  // namespace

ConnectionHistory::~ConnectionHistory() { writer_.sync([] {}); }

bool ConnectionHistory::fileUnreadable() const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    return file_.unreadable();
}

void ConnectionHistory::flushWrites() { writer_.sync([] {}); }

uint64_t ConnectionHistory::writerWrites() const { return writerWrites_.load(); }

ConnectionHistory::ConnectionHistory(quorvin::StoreFileReader reader, AvatarsWritten avatarsWritten)
    : file_({"Connection history",
             [](const std::string& line) {
                 std::fprintf(stderr, "[History] %s\n", line.c_str());
                 Logger::log(LogLevel::Basic, "App", "%s", line.c_str());
             },
             usableHistory, quorvin::kHistoryUnreadable, quorvin::kHistoryDamaged, std::move(reader)}),
      avatarsWritten_(std::move(avatarsWritten)) {}

std::string ConnectionHistory::settingsDir() { return quorvin::paths::getUserDataDir(); }

std::string ConnectionHistory::filePath() { return settingsDir() + "/connections.json"; }

std::string ConnectionHistory::formatTimestamp(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return {};
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return {};
    return buf;
}

bool ConnectionHistory::parseTimestamp(const std::string& timestamp, int64_t& unixSeconds) {
    int year, month, day, hour, minute, second;
    size_t pos = 0;
    if (!(scanInt(timestamp, pos, year) && scanLiteral(timestamp, pos, '-') && scanInt(timestamp, pos, month) &&
          scanLiteral(timestamp, pos, '-') && scanInt(timestamp, pos, day) && scanLiteral(timestamp, pos, 'T') &&
          scanInt(timestamp, pos, hour) && scanLiteral(timestamp, pos, ':') && scanInt(timestamp, pos, minute) &&
          scanLiteral(timestamp, pos, ':') && scanInt(timestamp, pos, second))) {
        return false;
    }
    if (year < std::numeric_limits<int>::min() + 1900 || month < std::numeric_limits<int>::min() + 1) return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    unixSeconds = static_cast<int64_t>(timegm(&tm));
    return true;
}

void ConnectionHistory::load() {
    std::string text;
    quorvin::StoreFile::Read read;
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        read = file_.load(filePath(), text);
    }
    if (read == quorvin::StoreFile::Read::Unreadable) return;  // the history keeps what it has
    records.clear();
    if (read != quorvin::StoreFile::Read::Loaded) return;
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);

    int skipped = 0;
    for (const nlohmann::json& element : doc) {
        if (records.size() >= kMaxRecords) break;
        if (!element.is_object()) {
            ++skipped;
            continue;
        }
        ConnectionRecord r;
        r.partnerId = stringMember(element, "partnerId");
        r.computerName = stringMember(element, "computerName");
        r.direction = stringMember(element, "direction");
        r.durationSec = numberMember(element, "durationSec");
        r.timestamp = stringMember(element, "timestamp");
        if (r.partnerId.empty() || r.timestamp.empty() || !validDirection(r.direction)) {
            ++skipped;
            continue;
        }
        records.push_back(std::move(r));
    }
    if (skipped > 0) {
        std::fprintf(stderr, "[History] load skipped invalid records count=%d loaded=%d\n", skipped,
                     static_cast<int>(records.size()));
    }
}

bool ConnectionHistory::readAgainIfUnreadable() {
    std::lock_guard<std::mutex> lock(mutex);
    const auto heldByLoad = [this] {
        std::lock_guard<std::mutex> fileLock(fileMutex_);
        return file_.heldByLoad();
    };
    if (!heldByLoad()) return true;
    // Held since the load, the list holds only what this run added.
    std::vector<ConnectionRecord> thisRun = records;
    load();
    if (heldByLoad()) return false;  // still unreadable: the list is as it was
    if (thisRun.empty()) return true;
    thisRun.insert(thisRun.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    if (thisRun.size() > kMaxRecords) thisRun.resize(kMaxRecords);
    records = std::move(thisRun);
    save();
    return true;
}

void ConnectionHistory::save() {
    const std::string text = historyText(records);
    if (!text.empty()) writeSnapshot(text, ++generation_);
}

bool ConnectionHistory::writeSnapshot(const std::string& text, uint64_t generation) {
    quorvin::paths::makeDirs(settingsDir(), 0700, /*tighten=*/true);
    std::lock_guard<std::mutex> lock(fileMutex_);
    // Snapshots are numbered as they are taken: one taken earlier never replaces a later one.
    if (generation <= writtenGeneration_) return false;
    // The file as it is now: one this history may not write over stays as it is.
    std::string current;
    if (!file_.mayWrite(filePath(), current)) return false;
    if (!quorvin::paths::writeFileAtomic(filePath(), text, 0600)) {
        std::fprintf(stderr, "[History] save failed: %s could not be written\n", filePath().c_str());
        quorvin::raiseStorageNotice(quorvin::kDataFolderUnwritable);
        return false;
    }
    writtenGeneration_ = generation;
    return true;
}

void ConnectionHistory::saveLater() {
    if (writeWaiting_) return;  // the waiting write will take this change too
    writeWaiting_ = true;
    writer_.async([this] {
        std::vector<ConnectionRecord> snapshot;
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            writeWaiting_ = false;
            snapshot = records;
            generation = ++generation_;
        }
        const std::string text = historyText(snapshot);
        if (!text.empty() && writeSnapshot(text, generation)) writerWrites_++;
    });
}

void ConnectionHistory::addRecord(ConnectionRecord record) {
    std::lock_guard<std::mutex> lock(mutex);
    if (record.partnerId.empty()) {
        std::fprintf(stderr, "[History] addRecord skipped: empty partnerId direction=%s name=%s\n",
                     record.direction.c_str(), record.computerName.c_str());
        return;
    }
    auto earlier = std::find_if(records.begin(), records.end(),
                                [&](const ConnectionRecord& r) { return r.partnerId == record.partnerId; });
    if (earlier != records.end()) {
        const bool newHasNoName = record.computerName.empty() || record.computerName == record.partnerId;
        const bool oldHasName = !earlier->computerName.empty() && earlier->computerName != earlier->partnerId;
        if (newHasNoName && oldHasName) record.computerName = earlier->computerName;
        if (earlier->online) record.online = true;
    }
    records.insert(records.begin(), std::move(record));
    if (records.size() > kMaxRecords) records.resize(kMaxRecords);
    save();
}

void ConnectionHistory::updateLastDuration(int durationSec, const std::string& timestamp) {
    std::lock_guard<std::mutex> lock(mutex);
    if (records.empty()) return;
    auto target = records.begin();
    if (!timestamp.empty()) {
        target = std::find_if(records.begin(), records.end(),
                              [&](const ConnectionRecord& r) { return r.timestamp == timestamp; });
        if (target == records.end()) {
            std::fprintf(stderr, "[History] updateLastDuration skipped: timestamp not found ts='%s'\n",
                         timestamp.c_str());
            return;
        }
    }
    if (durationSec > 0 || target->timestamp.empty()) {
        target->durationSec = durationSec;
        std::fprintf(stderr, "[History] updateLastDuration: explicit dur=%d matchTs='%s' targetTs='%s'\n",
                     durationSec, timestamp.c_str(), target->timestamp.c_str());
    } else {
        int64_t then = 0;
        if (parseTimestamp(target->timestamp, then)) {
            const int64_t now = nowUnixSeconds();
            int64_t elapsed = std::clamp<int64_t>(now - then, 0, std::numeric_limits<int32_t>::max());
            target->durationSec = static_cast<int32_t>(elapsed);
            std::fprintf(stderr, "[History] updateLastDuration: auto-calc ts='%s' then=%lld now=%lld dur=%d\n",
                         target->timestamp.c_str(), static_cast<long long>(then), static_cast<long long>(now),
                         target->durationSec);
        } else {
            std::fprintf(stderr, "[History] updateLastDuration: PARSE FAILED ts='%s'\n", target->timestamp.c_str());
            target->durationSec = durationSec;
        }
    }
    save();
}

void ConnectionHistory::updateHostName(const std::string& partnerId, const std::string& name) {
    if (partnerId.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    int matched = 0, changed = 0;
    for (ConnectionRecord& r : records) {
        if (r.partnerId == partnerId && r.direction == kOutgoing) {
            ++matched;
            if (r.computerName != name) {
                r.computerName = name;
                ++changed;
            }
        }
    }
    if (changed == 0) return;  // a host repeating its name changes nothing, on disk or in the log
    std::fprintf(stderr, "[ConnectionHistory] updateHostName: partnerId=%s name=%s matched=%d records=%d\n",
                 partnerId.c_str(), name.c_str(), matched, static_cast<int>(records.size()));
    saveLater();
}

void ConnectionHistory::removeByPartnerId(const std::string& partnerId) {
    if (partnerId.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(records, [&](const ConnectionRecord& r) { return r.partnerId == partnerId; });
    save();
}

std::string ConnectionHistory::avatarPath(const std::string& partnerId) {
    if (!validAvatarId(partnerId)) return {};
    return settingsDir() + "/avatars/" + partnerId + ".b64";
}

void ConnectionHistory::saveAvatar(const std::string& partnerId, const std::string& avatarBase64) {
    if (partnerId.empty() || avatarBase64.empty()) return;
    if (avatarPath(partnerId).empty() || avatarBase64.size() > kMaxAvatarBytes) return;
    std::lock_guard<std::mutex> lock(mutex);
    const auto waiting = pendingAvatars_.find(partnerId);
    if (waiting != pendingAvatars_.end()) {
        waiting->second = avatarBase64;  // the newest picture is the one written
        return;
    }
    if (pendingAvatars_.size() >= kMaxWaitingAvatars) return;
    pendingAvatars_.emplace(partnerId, avatarBase64);
    saveAvatarsLater();
}

void ConnectionHistory::saveAvatarsLater() {
    if (avatarWriteWaiting_) return;  // the waiting write will take this picture too
    avatarWriteWaiting_ = true;
    writer_.async([this] {
        std::map<std::string, std::string> pictures;
        {
            std::lock_guard<std::mutex> lock(mutex);
            avatarWriteWaiting_ = false;
            pictures.swap(pendingAvatars_);
        }
        bool wrote = false;
        for (const auto& [partnerId, text] : pictures) wrote = writeAvatar(partnerId, text) || wrote;
        if (wrote && avatarsWritten_) avatarsWritten_();
    });
}

bool ConnectionHistory::writeAvatar(const std::string& partnerId, const std::string& avatarBase64) {
    if (!validUtf8(avatarBase64)) return false;
    const std::string path = avatarPath(partnerId);
    quorvin::paths::makeDirs(settingsDir(), 0700, /*tighten=*/true);
    if (!quorvin::paths::makeDirs(settingsDir() + "/avatars", 0700)) return false;
    const std::string digest = quorvin::sha256(avatarBase64);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto it = savedAvatars_.find(partnerId); it != savedAvatars_.end() && it->second == digest) return false;
    }
    if (!quorvin::paths::writeFileAtomic(path, avatarBase64, 0600)) return false;
    writerWrites_++;
    std::lock_guard<std::mutex> lock(mutex);
    // Bounded by the partners this run met; a picture written elsewhere meanwhile is rare and
    // only costs the next changed picture.
    if (savedAvatars_.size() >= 256) savedAvatars_.clear();
    savedAvatars_[partnerId] = digest;
    return true;
}

std::string ConnectionHistory::loadAvatar(const std::string& partnerId) const {
    const std::string path = avatarPath(partnerId);
    if (path.empty()) return {};
    std::string text;
    if (!readBoundedFile(path, kMaxAvatarBytes, text) || !validUtf8(text)) return {};
    return text;
}
