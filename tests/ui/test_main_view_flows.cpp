// The main window's flows driven through the view with a fake host side and fake viewer
// windows on the manual clock: start-up, the host's reports, the approval queue, the outgoing
// connection, the settings binding with presence polling, and the notices of files that cannot
// be kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/identity.h"
#include "app/recording_report.h"
#include "app/storage_notices.h"
#include "base/paths.h"
#include "flow_support.h"
#include "support/numbered.h"
#include "support/temp_dir.h"
#include "ui/strings.h"
#include "ui/text_format.h"

namespace quorvin::test {
namespace {

// ---- start-up ---------------------------------------------------------------------------------

TEST(MainViewStartUp, SignalingUrlIsSecureOnlyForPortExactly443) {
    struct Case {
        const char* host;
        const char* port;
        const char* url;
        bool secure;
    };
    const Case cases[] = {{"", "", "wss://signal.quorvin.io:443", true},
                          {"example.org", "8443", "ws://example.org:8443", false},
                          {"example.org", "443", "wss://example.org:443", true},
                          {"example.org", "0443", "ws://example.org:0443", false},
                          {"example.org", "443 ", "ws://example.org:443 ", false}};
    for (const auto& c : cases) {
        AppSettings s;
        s.serverHost = c.host;
        s.serverPort = c.port;
        bool secure = !c.secure;
        EXPECT_EQ(QuorvinMainView::signalingUrl(s, &secure), c.url);
        EXPECT_EQ(secure, c.secure) << c.port;
    }
}

TEST(MainViewStartUp, ProxyPortIsANumberFromOneTo65535OrNone) {
    const std::pair<const char*, uint16_t> cases[] = {{"", 0},     {"abc", 0},   {"0", 0},      {"70000", 0},
                                                      {"8080", 8080}, {" 8080x", 8080}, {"+81", 81}, {"-5", 0},
                                                      {"65535", 65535}, {"99999999999999", 0}};
    for (const auto& [text, port] : cases) EXPECT_EQ(QuorvinMainView::proxyPortFrom(text), port) << text;
}

class StartUp : public FlowTest {};

TEST_F(StartUp, TheHostGetsTheNameAvatarPolicyAndConnection) {
    {
        AppSettings s;
        s.nickname = "Studio";
        s.displayNameMode = 0;  // the nickname wins whatever the mode says
        s.serverHost = "127.0.0.1";
        s.serverPort = "8080";
        s.proxyHost = "proxy.lan";
        s.proxyPort = "3128";
        s.allowRemoteResolutionChange = true;
        s.profilePicturePath = path("photo.png");
        ASSERT_TRUE(s.save());
    }
    writeRaw("photo.png", std::string(524287, 'a'));
    makeView();
    ASSERT_TRUE(host->initCall);
    EXPECT_EQ(host->initCall->url, "ws://127.0.0.1:8080");
    EXPECT_EQ(host->initCall->deviceId, getOrCreateDeviceId());
    EXPECT_EQ(host->initCall->proxyHost, "proxy.lan");
    EXPECT_EQ(host->initCall->proxyPort, 3128);
    EXPECT_EQ(host->name, "Studio");
    EXPECT_EQ(host->avatar.size(), 524288u / 3 * 4 + 4) << "the whole file, as Base64";
    EXPECT_EQ(host->allowResolution, std::vector<bool>{true});
    EXPECT_FALSE(state().serverSecure);
    EXPECT_EQ(state().hostStatus, "Connecting...");
    EXPECT_TRUE(state().deviceCode.empty());

    // One byte more and no picture goes out.
    writeRaw("photo.png", std::string(524288, 'a'));
    EXPECT_FALSE(QuorvinMainView::hostAvatarBase64(view->appSettings()));
}

TEST_F(StartUp, OnlyExactlyEnSelectsEnglish) {
    for (const char* lang : {"EN", "en-US", "tr", "en"}) {
        AppSettings s;
        s.language = lang;
        ASSERT_TRUE(s.save());
        makeView(false);
        EXPECT_EQ(state().currentLang, std::string(lang) == "en" ? Theme::LangEnglish : Theme::LangTurkish) << lang;
        EXPECT_EQ(state().hostStatus, std::string(lang) == "en" ? "Connecting..." : "Bağlanıyor...");
    }
}

// ---- host reports -----------------------------------------------------------------------------

class HostEvents : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        makeView();
    }
    void connect(const std::string& sid, const std::string& code = "111222333") {
        host->sessions[sid] = HostSessionInfo{"Vera", code, "", true, false, false, true};
        host->cb.onViewerConnected(sid);
        pump();
    }
};

TEST_F(HostEvents, TheRoomCodeIsShownInGroupsAndTheStatusFollowsTheTable) {
    host->cb.onRoomCreated("123456789");
    pump();
    EXPECT_EQ(state().deviceCode, "123 456 789");
    EXPECT_EQ(state().hostStatus, "Ready for connection");
    host->cb.onRoomCreated("1234567890");
    pump();
    EXPECT_EQ(state().deviceCode, "123 456 789 0");

    struct Case {
        const char* received;
        const char* en;
        const char* tr;
    };
    const Case cases[] = {{"Ready for connection", "Ready for connection", "Bağlantı için hazır"},
                          {"Connecting...", "Connecting...", "Bağlanıyor..."},
                          {"Connected — streaming", "Connected — streaming", "Bağlı — yayında"},
                          {"Reconnecting...", "Reconnecting...", "Yeniden bağlanıyor..."},
                          {"Disconnected", "Disconnected", "Bağlantı kesildi"},
                          {"Something new", "Something new", "Something new"}};
    for (const auto& c : cases) {
        for (int32_t lang : {Theme::LangEnglish, Theme::LangTurkish}) {
            state().currentLang = lang;
            host->cb.onStatusChanged(c.received);
            pump();
            EXPECT_EQ(state().hostStatus, lang == Theme::LangEnglish ? c.en : c.tr) << c.received;
        }
    }
    host->cb.onError("Room full");
    pump();
    EXPECT_EQ(state().hostStatus, "Hata: Room full");
    state().currentLang = Theme::LangEnglish;
    host->cb.onError("Room full");
    pump();
    EXPECT_EQ(state().hostStatus, "Error: Room full");
    host->cb.onStatusChanged("Ready for connection");
    pump();
    EXPECT_EQ(state().hostStatus, "Ready for connection");
}

