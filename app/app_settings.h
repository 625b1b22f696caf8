// The user's settings: the 28 keys of settings.json with their defaults, and reading and
// writing that file. There is no cache: every reader constructs an AppSettings, which reads the
// file at once, so a save by the main window reaches the others the next time they read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvin {

// "tr" when the first preferred language begins with "tr", "en" otherwise. The preferred
// languages come from LANGUAGE (a colon-separated list), LC_ALL, LC_MESSAGES and LANG, the first
// that is set and non-empty. `lookup` is getenv-shaped so tests need not touch the environment.
std::string defaultLanguage(const std::function<const char*(const char*)>& lookup);
std::string defaultLanguage();

// Lenient readings of a settings value written as text, as the file format has always allowed.
// True when the first character after blanks, an optional sign and leading zeros is Y, y, T, t or
// a digit 1-9.
bool settingsTextToBool(const std::string& text);
// The leading decimal number after blanks (saturated to 32 bits), 0 when there is none.
int32_t settingsTextToInt(const std::string& text);

// A new installation key replaced a lost one: the protected password in the settings this run
// remembers is cleared too, as it is in the files, so a damaged file is never written back
// with a value that would now read as garbage. Thread-safe.
void forgetRunSettingsPasswords();

}  // namespace quorvin

// The in-memory settings record, in the order of the file's documentation. Plain value.
struct AppSettingsData {
    std::string serverHost;
    std::string serverPort;
    std::string proxyHost;
    std::string proxyPort;
    bool showRemoteCursor = false;
    bool matchRemoteResolution = false;
    bool multiMonitorSeparate = false;
    bool allowRemoteResolutionChange = false;
    bool clipboardSync = true;
    bool blockRemoteInput = false;
    bool audioStreaming = false;
    int32_t keyboardMode = 0;
    bool unattendedEnabled = false;
    std::string unattendedPassword;  // plain text in memory, protected in the file
    bool autoLockOnDisconnect = false;
    bool blankScreenDuringSession = false;
    std::string ipWhitelist;
    std::string language = quorvin::defaultLanguage();
    bool launchAtLogin = false;
    bool minimizeToMenuBar = true;
    int32_t loggingLevel = 1;
    bool betaChannel = false;
    bool autoRecordSessions = false;
    std::string recordingSavePath;
    int32_t recordingDisplayIndex = -1;
    int32_t displayNameMode = 0;
    std::string nickname;
    std::string profilePicturePath;

    bool operator==(const AppSettingsData&) const = default;
};

namespace quorvin {

// The signaling server a copy dials: serverHost and serverPort as the settings name them; where
// they name none (both empty), the one QUORVIN_DEFAULT_SERVER names as "host:port" (how
// scripts/run points the program at the local server it started, without writing the user's
// settings); empty fields where neither does, for the caller's built-in default. A value that
// is no host and port from 1 to 65535 is ignored. `lookup` is getenv-shaped.
struct ServerChoice {
    std::string host;
    std::string port;
};
ServerChoice chosenServer(const AppSettingsData& settings, const std::function<const char*(const char*)>& lookup);
ServerChoice chosenServer(const AppSettingsData& settings);

}  // namespace quorvin

// No lock: any thread may load or save. A reader racing a save sees the old or the new file,
// never a mix, because the file is replaced atomically.
class AppSettings : public AppSettingsData {
public:
    // Defaults, then the file.
    AppSettings();

    // Replaces every field by the file's contents; a missing file, or a key of an unusable type,
    // leaves the defaults. A file that is there and cannot be read (no permission, a disk error,
    // a folder in its place) is left exactly as it is, and the settings this process last read
    // or saved load in its place, at start the backup, else the defaults; the user's notice is
    // raised (kSettingsUnreadable or kSettingsUnreadableReset). A file that does not parse (cut
    // short, not an object) is kept as "settings.json.damaged-<UTC time>", logged, and
    // replaced: while the program runs by the settings this process last read or saved (so they
    // never change under the user's feet), at start by the backup; the replacement is then
    // loaded. Without either the defaults stay. Either way the user's notice is raised
    // (kSettingsRestoredFromBackup or kSettingsReset).
    void load();
    // Writes all 28 keys, the password in protected form, through an atomic replace; the file it
    // replaces becomes "settings.json.bak" when it parses, and the first save, which replaces
    // none, writes its own text as the backup. False when nothing was written (the previous file
    // then stays as it was), which includes a password that cannot be protected. An empty
    // password while the key file is unusable keeps the protected value the file holds. A file
    // that is there and cannot be read is never replaced: false, kSettingsUnreadable raised, and
    // this record becomes the settings every reader of this run gets in its place.
    bool save() const;
    // The line logged when the last load() met a damaged file; empty otherwise. The first load
    // may come before the file log runs, which can write it then.
    const std::string& damageReport() const { return damageReport_; }

    static std::string settingsDir();
    static std::string settingsPath();
    // The JSON key of every field, in record order.
    static std::vector<std::string> keyNames();
    // Tests: forget the settings this process read and saved, as a new start of the program.
    static void forgetThisRunForTesting();
    // Tests: how the settings file and its backup are read: 0 with the whole content, ENOENT for
    // no file, another errno for a file that cannot be read. Null restores the real reader. Lets
    // a test fail a read for root, whom no file permission stops.
    using FileReader = int (*)(const std::string& path, std::string& out);
    static void setFileReaderForTesting(FileReader reader);

private:
    std::string damageReport_;
};
