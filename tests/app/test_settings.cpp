// settings.json: defaults, the lenient typed reader, the protected password, the round trip, and
// what a damaged file or a failed replace leaves behind.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_settings.h"
#include "app/identity.h"
#include "app/storage_notices.h"
#include "base/clock.h"
#include "base/paths.h"
#include "support/data_dir_test.h"

namespace fs = std::filesystem;

namespace {

class SettingsTest : public quorvin::test::DataDirTest {
protected:
    void writeSettings(const std::string& text) {
        fs::create_directories(AppSettings::settingsDir());
        std::ofstream(AppSettings::settingsPath(), std::ios::binary) << text;
    }
    std::string readSettings() {
        std::string out;
        quorvin::paths::readFile(AppSettings::settingsPath(), out);
        return out;
    }
    // The names in the data folder that start with `prefix`, sorted.
    std::vector<std::string> filesStartingWith(const std::string& prefix) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(AppSettings::settingsDir())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Saves the settings that must survive damage twice, so the first file becomes the backup.
    // Returns the text of the good file.
    std::string saveTwiceWithServerAndUnattendedAccess() {
        installKnownKey();
        AppSettings s;
        s.serverHost = "relay.example.test";
        s.serverPort = "8443";
        s.unattendedEnabled = true;
        s.unattendedPassword = "hunter2";
        EXPECT_TRUE(s.save());
        EXPECT_EQ(readRaw("settings.json.bak"), readSettings()) << "the first save is its own first backup";
        EXPECT_TRUE(s.save());
        return readSettings();
    }

    // 2026-12-17 03:15:00 UTC on the wall clock, which names the kept damaged files.
    static constexpr int64_t kDamageWallMs = 1'797'477'300'000;
    static constexpr const char* kDamagedName = "settings.json.damaged-20261217T031500Z";
};

AppSettingsData defaults() { return AppSettingsData{}; }

}  // namespace

TEST_F(SettingsTest, NoFileGivesTheDefaults) {
    AppSettings s;
    const AppSettingsData& d = s;
    EXPECT_EQ(d, defaults());
    EXPECT_TRUE(s.clipboardSync);
    EXPECT_TRUE(s.minimizeToMenuBar);
    EXPECT_EQ(s.loggingLevel, 1);
    EXPECT_EQ(s.recordingDisplayIndex, -1);
    EXPECT_EQ(s.keyboardMode, 0);
    EXPECT_EQ(s.serverPort, "");
    EXPECT_FALSE(s.unattendedEnabled);
    EXPECT_TRUE(s.language == "tr" || s.language == "en");
    EXPECT_EQ(s.settingsPath(), quorvin::paths::getUserDataDir() + "/settings.json");
}