TEST_F(HostEvents, SessionCardsFollowConnectsAndDisconnects) {
    connect("s1");
    ASSERT_EQ(state().activeSessions.size(), 1u);
    const SessionCard& card = state().activeSessions[0];
    EXPECT_EQ(card.viewerName, "Vera");
    EXPECT_EQ(card.connectionRoute, "Direct");
    EXPECT_EQ(card.connectedAt, clock->wallMs() / 1000);
    EXPECT_TRUE(state().isViewerConnected);
    EXPECT_TRUE(view->sessionTimerRunning());
    EXPECT_EQ(state().hostStatus, "Connected — streaming");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].direction, "incoming");
    EXPECT_EQ(recs[0].partnerId, "111222333");
    EXPECT_EQ(recs[0].timestamp, card.connectionTimestamp);

    // The same session again: one card, one record, new flags.
    host->sessions["s1"].videoPaused = true;
    host->cb.onViewerConnected("s1");
    pump();
    ASSERT_EQ(state().activeSessions.size(), 1u);
    EXPECT_TRUE(state().activeSessions[0].videoPaused);
    EXPECT_EQ(records().size(), 1u);

    // An unknown session gets a placeholder card with the default switches.
    host->cb.onViewerConnected("ghost");
    pump();
    ASSERT_EQ(state().activeSessions.size(), 2u);
    EXPECT_EQ(state().activeSessions[1].viewerName, "") << "no name: the card says so in the language";
    EXPECT_TRUE(state().activeSessions[1].hasInputControl);
    EXPECT_EQ(records().size(), 1u) << "no code: the store skips the record";

    // One leaves: the status stays, the timer runs; the last leaves: ready again.
    advanceSeconds(5);
    host->cb.onViewerDisconnected("s1");
    pump();
    EXPECT_EQ(state().hostStatus, "Connected — streaming");
    EXPECT_TRUE(view->sessionTimerRunning());
    EXPECT_EQ(records()[0].durationSec, 5);
    host->cb.onViewerDisconnected("ghost");
    pump();
    EXPECT_TRUE(state().activeSessions.empty());
    EXPECT_FALSE(state().isViewerConnected);
    EXPECT_FALSE(view->sessionTimerRunning());
    EXPECT_EQ(state().hostStatus, "Ready for connection");
}

// The host's own quit (the quit command, the window's close, SIGTERM all take the controller
// from the view first, or destroy the view) ends the sessions still running: each record gets
// its real length, in memory and in the file the next start reads.
TEST_F(HostEvents, TheHostsOwnQuitGivesEachRunningSessionsRecordItsLength) {
    struct Case {
        const char* name;
        bool destroyView;
    };
    for (const Case c : {Case{"controller taken for the stop", false}, Case{"view destroyed", true}}) {
        SCOPED_TRACE(c.name);
        makeView();
        connect("s1", "111222333");
        advanceSeconds(10);
        connect("s2", "444555666");
        advanceSeconds(25);
        if (c.destroyView) {
            view.reset();
        } else {
            auto taken = view->takeHostController();
            EXPECT_TRUE(state().activeSessions.empty());
            EXPECT_FALSE(state().isViewerConnected);
        }
        ConnectionHistory stored;
        stored.load();
        std::map<std::string, int> durations;
        for (const auto& r : stored.records) durations[r.partnerId] = r.durationSec;
        EXPECT_EQ(durations["111222333"], 35);
        EXPECT_EQ(durations["444555666"], 25);
        std::filesystem::remove(path("connections.json"));
    }
}

// A session without a history timestamp must not rewrite whatever record happens to be newest.
TEST_F(HostEvents, ADisconnectWithoutItsOwnRecordLeavesTheNewestRecordAlone) {
    ConnectionRecord r;
    r.partnerId = "999888777";
    r.direction = "outgoing";
    r.durationSec = 42;
    r.timestamp = ConnectionHistory::formatTimestamp(clock->wallMs() / 1000 - 600);
    view->connectionHistory().addRecord(r);
    host->cb.onViewerDisconnected("never-connected");
    pump();
    EXPECT_EQ(records()[0].durationSec, 42);
}

TEST_F(HostEvents, ProfileRoutePermissionsAndPresenceUpdateTheirCards) {
    connect("s1");
    host->cb.onSessionProfile("s1", "WAN-7", 7, 12.5, 40);
    host->cb.onSessionProfile("s1", "WAN-6", 6, 0, 0);
    host->cb.onConnectionRoute("s1", "Relay");
    host->cb.onPermissionsChanged("s1", false, true, true, false);
    host->cb.onSessionProfile("other", "x", 1, 1, 1);
    host->cb.onConnectionRoute("other", "Relay");
    pump();
    const SessionCard& c = state().activeSessions.at(0);
    EXPECT_EQ(c.profileName, "WAN-6");
    EXPECT_EQ(c.profileTier, 6);
    EXPECT_EQ(c.profileMbps, 12.5) << "a rate of 0 keeps the earlier one";
    EXPECT_EQ(c.rttMs, 40);
    EXPECT_EQ(c.connectionRoute, "Relay");
    EXPECT_FALSE(c.hasInputControl);
    EXPECT_TRUE(c.videoPaused);
    EXPECT_TRUE(c.audioMuted);
    EXPECT_EQ(c.fileTransferAllowed, false);
    host->cb.onConnectionRoute("s1", "");
    pump();
    EXPECT_EQ(state().activeSessions[0].connectionRoute, "Direct");

    {
        ConnectionHistory& h = view->connectionHistory();
        std::lock_guard<std::mutex> lock(h.mutex);
        h.records[0].online = true;
        h.records.push_back({"555666777", "", "outgoing", 0, "2026-01-01T00:00:00Z", false});
    }
    host->cb.onPresenceResult({{"555666777", true}});
    pump();
    EXPECT_TRUE(records()[0].online) << "a partner the answer omits keeps its flag";
    EXPECT_TRUE(records()[1].online);
}

// A viewer that makes the host report as fast as it can: 20,000 rounds of profile, route and
// switch reports for each of two sessions wait on the main queue as one task per session and
// kind, and the cards end on the last report of each (a rate of 0 still keeps the earlier one).
// The events among them each reach the window: every request to approve, and a session's end,
// after which that session's late reports find no card.
TEST_F(HostEvents, StateReportsWaitAsOneTaskPerSessionAndKindAndEventsAreEachDelivered) {
    connect("s1");
    connect("s2");
    const size_t waitingBefore = platform::mainQueueStats().waiting;
    constexpr int kRounds = 20000;
    constexpr int kRequests = 5;
    for (int i = 0; i < kRounds; ++i) {
        for (const char* sid : {"s1", "s2"}) {
            host->cb.onSessionProfile(sid, "WAN-" + std::to_string(i % 9), i % 9, i == 0 ? 8.5 : 0, i == 0 ? 30 : 0);
            host->cb.onConnectionRoute(sid, i % 2 ? "Relay" : "Direct");
            host->cb.onPermissionsChanged(sid, i % 2 == 0, i % 3 == 0, i % 5 == 0, i % 7 == 0);
        }
        if (i % (kRounds / kRequests) == 0) {
            std::string rid = "r";
            rid += std::to_string(i / (kRounds / kRequests));
            host->cb.onConnectionRequest(rid, "Ann", "444555666", "", SponsoredAd{});
        }
    }
    host->cb.onViewerDisconnected("s2");
    host->cb.onConnectionRoute("s2", "Direct");
    const size_t waiting = platform::mainQueueStats().waiting - waitingBefore;
    EXPECT_LE(waiting, static_cast<size_t>(2 * 3 + kRequests + 1 + 1)) << "reports of state queued one task each";
    pump();
    ASSERT_EQ(state().activeSessions.size(), 1u) << "the session's end was lost";
    const SessionCard& c = state().activeSessions[0];
    constexpr int kLast = kRounds - 1;
    EXPECT_EQ(c.sessionId, "s1");
    EXPECT_EQ(c.profileName, "WAN-" + std::to_string(kLast % 9));
    EXPECT_EQ(c.profileTier, kLast % 9);
    EXPECT_EQ(c.profileMbps, 8.5) << "a rate of 0 keeps the earlier one";
    EXPECT_EQ(c.rttMs, 30);
    EXPECT_EQ(c.connectionRoute, "Relay");
    EXPECT_EQ(c.hasInputControl, kLast % 2 == 0);
    EXPECT_EQ(c.videoPaused, kLast % 3 == 0);
    EXPECT_EQ(c.audioMuted, kLast % 5 == 0);
    EXPECT_EQ(c.fileTransferAllowed, kLast % 7 == 0);
    EXPECT_EQ(state().pendingRequestId, "r0");
    EXPECT_EQ(state().approvalQueue.size(), static_cast<size_t>(kRequests - 1)) << "a request to approve was lost";
}

