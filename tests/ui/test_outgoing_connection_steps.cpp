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

// Fixture for a machine whose own host has already reported a room code before the test connects
// to somebody else. The address book and the settings live in the one view that SetUp() makes, so
// a test that loops over cases has to reset whatever the case before it left behind.
class OutgoingSteps : public FlowTest {
protected:
    // The base class goes first and the view exists before the host reports its room, so the
    // report finds a view to arrive at.
    void SetUp() override {
        FlowTest::SetUp();
        makeView();
        host->cb.onRoomCreated("555444333");
        pump();
    }
    // Replaces the whole list instead of adding to it, so each case starts without the devices of
    // the one before. The address book's own mutex is held until the return; a caller that already
    // holds it would deadlock.
    void saveDevices(const std::vector<AddressBookEntry>& entries) {
        std::lock_guard<std::mutex> lock(view->addressBook().mutex);
        view->addressBook().entries = entries;
    }
};

TEST_F(OutgoingSteps, EachSessionSettingReachesItsOwnOption) {
    // One setting switched on at a time, so that two swapped options cannot pass unnoticed.
    using Setting = bool AppSettings::*;
    using Option = bool ViewerConnectionOptions::*;
    // The names on the two sides differ in two rows, blockRemoteInput to blockInput and
    // blankScreenDuringSession to blankScreen, which is why the pairs are spelled out. A further
    // option needs a row here and one more false in the expected value below.
    const std::pair<Setting, Option> cases[] = {
        {&AppSettings::matchRemoteResolution, &ViewerConnectionOptions::matchRemoteResolution},
        {&AppSettings::multiMonitorSeparate, &ViewerConnectionOptions::multiMonitorSeparate},
        {&AppSettings::clipboardSync, &ViewerConnectionOptions::clipboardSync},
        {&AppSettings::blockRemoteInput, &ViewerConnectionOptions::blockInput},
        {&AppSettings::blankScreenDuringSession, &ViewerConnectionOptions::blankScreen},
        {&AppSettings::showRemoteCursor, &ViewerConnectionOptions::showRemoteCursor}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        AppSettings& s = view->appSettings();
        // The settings outlive a round: without this, round 1 would still have
        // matchRemoteResolution on from round 0 and two options would arrive set.
        for (const auto& [setting, option] : cases) s.*setting = false;
        s.*cases[i].first = true;
        view->connectToCode("123456789");
        // Earlier attempts are not closed, so the windows pile up, one for each round. The exact
        // count shows that back() is the window of this round and not a leftover.
        ASSERT_EQ(windows.size(), i + 1);
        // The options are compared as a whole, so an option that is wrongly on fails just like one
        // that is missing. In round 2, for example, clipboardSync alone may be true.
        ViewerConnectionOptions expected{false, false, false, false, false, false};
        expected.*cases[i].second = true;
        EXPECT_EQ(windows.back()->request.options, expected) << "setting " << i;
    }
}

// The partner is looked up by code, and the first of its entries that has a password wins. In the
// last case the empty one is passed over, "pw" is taken and "later" is never reached.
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
        // Read after connectToCode(), so that it is the request of this case's own window.
        const std::optional<std::string>& sent = windows.back()->request.passwordHash;
        if (c.password) {
            // The expectation goes through the same hash function as the application, so this pins
            // down which password is chosen and leaves the form of the hash open.
            EXPECT_EQ(sent, accessPasswordHash(*c.password)) << c.what;
        } else {
            // No value at all, as opposed to the hash of an empty string: a device saved with ""
            // must look to the host like one that has no saved password.
            EXPECT_FALSE(sent) << c.what;
        }
    }
}

