// settings.json: a lenient typed reader (old files wrote some flags and numbers as text) and an
// atomic pretty-printed writer that keeps the previous good file as settings.json.bak. A file
// that does not parse is kept aside under its own name and the backup takes its place; one that
// cannot be read is left alone and never written over. The unattended password is protected on the way out and turned back into plain text on the way in.
#include "app/app_settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/identity.h"
#include "app/storage_notices.h"
#include "app/store_file.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/paths.h"

namespace quorvin {

std::string defaultLanguage(const std::function<const char*(const char*)>& lookup) {
    static constexpr const char* kSources[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::string first;
    for (const char* name : kSources) {
        const char* value = lookup ? lookup(name) : nullptr;
        if (value == nullptr || *value == '\0') continue;
        first = value;
        // LANGUAGE lists several languages; the first one is the preferred one.
        first = first.substr(0, first.find(':'));
        break;
    }
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return first.rfind("tr", 0) == 0 ? "tr" : "en";
}

std::string defaultLanguage() {
    return defaultLanguage([](const char* name) -> const char* { return std::getenv(name); });
}

ServerChoice chosenServer(const AppSettingsData& settings, const std::function<const char*(const char*)>& lookup) {
    if (!settings.serverHost.empty() || !settings.serverPort.empty()) return {settings.serverHost, settings.serverPort};
    const char* value = lookup("QUORVIN_DEFAULT_SERVER");
    const std::string text = value ? value : "";
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return {};
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    const bool hostOk = std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
    const bool portOk = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
    }) && std::stoi(port) >= 1 && std::stoi(port) <= 65535;
    if (!hostOk || !portOk) return {};
    return {host, port};
}

ServerChoice chosenServer(const AppSettingsData& settings) {
    return chosenServer(settings, [](const char* name) -> const char* { return std::getenv(name); });
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool settingsTextToBool(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

int32_t settingsTextToInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kLimit) value = kLimit;  // saturate; more digits cannot bring it back
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

}  // namespace quorvin

namespace {

using StringField = std::string AppSettingsData::*;
using BoolField = bool AppSettingsData::*;
using IntField = int32_t AppSettingsData::*;

struct FieldSpec {
    const char* key;
    std::variant<StringField, BoolField, IntField> member;
};

// The file's keys, exactly as older builds wrote them; existing files depend on every spelling.
const FieldSpec kFields[] = {
    {"serverHost", &AppSettingsData::serverHost},
    {"serverPort", &AppSettingsData::serverPort},
    {"proxyHost", &AppSettingsData::proxyHost},
    {"proxyPort", &AppSettingsData::proxyPort},
    {"showRemoteCursor", &AppSettingsData::showRemoteCursor},
    {"matchRemoteResolution", &AppSettingsData::matchRemoteResolution},
    {"multiMonitorSeparate", &AppSettingsData::multiMonitorSeparate},
    {"allowRemoteResolutionChange", &AppSettingsData::allowRemoteResolutionChange},
    {"clipboardSync", &AppSettingsData::clipboardSync},
    {"blockRemoteInput", &AppSettingsData::blockRemoteInput},
    {"audioStreaming", &AppSettingsData::audioStreaming},
    {"keyboardMode", &AppSettingsData::keyboardMode},
    {"unattendedEnabled", &AppSettingsData::unattendedEnabled},
    {"unattendedPassword", &AppSettingsData::unattendedPassword},
    {"autoLockOnDisconnect", &AppSettingsData::autoLockOnDisconnect},
    {"blankScreenDuringSession", &AppSettingsData::blankScreenDuringSession},
    {"ipWhitelist", &AppSettingsData::ipWhitelist},
    {"language", &AppSettingsData::language},
    {"launchAtLogin", &AppSettingsData::launchAtLogin},
    {"minimizeToMenuBar", &AppSettingsData::minimizeToMenuBar},
    {"loggingLevel", &AppSettingsData::loggingLevel},
    {"betaChannel", &AppSettingsData::betaChannel},
    {"autoRecordSessions", &AppSettingsData::autoRecordSessions},
    {"recordingSavePath", &AppSettingsData::recordingSavePath},
    {"recordingDisplayIndex", &AppSettingsData::recordingDisplayIndex},
    {"displayNameMode", &AppSettingsData::displayNameMode},
    {"nickname", &AppSettingsData::nickname},
    {"profilePicturePath", &AppSettingsData::profilePicturePath},
};
static_assert(std::size(kFields) == 28);

constexpr char kPasswordKey[] = "unattendedPassword";

// A JSON number as a 32-bit integer: fractions cut toward zero, out-of-range values saturated.
int32_t numberToInt(const nlohmann::json& v) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int32_t>(u);
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        return i < kMin ? kMin : i > kMax ? kMax : static_cast<int32_t>(i);
    }
    double d = std::trunc(v.get<double>());
    if (!(d >= kMin)) return kMin;  // also catches NaN
    if (d > kMax) return kMax;
    return static_cast<int32_t>(d);
}