TEST_F(HostEvents, PasswordIsSentAgainOnRegistrationAndOnResumption) {
    view->state().togUnattended = true;
    view->inputTextFor(HitID::InputAccessPassword).setText("secret");
    view->saveSettingsFromUI();
    const std::string hash = accessPasswordHash("secret");
    ASSERT_EQ(host->passwords, std::vector<std::string>{hash});
    // Changed while offline: the controller drops it; what counts is that it goes again later.
    view->inputTextFor(HitID::InputAccessPassword).setText("newer");
    view->saveSettingsFromUI();
    host->passwords.clear();
    host->cb.onRoomCreated("123456789");
    pump();
    EXPECT_EQ(host->passwords, std::vector<std::string>{accessPasswordHash("newer")});
    host->passwords.clear();
    host->cb.onStatusChanged("Reconnecting...");
    host->cb.onStatusChanged("Ready for connection");
    pump();
    EXPECT_EQ(host->passwords, std::vector<std::string>{accessPasswordHash("newer")});
    // A last viewer leaving also reports "Ready for connection": no resumption, nothing sent.
    host->passwords.clear();
    host->cb.onStatusChanged("Ready for connection");
    pump();
    EXPECT_TRUE(host->passwords.empty());
}

TEST_F(HostEvents, SessionButtonsReachTheHostForEveryCardEvenBeyondTheTenth) {
    for (int i = 0; i < 12; ++i) connect(numbered("s", i), numbered("1000000", 10 + i));
    render();
    // Scroll to the end: the twelfth card's buttons are on screen and act on its session.
    view->scrollWheel({600, 400}, -1e6);
    render();
    clickControl(sessionCardId(HitID::SessionDisconnect, 11));
    clickControl(sessionCardId(HitID::SessionInputControl, 11));
    clickControl(sessionCardId(HitID::SessionVideoPause, 10));
    clickControl(sessionCardId(HitID::SessionAudioMute, 10));
    clickControl(sessionCardId(HitID::SessionFileTransfer, 11));
    EXPECT_EQ(host->operations,
              (std::vector<std::string>{"disconnect:s11", "input:s11", "video:s10", "audio:s10", "ft:s11"}));
    // Cards scrolled under the fixed header register nothing there.
    EXPECT_FALSE(view->hitRects().rectOf(sessionCardId(HitID::SessionDisconnect, 0)));
}

// ---- approval -------------------------------------------------------------------------------

// The signaling link as the host's reports and its answer to "are you registered?" leave it:
// the status bar's state, and whether the code box is green (reachable).
TEST_F(HostEvents, TheStatusBarAndTheCodeFollowTheSignalingLink) {
    struct Step {
        const char* report;  // "room:CODE", "error:TEXT" or a status text
        bool hostRegistered;
        const char* label;
        bool codeGreen;
    };
    const Step steps[] = {
        {"Connecting...", false, "Connecting...", false},
        {"room:123456789", true, "Online", true},
        {"Reconnecting...", false, "Reconnecting...", false},
        // A session's end says "ready" while the link is still down.
        {"Ready for connection", false, "Reconnecting...", false},
        {"error:Reconnect failed", false, "Offline", false},
        {"Reconnecting...", false, "Reconnecting...", false},
        {"Connecting...", false, "Reconnecting...", false},  // a fresh start after the outage
        {"room:123456789", true, "Online", true},
        {"Disconnected", false, "Offline", false},
        {"Ready for connection", true, "Online", true},  // resumed
    };
    const Rgb green = rgbOf(Theme::ColorSuccess);
    for (const Step& step : steps) {
        host->online = step.hostRegistered;
        const std::string report = step.report;
        if (report.rfind("room:", 0) == 0) {
            host->cb.onRoomCreated(report.substr(5));
        } else if (report.rfind("error:", 0) == 0) {
            host->cb.onError(report.substr(6));
        } else {
            host->cb.onStatusChanged(report);
        }
        pump();
        EXPECT_STREQ(hostStateLabel(state()).text, step.label) << report;
        auto canvas = render();
        const auto copy = view->hitRects().rectOf(HitID::CopyDeviceCode);
        ASSERT_TRUE(copy);
        // A band inside the code box, left of the copy button and above the code's digits.
        const int greenPixels = canvas->countNear(static_cast<int>(copy->x) - 60, static_cast<int>(copy->y) + 3, 40, 4, green);
        EXPECT_EQ(greenPixels > 0, step.codeGreen) << report;
    }
    state().currentLang = Theme::LangTurkish;
    host->online = false;
    host->cb.onStatusChanged("Reconnecting...");
    pump();
    EXPECT_STREQ(hostStateLabel(state()).text, "Yeniden bağlanıyor...");
    host->cb.onStatusChanged("Disconnected");
    pump();
    EXPECT_STREQ(hostStateLabel(state()).text, "Çevrimdışı");
}

// The host says "ready" when its signaling link comes back (and when one of several viewers
// leaves): while viewers are still connected, the status line keeps saying it is streaming.
TEST_F(HostEvents, TheStatusLineReflectsLiveSessionsAfterTheLinkComesBack) {
    host->cb.onRoomCreated("123456789");
    connect("s1");
    connect("s2");
    host->online = false;
    host->cb.onStatusChanged("Reconnecting...");
    pump();
    EXPECT_EQ(state().hostStatus, "Reconnecting...");
    host->online = true;
    host->cb.onStatusChanged("Ready for connection");
    pump();
    EXPECT_EQ(state().hostStatus, "Connected — streaming");
    host->cb.onViewerDisconnected("s1");
    host->cb.onStatusChanged("Ready for connection");
    pump();
    EXPECT_EQ(state().hostStatus, "Connected — streaming");
    host->cb.onViewerDisconnected("s2");
    pump();
    EXPECT_EQ(state().hostStatus, "Ready for connection");
}

