// settings.json: defaults, the lenient typed reader, the protected password and the round trip.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_settings.h"
#include "app/identity.h"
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