void readField(AppSettingsData& data, const FieldSpec& field, const nlohmann::json& v) {
    if (auto* s = std::get_if<StringField>(&field.member)) {
        if (v.is_string()) data.*(*s) = v.get<std::string>();
    } else if (auto* b = std::get_if<BoolField>(&field.member)) {
        if (v.is_boolean()) data.*(*b) = v.get<bool>();
        else if (v.is_number()) data.*(*b) = v.get<double>() != 0.0;
        else if (v.is_string()) data.*(*b) = quorvin::settingsTextToBool(v.get<std::string>());
    } else if (auto* i = std::get_if<IntField>(&field.member)) {
        if (v.is_number()) data.*(*i) = numberToInt(v);
        else if (v.is_string()) data.*(*i) = quorvin::settingsTextToInt(v.get<std::string>());
    }
}

std::atomic<AppSettings::FileReader> g_reader{nullptr};

int readSettingsFile(const std::string& path, std::string& out) {
    const AppSettings::FileReader reader = g_reader.load();
    // 0 with the bytes, ENOENT for no file, any other errno for a file there that cannot be read.
    return reader ? reader(path, out) : quorvin::readStoreFile(path, out);
}

// The password in protected form as the file holds it now, or "" when there is none.
std::string storedPassword(const std::string& path) {
    std::string text;
    if (readSettingsFile(path, text) != 0) return {};
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return {};
    auto it = doc.find(kPasswordKey);
    if (it == doc.end() || !it->is_string()) return {};
    std::string value = it->get<std::string>();
    return quorvin::isProtectedCredential(value) ? value : std::string();
}

// A settings text the reader can use: a JSON object. Anything else is a damaged file.
nlohmann::json parseSettings(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return nlohmann::json(nlohmann::json::value_t::discarded);
    return doc;
}

bool usable(const nlohmann::json& doc) { return !doc.is_discarded(); }

std::string backupPath(const std::string& path) { return path + ".bak"; }

// Serialises the handling of damaged files and the replacing of the file among the readers and
// writers of this process, so a damaged file is kept once, a backup restored once, and a restore
// never lands over a newer save.
std::mutex& storeMutex() {
    static std::mutex m;
    return m;
}

// The last good text of each settings file this process read or wrote: what the settings are
// while the program runs. A file damaged on disk meanwhile is written back from it, so no reader
// (the host's allow-list among them) falls back to the defaults or an older backup mid-run.
struct RunSettings {
    std::string text;
    uint64_t saves = 0;  // counts this process's saves, so a read that raced one is not kept
    int unreadable = 0;  // the errno already reported for a file that cannot be read, else 0
};

std::map<std::string, RunSettings>& runSettings() {  // storeMutex
    static std::map<std::string, RunSettings> byPath;
    return byPath;
}

uint64_t savesSoFar(const std::string& path) {
    std::lock_guard<std::mutex> lock(storeMutex());
    auto it = runSettings().find(path);
    return it == runSettings().end() ? 0 : it->second.saves;
}