TEST_F(OutgoingSteps, EveryFailureLeavesItsReasonInTheDialogInBothLanguages) {
    struct Case {
        const char* reason;
        int32_t lang;
        const char* text;
    };
    // Each one ends the attempt: the window closes and the countdown stops.
    const Case cases[] = {
        {"host-offline", Theme::LangEnglish, "Device is offline"},
        {"host-offline", Theme::LangTurkish, "Cihaz çevrimdışı"},
        {"room-not-found", Theme::LangEnglish, "Device not found"},
        {"room-not-found", Theme::LangTurkish, "Cihaz bulunamadı"},
        {"rate-limited", Theme::LangEnglish, "Too many attempts — please wait"},
        {"rate-limited", Theme::LangTurkish, "Çok fazla deneme — lütfen bekleyin"},
        // The host's user declined, or the host went away before the first picture.
        {"Connection rejected", Theme::LangEnglish, "The host declined the connection"},
        {"Connection rejected", Theme::LangTurkish, "Uzak cihaz bağlantıyı reddetti"},
        {"peer-disconnected", Theme::LangEnglish, "The host ended the session"},
        {"peer-disconnected", Theme::LangTurkish, "Uzak cihaz oturumu sonlandırdı"},
        {"session-expired", Theme::LangEnglish, "The session has expired"},
        {"webrtc-failed", Theme::LangTurkish, "Uzak cihazla bağlantı koptu"},
        // Anything else is still named, never swallowed.
        {"host-offline ", Theme::LangEnglish, "Could not connect: host-offline "},
        {"server-full", Theme::LangTurkish, "Bağlanılamadı: server-full"},
        {"", Theme::LangEnglish, "Could not connect: "},
    };
    // Reasons are matched exactly. "host-offline " with its trailing space is not the known
    // "host-offline", so it takes the general text with the space kept, and an empty reason leaves
    // just the prefix "Could not connect: ".
    for (const Case& c : cases) {
        // Set before connecting, because connectingStatus holds finished text and not a key that
        // is translated later.
        state().currentLang = c.lang;
        view->connectToCode("123456789");
        ASSERT_FALSE(windows.empty());
        // The failure comes in through the window's own event callbacks, the same way the other
        // events in these tests reach the view.
        windows.back()->events->onConnectionFailed(c.reason);
        EXPECT_TRUE(state().showConnecting) << c.reason;
        EXPECT_TRUE(state().connectingError) << c.reason;
        EXPECT_EQ(state().connectingStatus, c.text) << c.reason;
        // Exactly one close: the failure must shut the window, and stopping the countdown must not
        // shut it a second time.
        EXPECT_EQ(windows.back()->closes, 1) << c.reason;
        EXPECT_FALSE(view->connectingTimerRunning()) << c.reason;
        EXPECT_FALSE(state().pendingViewerWindow) << c.reason;
    }
}

// The deadline is the same whether the host is silent, waiting for approval or asking for a
// password. It is probed on both sides: still open after 29 s, closed at 30 s.
TEST_F(OutgoingSteps, AnAttemptThatTimesOutSaysSoUntilTheUserClosesTheDialog) {
    struct Case {
        const char* name;
        std::function<void(ViewerWindowEvents&)> before;  // what happened during the 30 s
        const char* shown;  // after the time-out; null: the dialog closes
    };
    const Case cases[] = {
        {"waiting for approval", [](ViewerWindowEvents& e) { e.onStatusUpdate("Waiting for approval..."); },
         "The host did not answer in time"},
        {"checking a password", [](ViewerWindowEvents& e) { e.onPasswordPromptRequested(); },
         "The host did not answer in time"},
    };
    for (const Case& c : cases) {
        state().currentLang = Theme::LangEnglish;
        view->connectToCode("123456789");
        // Kept as a reference because the window's counter and callbacks are read after the view
        // has let go of it; the windows list still holds the object.
        FakeViewerWindow& w = *windows.back();
        c.before(*w.events);
        advanceSeconds(29);
        EXPECT_EQ(w.closes, 0) << c.name;
        advanceSeconds(1);
        EXPECT_EQ(w.closes, 1) << c.name;
        // The callback itself has to be gone, so that a late disconnect report from this window
        // finds nothing to call.
        EXPECT_FALSE(w.events->onDisconnected) << c.name << ": a window given up on writes no duration";
        EXPECT_FALSE(state().pendingViewerWindow) << c.name;
        EXPECT_FALSE(view->connectingTimerRunning()) << c.name;
        EXPECT_TRUE(state().showConnecting) << c.name;
        EXPECT_TRUE(state().connectingError) << c.name;
        // Matters for the second case, where the prompt was opened before the time-out: the error
        // replaces the password field.
        EXPECT_FALSE(state().showConnectingPassword) << c.name;
        EXPECT_EQ(state().connectingStatus, c.shown) << c.name;
        advanceSeconds(60);
        EXPECT_TRUE(state().showConnecting) << c.name << ": it waits for the user";
        clickControl(HitID::ConnectingCancel);
        EXPECT_FALSE(state().showConnecting) << c.name;
    }
    state().currentLang = Theme::LangTurkish;
    // No event at all this time: an attempt that hears nothing runs into the same time-out.
    view->connectToCode("123456789");
    advanceSeconds(30);
    EXPECT_EQ(state().connectingStatus, "Uzak cihaz zamanında yanıt vermedi");
}

