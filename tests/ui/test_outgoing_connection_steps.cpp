// The decisions an outgoing connection attempt makes, checked through the view: which session
// settings reach the viewer window's options, which saved password goes along, and what the
// connecting dialog shows for each failure in both languages.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "app/identity.h"
#include "flow_support.h"

namespace quorvin::test {
namespace {

class OutgoingSteps : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        makeView();
        host->cb.onRoomCreated("555444333");
        pump();
    }
    void saveDevices(const std::vector<AddressBookEntry>& entries) {
        std::lock_guard<std::mutex> lock(view->addressBook().mutex);
        view->addressBook().entries = entries;
    }
};

TEST_F(OutgoingSteps, EachSessionSettingReachesItsOwnOption) {
    // One setting switched on at a time, so that two swapped options cannot pass unnoticed.
    using Setting = bool AppSettings::*;
    using Option = bool ViewerConnectionOptions::*;
    const std::pair<Setting, Option> cases[] = {
        {&AppSettings::matchRemoteResolution, &ViewerConnectionOptions::matchRemoteResolution},
        {&AppSettings::multiMonitorSeparate, &ViewerConnectionOptions::multiMonitorSeparate},
        {&AppSettings::clipboardSync, &ViewerConnectionOptions::clipboardSync},
        {&AppSettings::blockRemoteInput, &ViewerConnectionOptions::blockInput},
        {&AppSettings::blankScreenDuringSession, &ViewerConnectionOptions::blankScreen},
        {&AppSettings::showRemoteCursor, &ViewerConnectionOptions::showRemoteCursor}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        AppSettings& s = view->appSettings();
        for (const auto& [setting, option] : cases) s.*setting = false;
        s.*cases[i].first = true;
        view->connectToCode("123456789");
        ASSERT_EQ(windows.size(), i + 1);
        ViewerConnectionOptions expected{false, false, false, false, false, false};
        expected.*cases[i].second = true;
        EXPECT_EQ(windows.back()->request.options, expected) << "setting " << i;
    }
}

TEST_F(OutgoingSteps, TheFirstSavedPasswordOfThePartnerGoesAlong) {
    struct Case {
        const char* what;
        std::vector<AddressBookEntry> entries;
        std::optional<std::string> password;  // whose hash is sent
    };
    const Case cases[] = {
        {"no saved device", {}, std::nullopt},
        {"saved without a password", {{"Office", "123456789", ""}}, std::nullopt},
        {"another partner's password", {{"Home", "987654321", "other"}}, std::nullopt},
        {"first entry with a password",
         {{"Office", "123456789", ""}, {"Office 2", "123456789", "pw"}, {"Office 3", "123456789", "later"}},
         "pw"},
    };
    for (const Case& c : cases) {
        saveDevices(c.entries);
        view->connectToCode("123456789");
        ASSERT_FALSE(windows.empty());
        const std::optional<std::string>& sent = windows.back()->request.passwordHash;
        if (c.password) {
            EXPECT_EQ(sent, accessPasswordHash(*c.password)) << c.what;
        } else {
            EXPECT_FALSE(sent) << c.what;
        }
    }
}

TEST_F(OutgoingSteps, KnownFailuresKeepTheDialogWithTheirTextInBothLanguages) {
    struct Case {
        const char* reason;
        int32_t lang;
        const char* text;  // null: the dialog closes at once
    };
    const Case cases[] = {{"host-offline", Theme::LangEnglish, "Device is offline"},
                          {"host-offline", Theme::LangTurkish, "Cihaz çevrimdışı"},
                          {"room-not-found", Theme::LangEnglish, "Device not found"},
                          {"room-not-found", Theme::LangTurkish, "Cihaz bulunamadı"},
                          {"rate-limited", Theme::LangEnglish, "Too many attempts — please wait"},
                          {"rate-limited", Theme::LangTurkish, "Çok fazla deneme — lütfen bekleyin"},
                          {"host-offline ", Theme::LangEnglish, nullptr},
                          {"", Theme::LangTurkish, nullptr}};
    for (const Case& c : cases) {
        state().currentLang = c.lang;
        view->connectToCode("123456789");
        ASSERT_FALSE(windows.empty());
        windows.back()->events->onConnectionFailed(c.reason);
        if (c.text) {
            EXPECT_TRUE(state().showConnecting) << c.reason;
            EXPECT_TRUE(state().connectingError) << c.reason;
            EXPECT_EQ(state().connectingStatus, c.text) << c.reason;
            EXPECT_EQ(windows.back()->closes, 0) << c.reason;
        } else {
            EXPECT_FALSE(state().showConnecting) << c.reason;
            EXPECT_FALSE(view->connectingTimerRunning()) << c.reason;
            EXPECT_EQ(windows.back()->closes, 1) << c.reason;
        }
    }
}

}  // namespace
}  // namespace quorvin::test