// The status line is shown again in the new language at once, by the flag or the settings menu.
TEST_F(HostEvents, TheStatusLineFollowsALanguageChange) {
    host->cb.onRoomCreated("123456789");
    pump();
    ASSERT_EQ(state().hostStatus, "Ready for connection");
    clickControl(HitID::LanguageToggle);
    EXPECT_EQ(state().currentLang, Theme::LangTurkish);
    EXPECT_EQ(state().hostStatus, "Bağlantı için hazır");
    connect("s1");
    host->cb.onError("Room full");
    pump();
    EXPECT_EQ(state().hostStatus, "Hata: Room full");
    clickControl(HitID::LanguageToggle);
    EXPECT_EQ(state().hostStatus, "Error: Room full");
    host->cb.onStatusChanged("Connected — streaming");
    pump();
    // The language menu, placed on the settings page as its own content will place it; its
    // first row is Turkish.
    state().currentPage = 5;
    view->setPageOverlayForTesting([this](DrawContext& g, double left, double top, double) {
        const Rect lang{left, top + 100, 300, 32};
        DrawDropdown(g, lang, "English", state().openDropdown == HitID::DropdownLanguage, HitID::DropdownLanguage);
        if (state().openDropdown == HitID::DropdownLanguage) state().openDropdownRect = lang;
    });
    clickControl(HitID::DropdownLanguage);
    clickControl(dropdownItemId(0));
    EXPECT_EQ(state().currentLang, Theme::LangTurkish);
    EXPECT_EQ(state().hostStatus, "Bağlı — yayında");
}

class Approval : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        makeView();
    }
};

TEST_F(Approval, RequestsWaitInTurnEachWithItsOwnThirtySeconds) {
    request("r1", "Ann");
    request("r2", "Bob");
    request("r3", "Cem");
    EXPECT_TRUE(state().showApproval);
    EXPECT_EQ(state().pendingRequestId, "r1");
    EXPECT_EQ(state().approvalQueue.size(), 2u);
    EXPECT_EQ(fronts, 1);

    state().pendingVideoAllowed = false;
    advanceSeconds(10);  // waiting does not count for the others
    clickControl(HitID::ApprovalReject);
    EXPECT_EQ(host->rejected, std::vector<std::string>{"r1"});
    EXPECT_EQ(state().pendingRequestId, "r2");
    EXPECT_TRUE(state().pendingVideoAllowed) << "switches on again for the next request";

    advanceSeconds(29);
    EXPECT_EQ(state().pendingRequestId, "r2");
    advanceSeconds(1);
    EXPECT_EQ(host->rejected, (std::vector<std::string>{"r1", "r2"})) << "30 s after it was shown";
    EXPECT_EQ(state().pendingRequestId, "r3");

    clickControl(HitID::ApprovalToggleVideo);
    clickControl(HitID::ApprovalAccept);
    ASSERT_EQ(host->approved.size(), 1u);
    EXPECT_EQ(host->approved[0].first, "r3");
    EXPECT_EQ(host->approved[0].second, (GrantedPermissions{true, true, false, true, false}));
    EXPECT_FALSE(state().showApproval);
    EXPECT_FALSE(view->approvalTimerRunning());
}

TEST_F(Approval, ADuplicateIdIsDroppedAndTheQueueHoldsTwentyAtMost) {
    request("r1");
    request("r1");
    request("r2");
    request("r2");
    EXPECT_EQ(state().approvalQueue.size(), 1u) << "r1 is shown, r2 waits once";
    for (int i = 0; i < 25; ++i) request(numbered("q", i));
    EXPECT_EQ(state().approvalQueue.size(), QuorvinMainView::kMaxQueuedRequests);
    EXPECT_EQ(host->rejected, (std::vector<std::string>{"q19", "q20", "q21", "q22", "q23", "q24"}));
    // r1 answered twice is approved once.
    clickControl(HitID::ApprovalAccept);
    EXPECT_EQ(state().pendingRequestId, "r2");
    EXPECT_EQ(host->approved.size(), 1u);
}

TEST_F(Approval, TheServerSettlesShownAndWaitingRequests) {
    request("r1");
    request("r2");
    request("r3");
    host->cb.onPendingResolved("r2");
    pump();
    EXPECT_EQ(state().pendingRequestId, "r1");
    ASSERT_EQ(state().approvalQueue.size(), 1u);
    EXPECT_EQ(state().approvalQueue[0].requestId, "r3");
    host->cb.onPendingResolved("r1");
    pump();
    EXPECT_EQ(state().pendingRequestId, "r3");
    EXPECT_TRUE(host->rejected.empty());
    EXPECT_TRUE(host->approved.empty());
}

TEST_F(Approval, SponsoredContentGatesAcceptForTenSecondsAtMost) {
    struct Case {
        int32_t duration;
        int gate;
    };
    for (const Case c : {Case{0, 0}, Case{4, 4}, Case{10, 10}, Case{3600, 10}, Case{-5, 0}}) {
        SCOPED_TRACE(c.duration);
        request(numbered("r", c.duration), "Ann", SponsoredAd{"ad1", "Title", "", "https://x.example/", c.duration});
        for (int t = 0; t <= c.gate; ++t) {
            render();
            const bool clickable = view->hitRects().rectOf(HitID::ApprovalAccept).has_value();
            EXPECT_EQ(clickable, t >= c.gate) << "at " << t << " s";
            EXPECT_TRUE(view->hitRects().rectOf(HitID::ApprovalReject)) << "Reject always works";
            advanceSeconds(1);
        }
        clickControl(HitID::ApprovalAccept);
        EXPECT_FALSE(state().showApproval);
    }
}

TEST_F(Approval, ClicksOnTheDimmedWindowBehindTheDialogAreSwallowed) {
    host->cb.onViewerConnected("s1");
    pump();
    render();
    const Rect disconnect = *view->hitRects().rectOf(sessionCardId(HitID::SessionDisconnect, 0));
    request("r1");
    render();
    click(disconnect.x + 5, disconnect.y + 5);
    click(60, 170);  // the sidebar
    EXPECT_TRUE(host->operations.empty());
    EXPECT_EQ(state().currentPage, 0);
    EXPECT_TRUE(state().showApproval);
    view->mouseDown({{500, 10}, 1, false});
    EXPECT_EQ(window.drags, 1) << "the title band still moves the window";
}

// ---- outgoing connection ----------------------------------------------------------------------

class Outgoing : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        makeView();
        host->cb.onRoomCreated("555444333");
        pump();
    }
    void typeCode(const std::string& code) { view->inputTextFor(HitID::InputPartnerCode).setText(code); }
};