// A good file read: kept as this run's settings unless a save of this process came after the
// read began (the file then holds the newer text, which that save kept).
void rememberRead(const std::string& path, const std::string& text, uint64_t savesBefore) {
    std::lock_guard<std::mutex> lock(storeMutex());
    RunSettings& run = runSettings()[path];
    if (run.saves == savesBefore) run.text = text;
    run.unreadable = 0;
}

// storeMutex held.
void rememberSaved(const std::string& path, const std::string& text) {
    RunSettings& run = runSettings()[path];
    run.text = text;
    ++run.saves;
}

// storeMutex held. This run's settings text for `path`, empty when there is none.
std::string runSettingsText(const std::string& path) {
    auto it = runSettings().find(path);
    return it == runSettings().end() ? std::string() : it->second.text;
}

// Says it on the standard error stream (the file log may not be running yet when the settings
// are first read) and in the log.
void reportDamage(const std::string& line) {
    std::fprintf(stderr, "[AppSettings] %s\n", line.c_str());
    Logger::log(LogLevel::Basic, "App", "%s", line.c_str());
}

// The settings file holds `damaged`, which does not parse. Keeps it aside, puts this run's
// settings in its place (at start, when there are none, the backup; without a usable backup it
// takes the file away so later readers get the defaults quietly) and says so. Returns what to
// load: those settings, or a discarded value for the defaults. `source` gets where they came
// from, `report` the line that was logged, `notice` the user's notice to raise (0 for none).
// Called with the store mutex held.
nlohmann::json keepDamagedAndRestore(const std::string& path, std::string damaged, std::string& source,
                                     std::string& report, uint32_t& notice) {
    std::string backupText = runSettingsText(path);
    nlohmann::json backup(nlohmann::json::value_t::discarded);
    const bool fromRun = !backupText.empty();
    if (fromRun) {
        backup = parseSettings(backupText);
        source = "the settings of this run";
    } else {
        if (readSettingsFile(backupPath(path), backupText) == 0) backup = parseSettings(backupText);
        source = backupPath(path);
    }

    // Another reader of this process may have dealt with this file a moment ago.
    std::string current;
    if (readSettingsFile(path, current) != 0) return backup;  // taken away: no backup then
    if (current != damaged) {
        nlohmann::json doc = parseSettings(current);
        if (usable(doc)) {
            source = path;
            return doc;
        }
        damaged = std::move(current);
    }
    // Damage that could not be moved out of the way (a folder that takes no writes) is reported
    // once; every later reading just loads the backup.
    static std::pair<std::string, std::string> unresolved;  // path, bytes
    if (unresolved.first == path && unresolved.second == damaged) return backup;

    std::string why;
    const std::string kept = quorvin::keepDamagedCopy(path, damaged, why);
    bool resolved = false;
    if (!kept.empty()) {
        // The damaged file is only replaced once its bytes are safe under the new name.
        resolved = usable(backup) ? quorvin::paths::writeFileAtomic(path, backupText, 0600) : ::unlink(path.c_str()) == 0;
    }
    unresolved = resolved ? std::pair<std::string, std::string>() : std::make_pair(path, damaged);

    const std::string where = kept.empty() ? "could not keep it (" + why + ")" : "kept it as " + kept;
    if (fromRun && usable(backup)) {
        report = "Settings file " + path + " is damaged; " + where + " and wrote back the settings of this run";
    } else if (usable(backup)) {
        report = "Settings file " + path + " is damaged; " + where + " and loaded the backup " + backupPath(path);
    } else {
        report = "Settings file " + path + " is damaged and there is no usable backup; " + where + " and using the defaults";
    }
    reportDamage(report);
    notice = usable(backup) ? quorvin::kSettingsRestoredFromBackup : quorvin::kSettingsReset;
    return backup;
}