// A definite answer ends the wait clearly: with a code that does not exist (or a device
// offline, too many attempts, a rejected password) the dialog no longer says "Connecting...",
// its countdown stops and it stays with the error, on the manual clock well past the old
// 30 s, until the user closes it or connects again. A new password after a rejection gets a
// full countdown of its own.
TEST_F(OutgoingSteps, ADefiniteErrorStopsTheCountdownAndStaysUntilTheUserCloses) {
    struct Case {
        const char* name;
        std::function<void(ViewerWindowEvents&)> answer;
        const char* status;
        const char* heading;
        // The label of one and the same control: it reads "Close" once the attempt is over and
        // "Cancel" while it can still go on. ConnectingCancel is clicked in both cases below.
        const char* button;
        bool attemptGoesOn;  // the window stays, waiting for the next password
    };
    const Case cases[] = {
        {"no such code", [](ViewerWindowEvents& e) { e.onConnectionFailed("room-not-found"); }, "Device not found",
         "Connection failed", "Close", false},
        {"offline", [](ViewerWindowEvents& e) { e.onConnectionFailed("host-offline"); }, "Device is offline",
         "Connection failed", "Close", false},
        {"too many attempts", [](ViewerWindowEvents& e) { e.onConnectionFailed("rate-limited"); },
         "Too many attempts — please wait", "Connection failed", "Close", false},
        {"wrong password",
         [](ViewerWindowEvents& e) {
             // Prompt first, then the rejection. The second try further down types without
             // clicking a field, so it builds on the password entry these two events leave open.
             e.onPasswordPromptRequested();
             e.onPasswordRejected();
         },
         "Wrong password — try again", "Password rejected", "Cancel", true},
    };
    // Each call has its own recorder, made before render(), so a text from an earlier painting
    // cannot answer for this one.
    const auto drawn = [this](const char* text) {
        DrawRecorder rec;
        render();
        return rec.find(text) != nullptr;
    };
    const auto countdownDrawn = [this] {
        DrawRecorder rec;
        render();
        for (const auto& t : rec.texts) {
            // rfind() from position 0 means "starts with", so any number of seconds left counts as
            // a countdown, not just 30.
            if (t.text.rfind("Auto-reject in ", 0) == 0) return true;
        }
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state().currentLang = Theme::LangEnglish;
        view->connectToCode("991767007");
        FakeViewerWindow& w = *windows.back();
        // Seen once here, so that their absence after the answer means something.
        EXPECT_TRUE(drawn("Connecting..."));
        EXPECT_TRUE(drawn("Auto-reject in 30s"));
        advanceSeconds(3);
        c.answer(*w.events);
        EXPECT_EQ(state().connectingStatus, c.status);
        EXPECT_FALSE(view->connectingTimerRunning());
        EXPECT_EQ(w.closes, c.attemptGoesOn ? 0 : 1);
        EXPECT_TRUE(drawn(c.heading));
        EXPECT_FALSE(drawn("Connecting...")) << "the title no longer says it is connecting";
        EXPECT_FALSE(countdownDrawn());
        EXPECT_TRUE(drawn(c.button));

        // 123 s after connecting, four times the deadline. A countdown that was merely hidden
        // would have closed the window by now and changed the status.
        advanceSeconds(120);
        EXPECT_TRUE(state().showConnecting) << "it waits for the user";
        EXPECT_EQ(state().connectingStatus, c.status);
        EXPECT_EQ(w.closes, c.attemptGoesOn ? 0 : 1);

        if (c.attemptGoesOn) {
            view->insertText("second try");
            clickControl(HitID::ConnectingSubmit);
            EXPECT_EQ(w.passwordAttempts.size(), 1u);
            // 3 s had passed before the rejection, so a countdown that was resumed and not
            // restarted would read 27s here.
            EXPECT_TRUE(drawn("Auto-reject in 30s")) << "a full countdown for the new try";
            advanceSeconds(29);
            EXPECT_EQ(state().connectingStatus, "Authenticating...");
            advanceSeconds(1);
            EXPECT_EQ(state().connectingStatus, "The host did not answer in time");
            EXPECT_EQ(w.closes, 1);
        }
        // Closes the dialog in every case, so the next round starts from a closed one.
        clickControl(HitID::ConnectingCancel);
        EXPECT_FALSE(state().showConnecting);
    }

    // Connecting again after an error starts afresh, in Turkish too.
    state().currentLang = Theme::LangTurkish;
    view->connectToCode("991767007");
    windows.back()->events->onConnectionFailed("room-not-found");
    EXPECT_TRUE(drawn("Bağlantı kurulamadı"));
    EXPECT_TRUE(drawn("Kapat"));
    // Connects with the error still on the screen: the new attempt itself has to clear the flag
    // and start the countdown.
    view->connectToCode("991767008");
    EXPECT_FALSE(state().connectingError);
    EXPECT_TRUE(view->connectingTimerRunning());
    EXPECT_TRUE(drawn("Bağlanıyor..."));
    EXPECT_TRUE(drawn("Otomatik red: 30s"));
}

}  // namespace
}  // namespace quorvin::test