TEST_F(Outgoing, ATypedCodeIsCheckedBeforeAnythingStarts) {
    struct Case {
        const char* typed;
        const char* message;
    };
    const Case cases[] = {{"", "Please enter a remote ID"},
                          {"12345678", "ID must be 9 digits"},
                          {"555444333", "You cannot connect to your own ID"},
                          {"555 444 333", "You cannot connect to your own ID"}};
    for (const auto& c : cases) {
        typeCode(c.typed);
        view->connectToPartner();
        ASSERT_TRUE(state().dashConnectMsg) << c.typed;
        EXPECT_EQ(*state().dashConnectMsg, c.message);
        EXPECT_EQ(state().dashConnectMsgType, 2);
    }
    EXPECT_TRUE(windows.empty());
    EXPECT_TRUE(records().empty());
    typeCode("123 456 789");
    view->connectToPartner();
    EXPECT_FALSE(state().dashConnectMsg);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->request.roomCode, "123456789");
}

// Connect while the host's signaling link is down: the dialog says so at once, and no window
// is opened and no record written for an attempt that cannot reach the server.
TEST_F(Outgoing, ConnectWhileSignalingIsDownSaysSoAtOnce) {
    host->online = false;
    host->cb.onStatusChanged("Reconnecting...");
    pump();
    typeCode("123456789");
    clickControl(HitID::ConnectPartner);
    EXPECT_TRUE(state().showConnecting);
    EXPECT_TRUE(state().connectingError);
    EXPECT_EQ(state().connectingStatus, "No connection to the server");
    EXPECT_TRUE(windows.empty());
    EXPECT_TRUE(records().empty());
    clickControl(HitID::ConnectingCancel);
    EXPECT_FALSE(state().showConnecting);

    // In Turkish, and from a recent connection or saved device, which connect by code directly.
    state().currentLang = Theme::LangTurkish;
    view->connectToCode("123456789");
    EXPECT_EQ(state().connectingStatus, "Sunucu bağlantısı yok");
    EXPECT_FALSE(view->connectingTimerRunning());
    advanceSeconds(60);
    EXPECT_TRUE(state().showConnecting) << "stays with what it shows, like any failure, until closed";
    clickControl(HitID::ConnectingCancel);
    EXPECT_FALSE(state().showConnecting);

    // Back online: connecting works again.
    host->online = true;
    host->cb.onStatusChanged("Ready for connection");
    pump();
    view->connectToCode("123456789");
    EXPECT_FALSE(state().connectingError);
    EXPECT_EQ(windows.size(), 1u);
}

TEST_F(Outgoing, TheWindowIsOpenedWithTheSettingsAndASavedPasswordHash) {
    {
        AppSettings& s = view->appSettings();
        s.serverHost = "10.0.0.5";
        s.serverPort = "9000";
        s.proxyHost = "proxy";
        s.proxyPort = "8080";
        s.matchRemoteResolution = true;
        s.blankScreenDuringSession = true;
        s.clipboardSync = false;
        s.nickname = "Me";
        std::lock_guard<std::mutex> lock(view->addressBook().mutex);
        view->addressBook().entries.push_back({"Office", "123456789", ""});
        view->addressBook().entries.push_back({"Office 2", "123456789", "pw"});
    }
    host->room = "555444333";
    state().keyboardMode = 1;
    view->connectToCode("123456789");
    ASSERT_EQ(windows.size(), 1u);
    const ViewerWindowRequest& r = windows[0]->request;
    EXPECT_EQ(r.signalingUrl, "ws://10.0.0.5:9000");
    EXPECT_EQ(r.viewerName, "Me");
    EXPECT_FALSE(r.viewerAvatar);
    EXPECT_EQ(r.options, (ViewerConnectionOptions{true, false, false, false, true, false}));
    EXPECT_EQ(r.passwordHash, accessPasswordHash("pw"));
    EXPECT_EQ(r.proxyHost, "proxy");
    EXPECT_EQ(r.proxyPort, 8080);
    EXPECT_EQ(r.viewerCode, "555444333");
    EXPECT_EQ(r.lang, Theme::LangEnglish);
    EXPECT_EQ(r.keyboardMode, 1);
    EXPECT_TRUE(state().showConnecting);
    EXPECT_EQ(state().connectingStatus, "Connecting...");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].direction, "outgoing");
    EXPECT_EQ(recs[0].partnerId, "123456789");
}

TEST_F(Outgoing, StatusTextsAndFailuresDriveTheDialog) {
    view->connectToCode("123456789");
    ViewerWindowEvents& e = *windows.at(0)->events;
    const std::pair<const char*, const char*> statuses[] = {
        {"Waiting for approval...", "Waiting for approval..."}, {"Approved by host", "Approved — joining..."},
        {"Joining room...", "Joining room..."},                 {"Something else", "Something else"}};
    for (const auto& [received, shown] : statuses) {
        e.onStatusUpdate(received);
        EXPECT_EQ(state().connectingStatus, shown);
    }
    state().currentLang = Theme::LangTurkish;
    e.onStatusUpdate("Approved");
    EXPECT_EQ(state().connectingStatus, "Onaylandı — bağlanılıyor...");
    state().currentLang = Theme::LangEnglish;

    struct Failure {
        const char* reason;
        const char* text;
    };
    // A known failure ends the attempt at once; the dialog stays with it, past the time-out.
    e.onConnectionFailed("host-offline");
    EXPECT_TRUE(state().showConnecting);
    EXPECT_TRUE(state().connectingError);
    EXPECT_EQ(state().connectingStatus, "Device is offline");
    EXPECT_EQ(windows[0]->closes, 1);
    advanceSeconds(30);
    EXPECT_TRUE(state().showConnecting);
    clickControl(HitID::ConnectingCancel);
    EXPECT_FALSE(state().showConnecting);
    EXPECT_FALSE(e.onDisconnected) << "a window given up on writes no duration";
    EXPECT_TRUE(e.onFullyClosed);
    e.onFullyClosed();
    EXPECT_EQ(fronts, 1);

    // So do the others, and any other failure; each time the dialog stays and says why.
    for (const Failure f : {Failure{"room-not-found", "Device not found"},
                            Failure{"rate-limited", "Too many attempts — please wait"},
                            Failure{"unknown", "Could not connect: unknown"}}) {
        view->connectToCode("123456789");
        windows.back()->events->onConnectionFailed(f.reason);
        EXPECT_TRUE(state().showConnecting);
        EXPECT_TRUE(state().connectingError);
        EXPECT_EQ(state().connectingStatus, f.text);
        EXPECT_EQ(windows.back()->closes, 1);
    }
}

