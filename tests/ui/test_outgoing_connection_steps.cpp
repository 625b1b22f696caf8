// The decisions an outgoing connection attempt makes, checked through the view: which session
// settings reach the viewer window's options, which saved password goes along, and what the
// connecting dialog shows for each failure and for a time-out in both languages.
#include <gtest/gtest.h>

#include <functional>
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

TEST_F(OutgoingSteps, EveryFailureLeavesItsReasonInTheDialogInBothLanguages) {
    struct Case {
        const char* reason;
        int32_t lang;
        const char* text;
        bool attemptGoesOn;  // the window stays and the time-out still runs
    };
    const Case cases[] = {
        {"host-offline", Theme::LangEnglish, "Device is offline", true},
        {"host-offline", Theme::LangTurkish, "Cihaz çevrimdışı", true},
        {"room-not-found", Theme::LangEnglish, "Device not found", true},
        {"room-not-found", Theme::LangTurkish, "Cihaz bulunamadı", true},
        {"rate-limited", Theme::LangEnglish, "Too many attempts — please wait", true},
        {"rate-limited", Theme::LangTurkish, "Çok fazla deneme — lütfen bekleyin", true},
        // The host's user declined, or the host went away before the first picture.
        {"Connection rejected", Theme::LangEnglish, "The host declined the connection", false},
        {"Connection rejected", Theme::LangTurkish, "Uzak cihaz bağlantıyı reddetti", false},
        {"peer-disconnected", Theme::LangEnglish, "The host ended the session", false},
        {"peer-disconnected", Theme::LangTurkish, "Uzak cihaz oturumu sonlandırdı", false},
        {"session-expired", Theme::LangEnglish, "The session has expired", false},
        {"webrtc-failed", Theme::LangTurkish, "Uzak cihazla bağlantı koptu", false},
        // Anything else is still named, never swallowed.
        {"host-offline ", Theme::LangEnglish, "Could not connect: host-offline ", false},
        {"server-full", Theme::LangTurkish, "Bağlanılamadı: server-full", false},
        {"", Theme::LangEnglish, "Could not connect: ", false},
    };
    for (const Case& c : cases) {
        state().currentLang = c.lang;
        view->connectToCode("123456789");
        ASSERT_FALSE(windows.empty());
        windows.back()->events->onConnectionFailed(c.reason);
        EXPECT_TRUE(state().showConnecting) << c.reason;
        EXPECT_TRUE(state().connectingError) << c.reason;
        EXPECT_EQ(state().connectingStatus, c.text) << c.reason;
        EXPECT_EQ(windows.back()->closes, c.attemptGoesOn ? 0 : 1) << c.reason;
        EXPECT_EQ(view->connectingTimerRunning(), c.attemptGoesOn) << c.reason;
        EXPECT_EQ(state().pendingViewerWindow != nullptr, c.attemptGoesOn) << c.reason;
    }
}

TEST_F(OutgoingSteps, AnAttemptThatTimesOutSaysSoUntilTheUserClosesTheDialog) {
    struct Case {
        const char* name;
        std::function<void(ViewerWindowEvents&)> before;  // what happened during the 30 s
        const char* shown;  // after the time-out; null: the dialog closes
    };
    const Case cases[] = {
        {"waiting for approval", [](ViewerWindowEvents& e) { e.onStatusUpdate("Waiting for approval..."); },
         "The host did not answer in time"},
        {"wrong password", [](ViewerWindowEvents& e) { e.onPasswordRejected(); }, "The host did not answer in time"},
        // A failure the dialog has shown for the whole time goes with it.
        {"offline", [](ViewerWindowEvents& e) { e.onConnectionFailed("host-offline"); }, nullptr},
    };
    for (const Case& c : cases) {
        state().currentLang = Theme::LangEnglish;
        view->connectToCode("123456789");
        FakeViewerWindow& w = *windows.back();
        c.before(*w.events);
        advanceSeconds(29);
        EXPECT_EQ(w.closes, 0) << c.name;
        advanceSeconds(1);
        EXPECT_EQ(w.closes, 1) << c.name;
        EXPECT_FALSE(w.events->onDisconnected) << c.name << ": a window given up on writes no duration";
        EXPECT_FALSE(state().pendingViewerWindow) << c.name;
        EXPECT_FALSE(view->connectingTimerRunning()) << c.name;
        if (!c.shown) {
            EXPECT_FALSE(state().showConnecting) << c.name;
            continue;
        }
        EXPECT_TRUE(state().showConnecting) << c.name;
        EXPECT_TRUE(state().connectingError) << c.name;
        EXPECT_FALSE(state().showConnectingPassword) << c.name;
        EXPECT_EQ(state().connectingStatus, c.shown) << c.name;
        advanceSeconds(60);
        EXPECT_TRUE(state().showConnecting) << c.name << ": it waits for the user";
        clickControl(HitID::ConnectingCancel);
        EXPECT_FALSE(state().showConnecting) << c.name;
    }
    state().currentLang = Theme::LangTurkish;
    view->connectToCode("123456789");
    advanceSeconds(30);
    EXPECT_EQ(state().connectingStatus, "Uzak cihaz zamanında yanıt vermedi");
}

}  // namespace
}  // namespace quorvin::test