// The settings file is there and cannot be read (`error`). It is left exactly as it is: no
// reader takes it for missing, no save replaces it. What loads instead are this run's settings,
// at start the backup, else nothing (the defaults); said once per spell of unreadability.
// Called with the store mutex held.
nlohmann::json loadInPlaceOfUnreadable(const std::string& path, int error, std::string& source, std::string& report,
                                       uint32_t& notice) {
    RunSettings& run = runSettings()[path];
    nlohmann::json doc(nlohmann::json::value_t::discarded);
    const bool fromRun = !run.text.empty();
    if (fromRun) {
        doc = parseSettings(run.text);
        source = "the settings of this run";
    } else {
        std::string backupText;
        if (readSettingsFile(backupPath(path), backupText) == 0) doc = parseSettings(backupText);
        source = backupPath(path);
    }
    notice = usable(doc) ? quorvin::kSettingsUnreadable : quorvin::kSettingsUnreadableReset;
    if (run.unreadable == error) return doc;
    run.unreadable = error;
    const std::string head = "Settings file " + path + " cannot be read (" + std::strerror(error) + "); left it as it is";
    if (fromRun && usable(doc)) {
        report = head + " and kept the settings of this run";
    } else if (usable(doc)) {
        report = head + " and loaded the backup " + backupPath(path);
    } else {
        report = head + "; there is no usable backup, using the defaults";
    }
    reportDamage(report);
    return doc;
}

nlohmann::json recoverFromUnreadable(const std::string& path, int error, std::string& source, std::string& report) {
    uint32_t notice = 0;
    nlohmann::json doc;
    {
        std::lock_guard<std::mutex> lock(storeMutex());
        doc = loadInPlaceOfUnreadable(path, error, source, report, notice);
    }
    // Outside the lock: the notice's listener is not ours to hold a lock for.
    quorvin::raiseStorageNotice(static_cast<quorvin::StorageNotice>(notice));
    return doc;
}

nlohmann::json recoverFromDamage(const std::string& path, const std::string& damaged, std::string& source,
                                 std::string& report) {
    uint32_t notice = 0;
    nlohmann::json doc;
    {
        std::lock_guard<std::mutex> lock(storeMutex());
        doc = keepDamagedAndRestore(path, damaged, source, report, notice);
    }
    // Outside the lock: the notice's listener is not ours to hold a lock for.
    if (notice != 0) quorvin::raiseStorageNotice(static_cast<quorvin::StorageNotice>(notice));
    return doc;
}

void writeBackup(const std::string& path, const std::string& text) {
    if (!quorvin::paths::writeFileAtomic(backupPath(path), text, 0600)) {
        std::fprintf(stderr, "[AppSettings] Backup %s could not be written\n", backupPath(path).c_str());
    }
}

// Before a save replaces the file: a good file becomes the backup; a damaged one (damaged after
// it was read) is kept aside like one found by a reader, so no save ever writes over it. Called
// with the store mutex held.
void keepPreviousFile(const std::string& path, const std::string& previous) {
    if (usable(parseSettings(previous))) {
        writeBackup(path, previous);
        return;
    }
    std::string why;
    const std::string kept = quorvin::keepDamagedCopy(path, previous, why);
    reportDamage("Settings file " + path + " was damaged before this save; " +
                 (kept.empty() ? "could not keep it (" + why + ")" : "kept it as " + kept));
}

}  // namespace

AppSettings::AppSettings() { load(); }

std::string AppSettings::settingsDir() { return quorvin::paths::getUserDataDir(); }

std::string AppSettings::settingsPath() { return settingsDir() + "/settings.json"; }

void quorvin::forgetRunSettingsPasswords() {
    std::lock_guard<std::mutex> lock(storeMutex());
    for (auto& [path, run] : runSettings()) {
        nlohmann::json doc = parseSettings(run.text);
        if (!usable(doc)) continue;
        auto it = doc.find(kPasswordKey);
        if (it == doc.end() || !it->is_string() || !quorvin::isProtectedCredential(it->get<std::string>())) continue;
        *it = "";
        try {
            run.text = doc.dump(2) + "\n";
        } catch (const nlohmann::json::exception&) {
            run.text.clear();  // nothing left to write back, rather than the stale value
        }
    }
}

void AppSettings::setFileReaderForTesting(FileReader reader) { g_reader.store(reader); }

void AppSettings::forgetThisRunForTesting() {
    std::lock_guard<std::mutex> lock(storeMutex());
    runSettings().clear();
}