TEST_F(Outgoing, ThePasswordRoundTrip) {
    view->connectToCode("123456789");
    ViewerWindowEvents& e = *windows.at(0)->events;
    e.onPasswordPromptRequested();
    EXPECT_TRUE(state().showConnectingPassword);
    EXPECT_EQ(state().focusedInput, HitID::InputConnectingPassword);
    EXPECT_EQ(state().connectingStatus, "Enter password");
    clickControl(HitID::ConnectingSubmit);
    EXPECT_TRUE(windows[0]->passwordAttempts.empty()) << "an empty password sends nothing";
    view->insertText("hunter2");
    KeyEvent ret;
    ret.key = Key::Return;
    view->keyDown(ret);
    EXPECT_EQ(windows[0]->passwordAttempts, std::vector<std::string>{accessPasswordHash("hunter2")});
    EXPECT_FALSE(state().showConnectingPassword);
    EXPECT_EQ(state().connectingStatus, "Authenticating...");
    EXPECT_TRUE(view->inputTextFor(HitID::InputConnectingPassword).empty());
    e.onPasswordRejected();
    EXPECT_TRUE(state().connectingError);
    EXPECT_EQ(state().connectingStatus, "Wrong password — try again");
    EXPECT_TRUE(state().showConnectingPassword);

    e.onConnectionReady();
    EXPECT_FALSE(state().showConnecting);
    EXPECT_FALSE(state().pendingViewerWindow);
    EXPECT_FALSE(e.onConnectionFailed) << "once the window is on screen it shows its own errors";
    ASSERT_EQ(state().viewerWindowControllers.size(), 1u);
    EXPECT_FALSE(view->connectingTimerRunning());
}

TEST_F(Outgoing, CancelClosesThePendingWindowAndKeepsTheRecordAtZero) {
    view->connectToCode("123456789");
    windows.at(0)->events->onStatusUpdate("Waiting for approval...");
    advanceSeconds(4);
    clickControl(HitID::ConnectingCancel);
    EXPECT_FALSE(state().showConnecting);
    EXPECT_EQ(windows[0]->closes, 1);
    EXPECT_FALSE(windows[0]->events->onDisconnected);
    EXPECT_EQ(records().at(0).durationSec, 0);
}

// Two windows open at once: each writes the duration of its own connection into its own record.
TEST_F(Outgoing, EachWindowKeepsItsOwnStartTimeAndRecord) {
    view->connectToCode("111111111");
    windows.at(0)->events->onConnectionReady();
    advanceSeconds(100);
    view->connectToCode("222222222");
    windows.at(1)->events->onConnectionReady();
    advanceSeconds(20);
    windows[1]->events->onDisconnected();
    advanceSeconds(30);
    windows[0]->events->onDisconnected();
    std::map<std::string, int> durations;
    for (const auto& r : records()) durations[r.partnerId] = r.durationSec;
    EXPECT_EQ(durations["111111111"], 150);
    EXPECT_EQ(durations["222222222"], 20);
    windows[0]->events->onFullyClosed();
    EXPECT_EQ(fronts, 0) << "another viewer window is still open";
    windows[1]->events->onFullyClosed();
    EXPECT_EQ(fronts, 1);
    EXPECT_TRUE(state().viewerWindowControllers.empty());
}

// The identity a window receives belongs to its own partner, not to the latest attempt.
TEST_F(Outgoing, AHostIdentityIsCreditedToItsOwnWindowsPartner) {
    view->connectToCode("111111111");
    windows.at(0)->events->onConnectionReady();
    view->connectToCode("222222222");
    windows.at(0)->events->onHostIdentityReceived(std::string("First Host"), std::nullopt);
    view->handleHostIdentityNotification("", std::string("Nobody"), std::nullopt);
    std::map<std::string, std::string> names;
    for (const auto& r : records()) names[r.partnerId] = r.computerName;
    EXPECT_EQ(names["111111111"], "First Host");
    EXPECT_EQ(names["222222222"], "");
}

// ---- settings binding and presence ----------------------------------------------------------

class Binding : public FlowTest {};

TEST_F(Binding, FieldsAreFilledOnlyFromSetSettingsAndSavedBack) {
    {
        AppSettings s;
        s.proxyPort = "3128";
        s.unattendedEnabled = true;
        s.unattendedPassword = "pw";
        s.language = "tr";
        ASSERT_TRUE(s.save());
    }
    makeView(false);
    EXPECT_EQ(state().inputTexts.count(HitID::InputProxyPort), 1u);
    EXPECT_EQ(state().inputTexts.count(HitID::InputProxyHost), 0u);
    EXPECT_EQ(state().inputTexts.count(HitID::InputAccessPassword), 1u);
    EXPECT_EQ(state().inputTexts.count(HitID::InputServerHost), 0u);

    state().togAudio = true;
    state().togUnattended = false;  // the password stays, but the server hears "none"
    state().recordingDisplayIndex = 2;
    view->inputTextFor(HitID::InputNickname).setText("Desk");
    view->saveSettingsFromUI();
    AppSettings saved;
    EXPECT_TRUE(saved.audioStreaming);
    EXPECT_FALSE(saved.unattendedEnabled);
    EXPECT_EQ(saved.unattendedPassword, "pw");
    EXPECT_EQ(saved.proxyHost, "");
    EXPECT_EQ(saved.proxyPort, "3128");
    EXPECT_EQ(saved.nickname, "Desk");
    EXPECT_EQ(saved.recordingDisplayIndex, 2);
    EXPECT_EQ(saved.language, "tr");
    EXPECT_EQ(host->passwords, std::vector<std::string>{""});
    EXPECT_EQ(host->languages, std::vector<std::string>{"tr"});
}

TEST_F(Binding, PresenceIsPolledEveryTenSecondsWhileTheDashboardOrRecentPageIsShown) {
    makeView();
    view->queryPresenceNow();
    EXPECT_TRUE(host->presenceQueries.empty()) << "no recent partners: no query";
    for (const char* id : {"AAA111111", "BBB222222", "AAA111111"}) {
        ConnectionRecord r;
        r.partnerId = id;
        r.direction = "outgoing";
        r.timestamp = "2026-01-01T00:00:00Z";
        std::lock_guard<std::mutex> lock(view->connectionHistory().mutex);
        view->connectionHistory().records.push_back(r);
    }
    advanceSeconds(20);
    EXPECT_TRUE(host->presenceQueries.empty()) << "nothing polls at start-up";
    render();
    click(60, QuorvinMainView::sidebarEntryBox(0)->y + 10);
    ASSERT_EQ(host->presenceQueries.size(), 1u);
    EXPECT_EQ(host->presenceQueries[0], (std::vector<std::string>{"AAA111111", "BBB222222"}));
    advanceSeconds(10);
    EXPECT_EQ(host->presenceQueries.size(), 2u);
    click(60, QuorvinMainView::sidebarEntryBox(2)->y + 10);
    EXPECT_FALSE(view->presenceTimerRunning());
    advanceSeconds(30);
    EXPECT_EQ(host->presenceQueries.size(), 2u);
}

// ---- storage notices --------------------------------------------------------------------------

class StorageNotices : public FlowTest {
protected:
    // Warning-coloured pixels on the first (0) or second (1) notice line under the Connect
    // button, which starts 318 down.
    int noticeInk(int line = 0) {
        auto c = render();
        return c->countNear(622, 318 + 22 * line, 350, 22, rgbOf(Theme::ColorWarning), 40);
    }
};