TEST_F(SettingsTest, LoadReadsEachKeyLenientlyAndKeepsDefaultsForUnusableTypes) {
    struct Case {
        const char* json;
        std::function<void(AppSettingsData&)> expect;  // applied to the defaults
    };
    const Case cases[] = {
        {R"({"loggingLevel": 2})", [](AppSettingsData& d) { d.loggingLevel = 2; }},
        {R"({"serverPort": 443})", [](AppSettingsData&) {}},
        {R"({"serverPort": "8443", "serverHost": "example.test"})",
         [](AppSettingsData& d) { d.serverPort = "8443"; d.serverHost = "example.test"; }},
        {R"({"clipboardSync": "no"})", [](AppSettingsData& d) { d.clipboardSync = false; }},
        {R"({"clipboardSync": 0, "showRemoteCursor": 0.5})",
         [](AppSettingsData& d) { d.clipboardSync = false; d.showRemoteCursor = true; }},
        {R"({"showRemoteCursor": "  +0009", "audioStreaming": "YES", "betaChannel": "true"})",
         [](AppSettingsData& d) { d.showRemoteCursor = d.audioStreaming = d.betaChannel = true; }},
        {R"({"minimizeToMenuBar": "000", "clipboardSync": ""})",
         [](AppSettingsData& d) { d.minimizeToMenuBar = false; d.clipboardSync = false; }},
        {R"({"keyboardMode": "2"})", [](AppSettingsData& d) { d.keyboardMode = 2; }},
        {R"({"keyboardMode": " -12abc", "displayNameMode": "x"})",
         [](AppSettingsData& d) { d.keyboardMode = -12; d.displayNameMode = 0; }},
        {R"({"loggingLevel": 2.9, "recordingDisplayIndex": -1.7})",
         [](AppSettingsData& d) { d.loggingLevel = 2; d.recordingDisplayIndex = -1; }},
        {R"({"keyboardMode": 1e20, "displayNameMode": "99999999999"})",
         [](AppSettingsData& d) { d.keyboardMode = d.displayNameMode = std::numeric_limits<int32_t>::max(); }},
        {R"({"showRemoteCursor": null, "loggingLevel": null, "nickname": null})", [](AppSettingsData&) {}},
        {R"({"loggingLevel": true, "clipboardSync": [], "nickname": 5, "language": {}})", [](AppSettingsData&) {}},
        {R"({"language": "en", "nickname": "Ayşe", "unknownKey": 1})",
         [](AppSettingsData& d) { d.language = "en"; d.nickname = "Ayşe"; }},
        {R"([{"loggingLevel": 2}])", [](AppSettingsData&) {}},  // an array root is a parse error
        {R"({"loggingLevel": 2)", [](AppSettingsData&) {}},     // truncated
        {"", [](AppSettingsData&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Each file as a start of the program finds it (in a run, a damaged file would give
        // the settings read before it instead).
        AppSettings::forgetThisRunForTesting();
        writeSettings(c.json);
        AppSettingsData want = defaults();
        c.expect(want);
        AppSettings s;
        EXPECT_EQ(static_cast<const AppSettingsData&>(s), want);
    }
}

TEST(SettingsText, BoolAndIntReadings) {
    struct BoolCase {
        const char* text;
        bool value;
    };
    const BoolCase bools[] = {{"", false}, {"no", false}, {"0", false}, {"yes", true}, {"Y", true},
                              {"t", true}, {"true", true}, {"1", true}, {" \t-007", true}, {"+0", false},
                              {"false", false}, {"00010", true}, {"--1", false}};
    for (const auto& c : bools) EXPECT_EQ(quorvin::settingsTextToBool(c.text), c.value) << '"' << c.text << '"';

    struct IntCase {
        const char* text;
        int32_t value;
    };
    const IntCase ints[] = {{"", 0}, {"abc", 0}, {"42", 42}, {"  -7x", -7}, {"+3", 3}, {"1.9", 1},
                            {"2147483648", std::numeric_limits<int32_t>::max()},
                            {"-99999999999999999999", std::numeric_limits<int32_t>::min()}};
    for (const auto& c : ints) EXPECT_EQ(quorvin::settingsTextToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(SettingsLanguage, DefaultFollowsTheFirstPreferredLanguage) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        const char* language;
    };
    const Case cases[] = {
        {{}, "en"},
        {{{"LANG", "tr_TR.UTF-8"}}, "tr"},
        {{{"LANG", "en_US.UTF-8"}}, "en"},
        {{{"LANG", "de_DE"}}, "en"},
        {{{"LANG", "C"}}, "en"},
        {{{"LANGUAGE", "tr:en"}, {"LANG", "en_US.UTF-8"}}, "tr"},
        {{{"LANGUAGE", "en:tr"}, {"LANG", "tr_TR.UTF-8"}}, "en"},
        {{{"LANGUAGE", ""}, {"LC_ALL", "TR_tr"}}, "tr"},
        {{{"LC_MESSAGES", "tr_TR"}, {"LANG", "en_US"}}, "tr"},
        {{{"LC_ALL", "en_GB"}, {"LC_MESSAGES", "tr_TR"}}, "en"},
    };
    for (const Case& c : cases) {
        auto lookup = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(quorvin::defaultLanguage(lookup), c.language);
    }
}

TEST_F(SettingsTest, SavedFileLoadsBackFieldForField) {
    AppSettings s;
    s.serverHost = "signal.example.test";
    s.serverPort = "8443";
    s.proxyHost = "proxy.local";
    s.proxyPort = "3128";
    s.showRemoteCursor = s.matchRemoteResolution = s.multiMonitorSeparate = true;
    s.allowRemoteResolutionChange = s.blockRemoteInput = s.audioStreaming = true;
    s.clipboardSync = false;
    s.keyboardMode = 2;
    s.unattendedEnabled = true;
    s.unattendedPassword = "pässwörd\x01";
    s.autoLockOnDisconnect = s.blankScreenDuringSession = true;
    s.ipWhitelist = "10.0.0.0/8, 192.168.1.5";
    s.language = s.language == "tr" ? "en" : "tr";
    s.launchAtLogin = true;
    s.minimizeToMenuBar = false;
    s.loggingLevel = 2;
    s.betaChannel = s.autoRecordSessions = true;
    s.recordingSavePath = "/home/user/Videos/with \"quotes\"";
    s.recordingDisplayIndex = 3;
    s.displayNameMode = 1;
    s.nickname = "Ayşe";
    s.profilePicturePath = "/home/user/me.png";
    ASSERT_TRUE(s.save());

    AppSettings back;
    EXPECT_EQ(static_cast<const AppSettingsData&>(back), static_cast<const AppSettingsData&>(s));

    // Every key, spelt exactly, and the password only in protected form.
    const std::string text = readSettings();
    nlohmann::json doc = nlohmann::json::parse(text);
    ASSERT_TRUE(doc.is_object());
    const char* keys[] = {"serverHost", "serverPort", "proxyHost", "proxyPort", "showRemoteCursor",
                          "matchRemoteResolution", "multiMonitorSeparate", "allowRemoteResolutionChange",
                          "clipboardSync", "blockRemoteInput", "audioStreaming", "keyboardMode",
                          "unattendedEnabled", "unattendedPassword", "autoLockOnDisconnect",
                          "blankScreenDuringSession", "ipWhitelist", "language", "launchAtLogin",
                          "minimizeToMenuBar", "loggingLevel", "betaChannel", "autoRecordSessions",
                          "recordingSavePath", "recordingDisplayIndex", "displayNameMode", "nickname",
                          "profilePicturePath"};
    EXPECT_EQ(doc.size(), std::size(keys));
    for (const char* k : keys) EXPECT_TRUE(doc.contains(k)) << k;
    EXPECT_TRUE(doc["loggingLevel"].is_number_integer());
    EXPECT_TRUE(doc["clipboardSync"].is_boolean());
    const std::string stored = doc["unattendedPassword"].get<std::string>();
    EXPECT_EQ(stored.rfind("ENC:", 0), 0u);
    EXPECT_EQ(text.find("pässwörd"), std::string::npos);
    EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";

    EXPECT_EQ(mode(AppSettings::settingsPath()), 0600u);
    EXPECT_EQ(mode(AppSettings::settingsDir()), 0700u);
    for (const auto& entry : fs::directory_iterator(AppSettings::settingsDir())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

TEST_F(SettingsTest, PlainStoredPasswordIsUsedAndProtectedAtTheNextSave) {
    writeSettings(R"({"unattendedEnabled": true, "unattendedPassword": "hunter2"})");
    AppSettings s;
    EXPECT_EQ(s.unattendedPassword, "hunter2");
    ASSERT_TRUE(s.save());
    const std::string text = readSettings();
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find("ENC:"), std::string::npos);
    EXPECT_EQ(AppSettings().unattendedPassword, "hunter2");

    s.unattendedPassword.clear();
    ASSERT_TRUE(s.save());
    EXPECT_EQ(nlohmann::json::parse(readSettings())["unattendedPassword"], "");
}

TEST_F(SettingsTest, UnusableKeyLeavesThePasswordEmpty) {
    AppSettings s;
    s.unattendedEnabled = true;
    s.unattendedPassword = "hunter2";
    ASSERT_TRUE(s.save());
    std::ofstream(AppSettings::settingsDir() + "/" + quorvin::kCredentialKeyFileName, std::ios::binary) << "short";

    AppSettings back;
    EXPECT_EQ(back.unattendedPassword, "");
    EXPECT_TRUE(back.unattendedEnabled);
    EXPECT_TRUE(quorvin::accessPasswordHash(back.unattendedPassword).empty()) << "nothing to announce";
}

TEST_F(SettingsTest, SaveThatCannotSerialiseKeepsThePreviousFile) {
    AppSettings s;
    s.nickname = "first";
    ASSERT_TRUE(s.save());
    const std::string before = readSettings();
    s.nickname = "\xFF\xFE not UTF-8";
    EXPECT_FALSE(s.save());
    EXPECT_EQ(readSettings(), before);
}

// A file cut short (a crash mid-write by an older build, a full disk) no longer throws away the
// server, the unattended switch and its password: the backup is loaded and takes the damaged
// file's place, the damaged bytes are kept under their own name, and the user is told once.
TEST_F(SettingsTest, ACutShortFileLoadsTheBackupAndIsKeptAside) {
    quorvin::platform::ScopedManualClock clock;
    clock->setWallMs(kDamageWallMs);
    const std::string good = saveTwiceWithServerAndUnattendedAccess();
    const std::string backup = readRaw("settings.json.bak");
    EXPECT_EQ(backup, good);
    EXPECT_EQ(backup.find("hunter2"), std::string::npos) << "the backup holds the password protected";
    EXPECT_NE(backup.find("ENC:"), std::string::npos);
    ASSERT_EQ(quorvin::takeStorageNotices(), 0u);

    const std::string cut = good.substr(0, 60);
    writeSettings(cut);
    AppSettings back;
    EXPECT_EQ(back.serverHost, "relay.example.test");
    EXPECT_EQ(back.serverPort, "8443");
    EXPECT_TRUE(back.unattendedEnabled);
    EXPECT_EQ(back.unattendedPassword, "hunter2");
    EXPECT_EQ(readRaw(kDamagedName), cut);
    EXPECT_EQ(mode(path(kDamagedName)), 0600u);
    EXPECT_EQ(readSettings(), good) << "the backup took the damaged file's place";
    EXPECT_NE(back.damageReport().find(kDamagedName), std::string::npos) << back.damageReport();
    EXPECT_EQ(quorvin::takeStorageNotices(), quorvin::kSettingsRestoredFromBackup);

    // Later readers get the same settings, with no second copy and no second notice.
    AppSettings again;
    EXPECT_EQ(static_cast<const AppSettingsData&>(again), static_cast<const AppSettingsData&>(back));
    EXPECT_TRUE(again.damageReport().empty());
    EXPECT_EQ(filesStartingWith("settings.json.damaged-"), std::vector<std::string>{kDamagedName});
    EXPECT_EQ(quorvin::takeStorageNotices(), 0u);

    // The next save writes over neither the damaged copy nor anything else but its own files.
    back.nickname = "after";
    ASSERT_TRUE(back.save());
    EXPECT_EQ(readRaw(kDamagedName), cut);
    EXPECT_EQ(AppSettings().nickname, "after");
    EXPECT_EQ(readRaw("settings.json.bak"), good);
}

// While the program runs, the settings are what this run last read or saved, whatever happens
// to the file: a damaged file (with an older backup beside it, or none) is kept aside and
// written back from them, so no reader falls back to the backup's older values or the defaults.
TEST_F(SettingsTest, WhileRunningADamagedFileNeverChangesTheSettings) {
    quorvin::platform::ScopedManualClock clock;
    clock->setWallMs(kDamageWallMs);
    struct Case {
        const char* name;
        bool backup;
        const char* damaged;
    };
    const Case cases[] = {
        {"cut short, an older backup", true, R"({"serverHost": "relay.exa)"},
        {"not an object, no backup", false, "[1, 2]"},
        {"emptied, an older backup", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings older;
        older.serverHost = "older.example.test";
        ASSERT_TRUE(older.save());
        AppSettings current = older;
        current.serverHost = "relay.example.test";
        current.ipWhitelist = "10.0.0.0/8";
        current.nickname = "Desk";
        ASSERT_TRUE(current.save());
        const std::string saved = readSettings();
        ASSERT_NE(readRaw("settings.json.bak").find("older.example.test"), std::string::npos);
        if (!c.backup) fs::remove(path("settings.json.bak"));
        quorvin::takeStorageNotices();

        writeSettings(c.damaged);
        AppSettings read;
        EXPECT_EQ(static_cast<const AppSettingsData&>(read), static_cast<const AppSettingsData&>(current));
        EXPECT_EQ(readSettings(), saved) << "the file holds this run's settings again";
        EXPECT_NE(read.damageReport().find("wrote back the settings of this run"), std::string::npos)
            << read.damageReport();
        const auto kept = filesStartingWith("settings.json.damaged-");
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(readRaw(kept.back()), c.damaged);
        EXPECT_EQ(AppSettings().ipWhitelist, "10.0.0.0/8");
        fs::remove(path("settings.json"));
        fs::remove(path("settings.json.bak"));
    }
}

// The first save leaves a backup too, so a file damaged before the second save still finds one
// at the next start.
TEST_F(SettingsTest, TheFirstSavesBackupIsWhatTheNextStartLoadsForADamagedFile) {
    AppSettings s;
    s.serverHost = "relay.example.test";
    s.ipWhitelist = "192.0.2.0/24";
    ASSERT_TRUE(s.save());
    const std::string good = readSettings();
    EXPECT_EQ(readRaw("settings.json.bak"), good);

    AppSettings::forgetThisRunForTesting();  // the program starts again
    writeSettings(good.substr(0, good.size() / 2));
    AppSettings back;
    EXPECT_EQ(back.serverHost, "relay.example.test");
    EXPECT_EQ(back.ipWhitelist, "192.0.2.0/24");
    EXPECT_EQ(quorvin::takeStorageNotices(), quorvin::kSettingsRestoredFromBackup);
}

// Without a backup that parses the defaults stay, as before; the damaged bytes are still kept,
// each damage under a name of its own, and the user is told.
TEST_F(SettingsTest, DamageWithoutAUsableBackupKeepsTheCopyAndUsesTheDefaults) {
    quorvin::platform::ScopedManualClock clock;
    clock->setWallMs(kDamageWallMs);
    struct Case {
        const char* name;
        const char* backup;  // null: no backup file
        const char* damaged;
    };
    const Case cases[] = {
        {"no backup", nullptr, R"({"serverHost": "relay.exa)"},
        {"backup damaged too", R"({"serverHost": "old)", "[1, 2]"},
        {"empty file", "", ""},
    };
    std::vector<std::string> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("settings.json.bak"));
        if (c.backup) writeRaw("settings.json.bak", c.backup);
        writeSettings(c.damaged);

        AppSettings s;
        EXPECT_EQ(static_cast<const AppSettingsData&>(s), defaults());
        const std::string name =
            kept.empty() ? kDamagedName : std::string(kDamagedName) + "-" + std::to_string(kept.size() + 1);
        kept.push_back(name);
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(filesStartingWith("settings.json.damaged-"), kept);
        EXPECT_EQ(readRaw(name), c.damaged) << "an earlier copy of the same second is never written over";
        EXPECT_FALSE(fs::exists(AppSettings::settingsPath())) << "later readers get the defaults quietly";
        if (c.backup) {
            EXPECT_EQ(readRaw("settings.json.bak"), c.backup) << "a damaged backup is left alone";
        }
        EXPECT_NE(s.damageReport().find("no usable backup"), std::string::npos) << s.damageReport();
    }
    EXPECT_EQ(quorvin::takeStorageNotices(), quorvin::kSettingsReset) << "raised once for the three";

    // A file damaged after its reader loaded is kept aside by the save too, never rotated into
    // the backup nor simply written over.
    writeRaw("settings.json.bak", R"({"nickname": "kept"})");
    AppSettings s;
    s.nickname = "new";
    writeSettings(R"({"nickname": )");
    ASSERT_TRUE(s.save());
    EXPECT_EQ(readRaw("settings.json.bak"), R"({"nickname": "kept"})");
    const std::string lastKept = std::string(kDamagedName) + "-" + std::to_string(kept.size() + 1);
    EXPECT_EQ(readRaw(lastKept), R"({"nickname": )");
    EXPECT_EQ(AppSettings().nickname, "new");
}

// A save whose last step (the replace) fails leaves the old file whole and no half-written or
// temporary file behind, and says the folder takes no files. A failing rename is injected: no
// folder permission makes it fail for root, whom the tests run as in CI.
TEST_F(SettingsTest, ASaveWhoseReplaceFailsLeavesTheOldFileWhole) {
    AppSettings s;
    s.serverHost = "first.example.test";
    ASSERT_TRUE(s.save());
    s.serverHost = "second.example.test";
    ASSERT_TRUE(s.save());
    const std::string before = readSettings();
    const std::string backupBefore = readRaw("settings.json.bak");

    quorvin::paths::setRenameForTesting(+[](const char*, const char*) {
        errno = EIO;
        return -1;
    });
    s.serverHost = "third.example.test";
    s.nickname = std::string(100000, 'n');  // more than one write's worth
    EXPECT_FALSE(s.save());
    quorvin::paths::setRenameForTesting(nullptr);

    EXPECT_EQ(readSettings(), before);
    EXPECT_EQ(readRaw("settings.json.bak"), backupBefore);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(AppSettings::settingsDir())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.bak"}));
    EXPECT_EQ(AppSettings().serverHost, "second.example.test");
    EXPECT_EQ(quorvin::takeStorageNotices(), quorvin::kDataFolderUnwritable);
}

namespace {

// The settings file a test makes unreadable, and how: the read fails with `error`. Root, whom
// the tests run as in CI, reads any file whatever its permissions, so the failure is injected.
struct UnreadableFile {
    std::string path;
    int error = 0;
};
UnreadableFile g_unreadable;

int readFailingFor(const std::string& path, std::string& out) {
    out.clear();
    if (path == g_unreadable.path) return g_unreadable.error;
    if (quorvin::paths::readFile(path, out)) return 0;
    return fs::exists(path) ? EIO : ENOENT;
}

}  // namespace

// A settings file that is there and cannot be read is neither taken for a missing one (which
// would start with the defaults: the built-in server and an allow-list that screens nobody) nor
// written over by the next save, which would replace what may be the user's whole file. The
// settings of this run, at start the backup, else the defaults with the user's notice, load in
// its place; a save is refused and becomes this run's settings.
TEST_F(SettingsTest, AFileThatCannotBeReadFailsClosedAndIsNeverWrittenOver) {
    enum class How { FolderInItsPlace, NoPermission, DiskError };
    struct Case {
        const char* name;
        How how;
        bool newStart;  // the program starts with the file unreadable (else it turns so mid-run)
        bool backup;
        uint32_t notice;
    };
    const Case cases[] = {
        {"no permission at start, a backup", How::NoPermission, true, true, quorvin::kSettingsUnreadable},
        {"disk error at start, a backup", How::DiskError, true, true, quorvin::kSettingsUnreadable},
        {"a folder in its place at start, a backup", How::FolderInItsPlace, true, true, quorvin::kSettingsUnreadable},
        {"no permission at start, no backup", How::NoPermission, true, false, quorvin::kSettingsUnreadableReset},
        {"a folder in its place mid-run, no backup", How::FolderInItsPlace, false, false, quorvin::kSettingsUnreadable},
        {"disk error mid-run, a backup", How::DiskError, false, true, quorvin::kSettingsUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorvin::resetStorageNoticesForTesting();
        AppSettings::forgetThisRunForTesting();
        fs::remove_all(AppSettings::settingsPath());
        fs::remove(path("settings.json.bak"));
        AppSettings saved;
        saved.serverHost = "relay.example.test";
        saved.ipWhitelist = "10.0.0.0/8";
        ASSERT_TRUE(saved.save());
        ASSERT_TRUE(saved.save());
        const std::string good = readSettings();
        if (!c.backup) fs::remove(path("settings.json.bak"));
        if (c.newStart) AppSettings::forgetThisRunForTesting();
        quorvin::takeStorageNotices();

        if (c.how == How::FolderInItsPlace) {
            fs::remove(AppSettings::settingsPath());
            fs::create_directory(AppSettings::settingsPath());
        } else {
            g_unreadable = {AppSettings::settingsPath(), c.how == How::NoPermission ? EACCES : EIO};
            AppSettings::setFileReaderForTesting(&readFailingFor);
        }
        const bool defaults = c.newStart && !c.backup;
        AppSettings read;
        EXPECT_EQ(read.serverHost, defaults ? "" : "relay.example.test");
        EXPECT_EQ(read.ipWhitelist, defaults ? "" : "10.0.0.0/8");
        EXPECT_NE(read.damageReport().find("cannot be read"), std::string::npos) << read.damageReport();
        EXPECT_EQ(quorvin::takeStorageNotices(), c.notice);
        EXPECT_TRUE(AppSettings().damageReport().empty()) << "said once";

        // The next save leaves the file (and the backup) as they are, and this run goes by it.
        const std::string backupBefore = readRaw("settings.json.bak");
        read.ipWhitelist = "192.0.2.0/24";
        read.nickname = "Desk";
        EXPECT_FALSE(read.save());
        if (c.how == How::FolderInItsPlace) {
            EXPECT_TRUE(fs::is_directory(AppSettings::settingsPath()));
            EXPECT_TRUE(fs::is_empty(AppSettings::settingsPath()));
        } else {
            EXPECT_EQ(readSettings(), good) << "the unreadable file is never replaced";
        }
        EXPECT_EQ(readRaw("settings.json.bak"), backupBefore);
        EXPECT_EQ(fs::exists(path("settings.json.bak")), c.backup);
        const AppSettings after;
        EXPECT_EQ(after.ipWhitelist, "192.0.2.0/24");
        EXPECT_EQ(after.nickname, "Desk");
        EXPECT_EQ(quorvin::takeStorageNotices() & ~quorvin::kSettingsUnreadable, 0u);

        // Once it reads again, the file is what counts.
        AppSettings::setFileReaderForTesting(nullptr);
        if (c.how == How::FolderInItsPlace) {
            fs::remove(AppSettings::settingsPath());
            writeSettings(good);
        }
        EXPECT_EQ(AppSettings().ipWhitelist, "10.0.0.0/8");
    }
}