std::vector<std::string> AppSettings::keyNames() {
    std::vector<std::string> names;
    for (const FieldSpec& f : kFields) names.emplace_back(f.key);
    return names;
}

void AppSettings::load() {
    static_cast<AppSettingsData&>(*this) = AppSettingsData{};
    damageReport_.clear();
    // The key is looked at before the file is read, so the password is judged against the key
    // that existed when it could have been written.
    quorvin::CredentialReader credentials;
    const std::string path = settingsPath();
    const uint64_t savesBefore = savesSoFar(path);
    std::string text;
    const int error = readSettingsFile(path, text);
    if (error == ENOENT) {
        std::printf("[AppSettings] No settings file, using defaults\n");
        return;
    }
    nlohmann::json doc = error == 0 ? parseSettings(text) : nlohmann::json(nlohmann::json::value_t::discarded);
    std::string source = path;
    if (error != 0) {
        doc = recoverFromUnreadable(path, error, source, damageReport_);
        if (!usable(doc)) return;
    } else if (usable(doc)) {
        rememberRead(path, text, savesBefore);
    } else {
        std::printf("[AppSettings] Parse error\n");
        doc = recoverFromDamage(path, text, source, damageReport_);
        if (!usable(doc)) return;
    }
    for (const FieldSpec& field : kFields) {
        auto it = doc.find(field.key);
        if (it != doc.end()) readField(*this, field, *it);
    }
    unattendedPassword = credentials.decrypt(unattendedPassword);
    std::printf("[AppSettings] Loaded from %s\n", source.c_str());
}

bool AppSettings::save() const {
    const std::string dir = settingsDir();
    quorvin::paths::makeDirs(dir, 0700, /*tighten=*/true);

    nlohmann::json doc = nlohmann::json::object();
    for (const FieldSpec& field : kFields) {
        std::visit([&](auto member) { doc[field.key] = this->*member; }, field.member);
    }
    const quorvin::CredentialWriter credentials(!unattendedPassword.empty());
    if (!credentials.ok()) {
        // Writing "" would leave unattended access on without its password, and report success.
        std::fprintf(stderr, "[AppSettings] Not saved: the unattended password cannot be protected\n");
        return false;
    }
    std::string stored = credentials.encrypt(unattendedPassword);
    if (stored.empty() && credentials.keepsStoredValues()) stored = storedPassword(settingsPath());
    doc[kPasswordKey] = stored;

    std::string out;
    try {
        out = doc.dump(2);  // throws on text that is not valid UTF-8
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    out.push_back('\n');
    const std::string path = settingsPath();
    bool written = false;
    int unreadable = 0;
    {
        std::lock_guard<std::mutex> lock(storeMutex());
        std::string previous;
        const int error = readSettingsFile(path, previous);
        if (error == 0) keepPreviousFile(path, previous);
        if (error != 0 && error != ENOENT) {
            // A file that is there and cannot be read is the user's, and may be whole: it is
            // never replaced. These settings are what this run goes by from now on.
            unreadable = error;
            rememberSaved(path, out);
        } else {
            written = quorvin::paths::writeFileAtomic(path, out, 0600);
        }
        if (written) {
            rememberSaved(path, out);
            runSettings()[path].unreadable = 0;
            // The first save has no previous file to keep: its own text is the first backup, so
            // damage before the second save still finds one at the next start. A backup that is
            // there and cannot be read is left alone like the file.
            std::string existing;
            if (readSettingsFile(backupPath(path), existing) == ENOENT) writeBackup(path, out);
        }
    }
    if (unreadable != 0) {
        std::fprintf(stderr, "[AppSettings] Not saved: %s cannot be read (%s) and is left as it is\n", path.c_str(),
                     std::strerror(unreadable));
        quorvin::raiseStorageNotice(quorvin::kSettingsUnreadable);
        return false;
    }
    if (!written) {
        // Outside the lock: the notice's listener is not ours to hold a lock for.
        quorvin::raiseStorageNotice(quorvin::kDataFolderUnwritable);
        return false;
    }
    std::printf("[AppSettings] Saved to %s\n", path.c_str());
    return true;
}