// A data folder that takes no files (its path runs through a regular file, which stops root
// too) is said once on the main window's notice line, in its language: settings, history and
// the ID cannot be saved. The host registers with the one identity of the run.
TEST_F(StorageNotices, AnUnwritableDataFolderIsSaidOnceOnTheNoticeLine) {
    makeDataFolderUnwritable();
    ScopedEnv language("LANGUAGE", "tr");
    makeView(/*english=*/false);
    const uint32_t both = kDataFolderUnwritable | kIdentityNotSaved;
    ASSERT_TRUE(state().dashConnectMsg);
    EXPECT_EQ(*state().dashConnectMsg, "Ayarlar, geçmiş ve kimlik kaydedilemiyor");
    EXPECT_EQ(state().dashConnectMsgType, kStorageNoticeMessage);
    EXPECT_GT(noticeInk(), 20);
    EXPECT_EQ(noticeInk(1), 0);
    ASSERT_TRUE(host->initCall);
    EXPECT_EQ(host->initCall->deviceId.size(), 64u);
    EXPECT_EQ(host->initCall->deviceId, getOrCreateDeviceId());

    clickControl(HitID::LanguageToggle);
    EXPECT_EQ(*state().dashConnectMsg, "Settings, history and ID cannot be saved");

    // A notice raised later, on another thread, joins the notice on a line of its own.
    std::thread([] { raiseStorageNotice(kSettingsReset); }).join();
    pump();
    EXPECT_EQ(*state().dashConnectMsg, Strings::storageNotice(both | kSettingsReset, Theme::LangEnglish));
    EXPECT_EQ(*state().dashConnectMsg,
              "Settings were damaged, no backup: all reset\nServer, IP allow-list, password: enter again\n"
              "Settings, history and ID cannot be saved");
    EXPECT_GT(noticeInk(0), 20);
    EXPECT_GT(noticeInk(1), 20);
    EXPECT_GT(noticeInk(2), 20) << "the third line is drawn too";

    // Typing a code clears the line like any notice there; nothing brings it back in this run.
    clickControl(HitID::InputPartnerCode);
    view->insertText("1");
    EXPECT_FALSE(state().dashConnectMsg);
    view.reset();
    pump();
    makeView();
    EXPECT_FALSE(state().dashConnectMsg);
    EXPECT_EQ(noticeInk(0) + noticeInk(1), 0);
}

// A settings file cut short no longer sends the host to the public server with unattended access
// off: the backup's server and switch are used, and the notice line says the settings were
// restored.
TEST_F(StorageNotices, ACutShortSettingsFileStartsOnTheBackupsServer) {
    {
        AppSettings s;
        s.serverHost = "127.0.0.1";
        s.serverPort = "8080";
        s.unattendedEnabled = true;
        s.language = "en";
        ASSERT_TRUE(s.save());
        ASSERT_TRUE(s.save());
    }
    writeRaw("settings.json", readRaw("settings.json").substr(0, 60));
    makeView(/*english=*/false);
    ASSERT_TRUE(host->initCall);
    EXPECT_EQ(host->initCall->url, "ws://127.0.0.1:8080");
    EXPECT_TRUE(state().togUnattended);
    EXPECT_EQ(state().currentLang, Theme::LangEnglish);
    ASSERT_TRUE(state().dashConnectMsg);
    EXPECT_EQ(*state().dashConnectMsg, "Settings were damaged; last copy restored");
    EXPECT_GT(noticeInk(), 20);
}

// Damage with no backup at start: the notice line says in the window's language that every
// setting was reset and which ones the user has to enter again.
TEST_F(StorageNotices, ADamagedSettingsFileWithoutABackupSaysAtStartWhatWasReset) {
    writeRaw("settings.json", R"({"serverHost": "127.0.0.1", "ipWhitelist": "10.0.)");
    ScopedEnv language("LANGUAGE", "tr");
    makeView(/*english=*/false);
    ASSERT_TRUE(state().dashConnectMsg);
    EXPECT_EQ(*state().dashConnectMsg,
              "Ayarlar bozuktu, yedek yok: tümü sıfırlandı\nSunucu, IP izin listesi, parola: yeniden girin");
    EXPECT_GT(noticeInk(0), 20);
    EXPECT_GT(noticeInk(1), 20);
    clickControl(HitID::LanguageToggle);
    EXPECT_EQ(*state().dashConnectMsg, "Settings were damaged, no backup: all reset\nServer, IP allow-list, password: enter again");
}

// A settings file that cannot be read (here a folder in its place) starts on the backup's
// server, and the notice line says so, and that nothing is saved to the file, in both languages,
// each line within the card.
TEST_F(StorageNotices, AnUnreadableSettingsFileStartsOnTheBackupAndSaysSo) {
    {
        AppSettings s;
        s.serverHost = "127.0.0.1";
        s.serverPort = "8080";
        s.language = "tr";
        ASSERT_TRUE(s.save());
        ASSERT_TRUE(s.save());
    }
    AppSettings::forgetThisRunForTesting();
    std::filesystem::remove(AppSettings::settingsPath());
    std::filesystem::create_directory(AppSettings::settingsPath());
    makeView(/*english=*/false);
    ASSERT_TRUE(host->initCall);
    EXPECT_EQ(host->initCall->url, "ws://127.0.0.1:8080");
    ASSERT_TRUE(state().dashConnectMsg);
    EXPECT_EQ(*state().dashConnectMsg, "Ayar dosyası okunamıyor; son kopya geçerli\nOkunana dek değişiklikler kaydedilmez");
    clickControl(HitID::LanguageToggle);
    EXPECT_EQ(*state().dashConnectMsg, "Settings file unreadable; last copy in use\nChanges not saved until it can be read");
    EXPECT_GT(noticeInk(0), 20);
    EXPECT_GT(noticeInk(1), 20);
    // The notice lines run across the connect card's inner width: half the page less the gap,
    // less the card's insets.
    const double inner = (1000 - layout::kPageRightMargin - layout::kPageLeft - 24) / 2 - 56;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
    cairo_t* cr = cairo_create(surface);
    const auto measureText = [cr](const std::string& text, const Theme::Font& font) {
        return MeasureTextWidth(cr, text, font);
    };
    for (int32_t lang : {Theme::LangTurkish, Theme::LangEnglish}) {
        for (uint32_t kind : {kSettingsUnreadable, kSettingsUnreadableReset}) {
            const std::string text = Strings::storageNotice(kind, lang);
            for (size_t start = 0; start <= text.size();) {
                const size_t end = std::min(text.find('\n', start), text.size());
                EXPECT_LE(measureText(text.substr(start, end - start), Theme::FontBodyFont()), inner) << text;
                start = end + 1;
            }
        }
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

// A saved-devices file that cannot be read (a folder in its place) and a history that no longer
// parses: the notice line says what became of each, in the window's language, each line within
// the card; the folder is left as it is and the damaged history is kept aside.
TEST_F(StorageNotices, AnUnreadableAddressBookAndADamagedHistoryAreSaidOnTheNoticeLine) {
    std::filesystem::create_directories(AddressBook::filePath());
    writeRaw("connections.json", R"([{"partnerId": "123456789", "direction": "outg)");
    ScopedEnv language("LANGUAGE", "tr");
    makeView(/*english=*/false);
    ASSERT_TRUE(state().dashConnectMsg);
    EXPECT_EQ(*state().dashConnectMsg,
              "Adres defteri okunamıyor; dokunulmadı\nOkunana dek değişiklikler kaydedilmez\n"
              "Son bağlantılar bozuktu; boş başladı\nBozuk dosya veri klasöründe saklandı");
    for (int line = 0; line < 4; ++line) EXPECT_GT(noticeInk(line), 20) << line;
    clickControl(HitID::LanguageToggle);
    EXPECT_EQ(*state().dashConnectMsg,
              "Address book unreadable; left as it is\nChanges not saved until it can be read\n"
              "Recent connections damaged; now empty\nDamaged file kept in the data folder");
    EXPECT_TRUE(std::filesystem::is_directory(AddressBook::filePath()));
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        kept = kept || e.path().filename().string().rfind("connections.json.damaged-", 0) == 0;
    }
    EXPECT_TRUE(kept);

    const double inner = (1000 - layout::kPageRightMargin - layout::kPageLeft - 24) / 2 - 56;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
    cairo_t* cr = cairo_create(surface);
    const uint32_t kinds[] = {kAddressBookUnreadable, kHistoryUnreadable, kAddressBookUnreadable | kHistoryUnreadable,
                              kAddressBookDamaged,    kHistoryDamaged,    kAddressBookDamaged | kHistoryDamaged};
    for (int32_t lang : {Theme::LangTurkish, Theme::LangEnglish}) {
        for (uint32_t kind : kinds) {
            const std::string text = Strings::storageNotice(kind, lang);
            EXPECT_NE(text, Strings::storageNotice(kind, lang == Theme::LangTurkish ? Theme::LangEnglish
                                                                                    : Theme::LangTurkish));
            for (size_t start = 0; start <= text.size();) {
                const size_t end = std::min(text.find('\n', start), text.size());
                EXPECT_LE(MeasureTextWidth(cr, text.substr(start, end - start), Theme::FontBodyFont()), inner) << text;
                start = end + 1;
            }
        }
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

// ---- the automatic recording's notice -----------------------------------------------------------

class RecordingNotices : public StorageNotices {};

// A recording that did not start is said on the notice line with its folder, in the window's
// language, until the host reports one that runs.
TEST_F(RecordingNotices, ARecordingThatDidNotStartIsSaidWithItsFolderUntilOneStarts) {
    makeView();
    ASSERT_FALSE(state().dashConnectMsg);
    const RecordingReport refused{RecordingReport::Outcome::FolderMissing, "/srv/recordings", 0};
    std::thread([&] { host->cb.onRecordingReport(refused); }).join();  // the host's own thread
    pump();
    ASSERT_TRUE(state().dashConnectMsg);
    EXPECT_EQ(*state().dashConnectMsg, "Recording not started: no such folder\n/srv/recordings");
    EXPECT_EQ(state().dashConnectMsgType, kRecordingNoticeMessage);
    EXPECT_GT(noticeInk(0), 20) << "drawn as a warning";
    EXPECT_GT(noticeInk(1), 20) << "the folder on its own line";

    clickControl(HitID::LanguageToggle);
    EXPECT_EQ(*state().dashConnectMsg, "Kayıt başlamadı: klasör yok\n/srv/recordings");

    // Another try that starts takes the notice down; one that starts while the line says
    // something else leaves that alone.
    host->cb.onRecordingReport({RecordingReport::Outcome::Started, "/srv/recordings", 0});
    pump();
    EXPECT_FALSE(state().dashConnectMsg);
    EXPECT_EQ(noticeInk(0) + noticeInk(1), 0);
    clickControl(HitID::ConnectPartner);  // no code typed: the line says so
    ASSERT_TRUE(state().dashConnectMsg);
    host->cb.onRecordingReport({RecordingReport::Outcome::Started, "/srv/recordings", 0});
    pump();
    EXPECT_EQ(state().dashConnectMsgType, kConnectErrorMessage);
}

// Every refusal in both languages, each line within the notice line's width; a folder in the
// home folder is shown from "~", a long one keeps its end.
TEST(RecordingNoticeText, EveryRefusalSaysWhyAndWhereWithinTheLine) {
    using Outcome = RecordingReport::Outcome;
    const std::string home = paths::homeDir();
    struct Case {
        Outcome outcome;
        std::string folder;
        const char* english;
    };
    const std::string longFolder = "/media/backup-drive/" + std::string(60, 'x') + "/Kayıtlar";
    const Case cases[] = {
        {Outcome::FolderMissing, home + "/Videos", "Recording not started: no such folder\n~/Videos"},
        {Outcome::NotAFolder, "/srv/rec", "Recording not started: not a folder\n/srv/rec"},
        {Outcome::FolderNotMade, home + "/Videos", "Recording not started: cannot make folder\n~/Videos"},
        {Outcome::FileNotMade, "/srv/rec", "Recording not started: folder not writable\n/srv/rec"},
        {Outcome::CaptureFailed, "/srv/rec", "Recording not started: display 3 failed"},
        {Outcome::NoVideoEncoder, "/srv/rec", "Recording not started: no video encoder"},
        {Outcome::FolderMissing, longFolder, nullptr},
    };
    const double inner = (1000 - layout::kPageRightMargin - layout::kPageLeft - 24) / 2 - 56;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
    cairo_t* cr = cairo_create(surface);
    for (const Case& c : cases) {
        const RecordingReport report{c.outcome, c.folder, 2};
        const std::string en = Strings::recordingNotice(report, Theme::LangEnglish);
        const std::string tr = Strings::recordingNotice(report, Theme::LangTurkish);
        if (c.english) {
            EXPECT_EQ(en, c.english);
        }
        EXPECT_NE(en.substr(0, en.find('\n')), tr.substr(0, tr.find('\n'))) << en;
        EXPECT_EQ(en.find('\n') == std::string::npos, tr.find('\n') == std::string::npos) << en;
        for (const std::string& text : {en, tr}) {
            for (size_t start = 0; start <= text.size();) {
                const size_t end = std::min(text.find('\n', start), text.size());
                EXPECT_LE(MeasureTextWidth(cr, text.substr(start, end - start), Theme::FontBodyFont()), inner) << text;
                start = end + 1;
            }
        }
    }
    const std::string shortened = Strings::recordingNotice({Outcome::FolderMissing, longFolder, 0}, Theme::LangEnglish);
    const std::string shownFolder = shortened.substr(shortened.find('\n') + 1);
    EXPECT_EQ(shownFolder.rfind("…", 0), 0u) << shownFolder;
    EXPECT_EQ(longFolder.substr(longFolder.size() - (shownFolder.size() - std::string("…").size())),
              shownFolder.substr(std::string("…").size()))
        << "the folder's end, its own name, is kept whole";
    EXPECT_TRUE(Strings::recordingNotice({Outcome::Started, "/srv/rec", 0}, Theme::LangEnglish).empty());
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace quorvin::test
