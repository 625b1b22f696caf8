// Every text the program shows, in both interface languages: each page of the main window in
// its empty and its filled states, every drop-down menu, the dialogs, the status bar in each
// host state, the viewer window's menu bar, and the file-transfer window with its listings,
// cards and conflict dialog. Each screen is shown in Turkish and in English; a text that comes
// out the same in both fails unless it is one that is the same in both languages (numbers,
// codes, units, the product's name, key caps) or data the screen shows (names, codes, files).
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_menu_controller.h"
#include "app/storage_notices.h"
#include "base/clock.h"
#include "filetransfer/viewer_file_client.h"
#include "platform/file_picker.h"
#include "gtk_support.h"
#include "language_check.h"
#include "support/temp_dir.h"
#include "support/data_dir_test.h"
#include "ui/extra_display_plan.h"
#include "ui/file_transfer_window.h"
#include "ui/problem_report_flow.h"
#include "ui/strings.h"
#include "ui/transfer_card.h"
#include "ui/viewer_menu.h"
#include "ui_support.h"

namespace quorvin::test {
namespace {

using json = nlohmann::json;

// Each text goes on its own line in quotes, so that blanks at its ends can be seen in the failure
// message.
std::string report(const std::string& screen, const std::vector<std::string>& texts) {
    std::string out = screen + ":";
    for (const auto& t : texts) out += "\n    \"" + t + "\"";
    return out;
}

// The rule itself: it must not wave through what the walks are there to find.
TEST(LanguageRule, TellsTextsLeftInOneLanguageFromThoseTheSameInBoth) {
    // "V" is shorter than three bytes, so it is taken out only when it is the whole text: "V"
    // passes below and "Vx" does not.
    const std::vector<std::string> data = {"Vera", "office-pc", "V"};
    // Traced through the rule: "office-pc (1920x1080)" loses the name, the brackets are trimmed,
    // and digits with an x remain. In "P7 - 5 ms" the tier code, a dash and a number without
    // letters, and a listed unit pass one by one.
    for (const char* same : {"123 456 789", "00:12:34", "Vera", "V", "office-pc (1920x1080)", "P7 - 5 ms", "~/Videos",
                             "/home/bob", "Quorvin Viewer", "QUORVIN", "F11", "Num Lock", "PDF", "33.3%", "…", "|", "27s"}) {
        EXPECT_TRUE(legitimatelyTheSame(same, data)) << same;
    }
    // One bad word is enough to fail a text. "Format: MP4" fails on "Format" though MP4 is listed,
    // "1m 0s" fails on "1m" though "0s" passes, and "Viewer" fails because only the whole name
    // "Quorvin Viewer" is taken out.
    for (const char* left : {"Version 1.0.8 (Build 219)", "Direct - P10 - 15 Mbps", "e.g. 192.168.1.0/24", "1 items",
                             "Viewer", "Vera's Laptop", "Quit", "Format: MP4", "1m 0s", "HEIC File", "Vx"}) {
        EXPECT_FALSE(legitimatelyTheSame(left, data)) << left;
    }
}

// ---- the main window ---------------------------------------------------------------------------

// One screen of the main window: what it sets up (in the language it is shown in, as the flows
// would have written their texts in it) and the data it shows.
struct Screen {
    std::string name;
    // Runs after the view has been switched to `lang`. Most screens ignore the language; those
    // that put a finished text into the state need it to pick the right one.
    std::function<void(QuorvinMainView&, int32_t lang)> setUp;
};

// Codes stand here both with and without spaces, since a screen may show either form. "WAN-8" has
// to be listed because it has letters and is no tier code, so the rule would fail it. The single
// letters excuse only a text that is exactly that letter, never a word containing it.
const std::vector<std::string> kShownData = {
    "Vera", "office-pc", "Ofis Laptop", "Ana Makine", "123 456 789", "987 654 321", "987654321", "111 222 333",
    "111222333", "444 555 666", "signal.example.org", "443", "proxy.example.org", "1080", "10.0.0.0/8",
    "/home/user/Videos", "secret", "Sponsored", "WAN-8", "WAN-3", "V", "O", "A", "Q"};

class MainWindowLanguages : public ViewTest {
protected:
    // Paints the screen in one language on a tall window (so a page's whole content is drawn)
    // and returns every text drawn.
    std::vector<std::string> show(const Screen& s, int32_t lang) {
        // The old view is destroyed before the new one is made, so the two never exist together
        // and no page, dialog or open menu is carried from one screen to the next.
        view.reset();
        view = std::make_unique<QuorvinMainView>(1000, 2400);
        view->setWindowHost(&window);
        // Fixed rows in place of the machine's own displays. They hold only digits, an x, dashes
        // and an asterisk, which pass the rule in both languages.
        view->actions().recordingDisplayRows = [] { return std::vector<std::string>{"1 - 1920x1080 *", "2 - 1280x1024"}; };
        if (view->state().currentLang != lang) {
            // The user's way: the status bar's language switch.
            render(1000, 2400);
            // The place of the switch is known only after a painting, which is why the view is
            // rendered first. The click goes to the middle of the rectangle.
            const auto r = view->hitRects().rectOf(HitID::LanguageToggle);
            EXPECT_TRUE(r);
            if (r) click(r->x + r->width / 2, r->y + r->height / 2);
        }
        // Checked before the screen is set up: if the switch had not worked, both rounds would
        // show one language and each text would look untranslated.
        EXPECT_EQ(view->state().currentLang, lang);
        s.setUp(*view, lang);
        DrawRecorder rec;
        // Twice: a page that opens a drop-down learns the field's place in the first painting.
        render(1000, 2400);
        // Drops the texts of the first painting, which would otherwise be listed together with
        // those of the second.
        rec.clear();
        render(1000, 2400);
        // The drawing order is kept, because halfTranslated compares the two lists position by
        // position.
        std::vector<std::string> out;
        for (const auto& t : rec.texts) out.push_back(t.text);
        return out;
    }

    // Writes straight into the stores' lists, under each store's own mutex. The inner block
    // releases the history's lock before the address book's is taken, so the two are never held
    // together.
    static void fillStores(QuorvinMainView& v) {
        {
            auto& h = v.connectionHistory();
            std::lock_guard<std::mutex> lock(h.mutex);
            // The clock counts in milliseconds and the records in seconds.
            const int64_t now = platform::clock().wallMs() / 1000;
            const auto record = [](const char* id, const char* name, const char* direction, int32_t duration, int64_t at,
                                   bool online) {
                ConnectionRecord r;
                r.partnerId = id;
                r.computerName = name;
                r.direction = direction;
                r.durationSec = duration;
                r.timestamp = ConnectionHistory::formatTimestamp(at);
                r.online = online;
                return r;
            };
            // The values are spread to bring out different wordings: durations of 1 h 2 min 5 s,
            // 59 s and 1 min 1 s, and ages of half a minute, two hours and forty days. The last
            // record has no name, so the screen must do without one.
            h.records = {record("111222333", "Ofis Laptop", "outgoing", 3725, now - 30, true),
                         record("987654321", "Ana Makine", "incoming", 59, now - 7200, false),
                         record("444555666", "", "outgoing", 61, now - 86400 * 40, false)};
        }
        auto& b = v.addressBook();
        std::lock_guard<std::mutex> lock(b.mutex);
        // The same names and codes as in the history, so both stores speak of the same two
        // partners. "secret" is listed in kShownData, should a screen show it.
        b.entries = {{"Ofis Laptop", "111222333", "secret"}, {"Ana Makine", "987654321", ""}};
    }

    // Sets up three cards in spite of its name: one with its figures filled in, one relayed with
    // video and sound off, and one with nothing but its id.
    static void twoSessions(QuorvinMainView& v) {
        MainViewState& s = v.state();
        const int64_t now = platform::clock().wallMs() / 1000;
        s.deviceCode = "123 456 789";
        SessionCard a;
        a.sessionId = "s1";
        a.viewerName = "Vera";
        // 754 seconds is 12 minutes and 34 seconds.
        a.connectedAt = now - 754;
        a.profileName = "WAN-8";
        a.profileTier = 8;
        a.profileMbps = 12.0;
        a.rttMs = 24;
        SessionCard b;
        b.sessionId = "s2";
        b.viewerName = "office-pc";
        // The route comes as an English word whatever the interface language. The Turkish card
        // must not show it, as the test of the version and the route checks.
        b.connectionRoute = "Relay";
        b.profileName = "WAN-3";
        b.profileMbps = 2.4;
        b.videoPaused = true;
        b.audioMuted = true;
        b.fileTransferAllowed = false;
        SessionCard c;  // a card before any report arrived
        c.sessionId = "s3";
        s.activeSessions = {a, b, c};
        s.isViewerConnected = true;
        // The status is given in English in both rounds, as the other host statuses below are. The
        // screen has to translate it when it shows it.
        v.hostStatusChanged("Connected — streaming");
    }

    static std::vector<Screen> screens() {
        std::vector<Screen> out;
        // The lambdas run long after this loop is over, so they capture `page` by value; a
        // reference would no longer point at anything.
        for (int32_t page : kSidebarPages) {
            out.push_back({"empty page " + std::to_string(page), [page](QuorvinMainView& v, int32_t) {
                               v.state().currentPage = page;
                           }});
            out.push_back({"filled page " + std::to_string(page), [page](QuorvinMainView& v, int32_t) {
                               fillStores(v);
                               twoSessions(v);
                               // The values typed into the fields here are listed in kShownData,
                               // so the rule does not take them for untranslated texts.
                               v.inputTextFor(HitID::InputServerHost).setText("signal.example.org");
                               v.inputTextFor(HitID::InputServerPort).setText("443");
                               v.inputTextFor(HitID::InputProxyHost).setText("proxy.example.org");
                               v.inputTextFor(HitID::InputProxyPort).setText("1080");
                               v.inputTextFor(HitID::InputIpWhitelist).setText("10.0.0.0/8");
                               v.inputTextFor(HitID::InputRecordingPath).setText("/home/user/Videos");
                               v.inputTextFor(HitID::InputNickname).setText("Ana Makine");
                               v.state().currentPage = page;
                           }});
        }
        // Shows page 1 with the grid switched off, so that the texts of its list form are walked
        // as well.
        out.push_back({"recent list", [](QuorvinMainView& v, int32_t) {
                           fillStores(v);
                           v.state().rcGridView = false;
                           v.state().currentPage = 1;
                       }});
        // Relies on the menus' ids following one another from the first named here to the last. A
        // menu whose id lies outside this range is not walked.
        for (HitId menu = HitID::DropdownKeyboardMode; menu <= HitID::DropdownRecordingDisplay; ++menu) {
            out.push_back({"drop-down " + std::to_string(menu), [menu](QuorvinMainView& v, int32_t) {
                               // A drop-down is drawn with its field, so the page that holds the
                               // field must be the current one: 6 for the display name's menu, 5
                               // for the others.
                               v.state().currentPage = menu == HitID::DropdownDisplayNameMode ? 6 : 5;
                               v.state().openDropdown = menu;
                           }});
        }
        // Every one of the updater's states.
        for (int32_t state : {0, 1, 2, 3, 4, 5, 6, 7}) {
            // The percentage is set in each state, whether the state shows it or not. As a bare
            // number it passes the rule.
            out.push_back({"updates " + std::to_string(state), [state](QuorvinMainView& v, int32_t) {
                               v.state().currentPage = 8;
                               v.state().updateState = state;
                               v.state().updateDownloadPercent = 40;
                           }});
        }
        out.push_back({"host states", [](QuorvinMainView& v, int32_t) {
                           v.hostStatusChanged("Ready for connection");
                       }});
        // The room is created first, so these statuses meet a host that already has a code, unlike
        // the screen before. The lambdas keep only the pointer, which stays valid because string
        // literals live as long as the program.
        for (const char* status : {"Reconnecting...", "Disconnected", "Connecting..."}) {
            out.push_back({std::string("host ") + status, [status](QuorvinMainView& v, int32_t) {
                               v.hostRoomCreated("123456789");
                               v.hostStatusChanged(status);
                           }});
        }
        // Two of these errors are English sentences and one is a bare code. None of them may reach
        // the screen unchanged in both languages.
        for (const char* error : {"Unknown error", "Reconnect failed", "room-not-found"}) {
            out.push_back({std::string("host error ") + error, [error](QuorvinMainView& v, int32_t) {
                               v.hostRoomCreated("123456789");
                               v.hostError(error);
                           }});
        }
        out.push_back({"dashboard notices", [](QuorvinMainView& v, int32_t lang) {
                           // The notice is stored as finished text, so it is made in the language
                           // of this round. Three flags are joined, so the wording for several
                           // troubles at once is covered.
                           v.state().dashConnectMsg = Strings::storageNotice(
                               kSettingsReset | kDataFolderUnwritable | kIdentityNotSaved, lang);
                           v.state().dashConnectMsgType = kStorageNoticeMessage;
                           // Ten minutes ahead, so the feedback is still due at the second
                           // painting, the one that is recorded.
                           v.state().clipboardFeedbackUntilMs = platform::clock().steadyMs() + 600'000;
                           v.state().deviceCode = "123 456 789";
                       }});
        out.push_back({"device dialog (new)", [](QuorvinMainView& v, int32_t) {
                           v.state().currentPage = 3;
                           v.state().showAddDeviceModal = true;
                       }});
        out.push_back({"device dialog (edit)", [](QuorvinMainView& v, int32_t) {
                           fillStores(v);
                           v.state().currentPage = 3;
                           // Index 0 is the first entry that fillStores has just put in, "Ofis
                           // Laptop", so the stores must be filled before the dialog opens.
                           v.openEditDeviceModal(0);
                       }});
        // The state shared by the three connecting screens: an attempt begun three seconds ago.
        // Each screen captures a copy of this lambda, since the local one is gone by the time they
        // run.
        const auto connecting = [](QuorvinMainView& v) {
            MainViewState& s = v.state();
            s.showConnecting = true;
            s.connectingRoomCode = "987654321";
            s.connectingStartTime = platform::clock().wallMs() / 1000 - 3;
        };
        out.push_back({"connecting", [connecting](QuorvinMainView& v, int32_t lang) {
                           connecting(v);
                           // The connecting status is finished text, so it is written in this
                           // round's language. An English text here in both rounds would be
                           // reported as the screen's fault.
                           v.state().connectingStatus = Theme::L(lang, "Bağlanıyor...", "Connecting...");
                       }});
        out.push_back({"connecting with password", [connecting](QuorvinMainView& v, int32_t lang) {
                           connecting(v);
                           v.state().showConnectingPassword = true;
                           v.state().connectingStatus = Theme::L(lang, "Şifre girin", "Enter password");
                       }});
        out.push_back({"connecting failed", [connecting](QuorvinMainView& v, int32_t lang) {
                           connecting(v);
                           v.state().connectingError = true;
                           // The message is taken from the string table rather than written out
                           // here, so the table's own wording for this reason is what gets
                           // checked.
                           v.state().connectingStatus = Strings::connectionFailed("room-not-found", lang);
                       }});
        out.push_back({"approval", [](QuorvinMainView& v, int32_t) {
                           MainViewState& s = v.state();
                           s.showApproval = true;
                           s.pendingRequestId = "r1";
                           s.pendingViewerName = "Vera";
                           // The request is four seconds old, so a time limit counted from its
                           // start is already under way.
                           s.approvalStartTime = platform::clock().wallMs() / 1000 - 4;
                           s.pendingVideoAllowed = false;
                       }});
        out.push_back({"approval with sponsored content", [](QuorvinMainView& v, int32_t) {
                           MainViewState& s = v.state();
                           s.showApproval = true;
                           s.pendingRequestId = "r1";
                           s.pendingViewerName = "Vera";
                           s.approvalStartTime = platform::clock().wallMs() / 1000 - 4;
                           s.adId = "ad-1";
                           s.adTitle = "Sponsored";
                           s.adDurationSec = 8;
                           s.adImpressionSent = true;
                           // A second request waits behind the first, so whatever the dialog says
                           // about a queue is drawn too.
                           s.approvalQueue.push_back({"r2", "office-pc", "111222333", "", {}});
                       }});
        return out;
    }
};

// Failures are gathered over the whole walk and reported together at the end, so one run names
// each screen that needs work. Only a screen that draws nothing stops the walk.
TEST_F(MainWindowLanguages, EveryPageDialogAndMenuSpeaksTheChosenLanguage) {
    std::string failures;
    for (const Screen& s : screens()) {
        const auto turkish = show(s, Theme::LangTurkish);
        const auto english = show(s, Theme::LangEnglish);
        // An empty list has nothing in common with any other, so without this check a screen that
        // drew nothing would pass.
        ASSERT_FALSE(turkish.empty()) << s.name;
        std::vector<std::string> data = kShownData;
        data.push_back(g_get_host_name());  // the computer's name, when no nickname is set
        // The two checks complement each other. This one looks for equal texts wherever they
        // stand; the next compares texts at the same position and finds those sharing an
        // untranslated word, but it returns nothing when the two lists differ in length.
        const auto same = untranslated(turkish, english, data);
        if (!same.empty()) failures += report(s.name, same) + "\n";
        const auto half = halfTranslated(turkish, english, data);
        if (!half.empty()) failures += report(s.name + " (half translated)", half) + "\n";
    }
    EXPECT_TRUE(failures.empty()) << "shown the same in Turkish and English:\n" << failures;
}

// The choosers the preference pages open: their titles and buttons.
TEST_F(MainWindowLanguages, TheFolderAndPhotoChoosersSpeakTheChosenLanguage) {
    auto picker = std::make_shared<platform::headless::ScriptedFilePicker>();
    platform::installFilePicker(picker);
    // Indexed by the language constant: Turkish fills element 0 and English element 1, as the
    // checks at the end expect.
    std::vector<std::string> texts[2];
    for (int32_t lang : {Theme::LangTurkish, Theme::LangEnglish}) {
        show({"settings", [](QuorvinMainView& v, int32_t) { v.state().currentPage = 5; }}, lang);
        view->browseSavePath();
        view->changeProfilePhoto();
        const auto requests = picker->requests();
        // The picker keeps the requests of both rounds, so only the last two belong to this
        // language. In the second round there are four, and the loop reads numbers 2 and 3.
        for (size_t i = requests.size() - 2; i < requests.size(); ++i) {
            const auto& r = requests[i];
            texts[lang].push_back(r.title);
            texts[lang].push_back(r.acceptLabel);
        }
    }
    // Taken out before the assertions: a failing ASSERT returns at once and would leave the
    // scripted picker installed for the tests that follow.
    platform::installFilePicker(nullptr);
    // Two choosers with a title and an accept label each make four texts.
    ASSERT_EQ(texts[0].size(), 4u);
    const auto same = untranslated(texts[0], texts[1], {});
    EXPECT_TRUE(same.empty()) << report("choosers", same);
}

// The named texts: the status bar's version, the session card's route, the allow-list's hint.
TEST_F(MainWindowLanguages, TheVersionTheRouteAndTheAllowListHintAreTurkishInTurkish) {
    Screen dashboard{"dashboard", [](QuorvinMainView& v, int32_t) { twoSessions(v); }};
    const auto tr = show(dashboard, Theme::LangTurkish);
    // Looks for a part of a text, because the card's line goes on after the rate with other
    // figures, such as the round trip and the time connected.
    const auto has = [&tr](std::string_view needle) {
        return std::any_of(tr.begin(), tr.end(), [&](const std::string& t) { return t.find(needle) != std::string::npos; });
    };
    EXPECT_TRUE(has("Sürüm 1.0.8 (Derleme 219)"));
    // Comes from the first card of twoSessions. It names no route, which reads as direct; its tier
    // 8 gives P8, and 12.0 Mbps is written without decimals.
    EXPECT_TRUE(has("Doğrudan - P8 - hedef 12 Mbps"));
    EXPECT_FALSE(has("Direct"));
    // The second card does carry the route "Relay", so this shows that the word was translated and
    // not merely absent.
    EXPECT_FALSE(has("Relay"));
    Screen security{"security", [](QuorvinMainView& v, int32_t) { v.state().currentPage = 4; }};
    const auto sec = show(security, Theme::LangTurkish);
    // The hint has to match as a whole text here, unlike the partial matches above.
    EXPECT_NE(std::find(sec.begin(), sec.end(), "örn. 192.168.1.0/24"), sec.end());
}

// The session card's second line names the rate the host reports for what it is: the rate its
// encoder is set to, not traffic measured.
TEST(SessionCardInfoLine, NamesTheEncodersTargetRateAndTheRouteInTheLanguage) {
    SessionCard card;
    card.connectedAt = 1'000'000;
    card.profileMbps = 12.0;
    card.rttMs = 24;
    // The time is the difference of the two moments: 1,000,754 - 1,000,000 = 754 seconds, shown as
    // 00:12:34.
    EXPECT_EQ(sessionInfoLine(card, 8, 1'000'754, Theme::LangEnglish), "Direct - P8 - target 12 Mbps - 24 ms - 00:12:34");
    EXPECT_EQ(sessionInfoLine(card, 8, 1'000'754, Theme::LangTurkish), "Doğrudan - P8 - hedef 12 Mbps - 24 ms - 00:12:34");
    card.connectionRoute = "Relay";
    // 4.97 is shown rounded as 5, while the 4.9 further down keeps its decimal.
    card.profileMbps = 4.97;
    // Without a round-trip figure, and with a start time of 0, both parts drop out of the line
    // together with their dashes.
    card.rttMs.reset();
    card.connectedAt = 0;
    EXPECT_EQ(sessionInfoLine(card, 3, 0, Theme::LangEnglish), "Relay - P3 - target 5 Mbps");
    EXPECT_EQ(sessionInfoLine(card, 3, 0, Theme::LangTurkish), "Röle - P3 - hedef 5 Mbps");
    card.profileMbps = 4.9;
    card.connectionRoute = "Mesh";  // a route the program has no word for shows as it came
    // A tier of 0 leaves out the P part.
    EXPECT_EQ(sessionInfoLine(card, 0, 0, Theme::LangTurkish), "Mesh - hedef 4.9 Mbps");
    card.profileMbps.reset();
    card.connectionRoute.clear();
    // With nothing else known the route is all that remains, and an empty route reads as direct.
    EXPECT_EQ(sessionInfoLine(card, 0, 0, Theme::LangTurkish), "Doğrudan");
}

// ---- the viewer window's menu bar ---------------------------------------------------------------

void collectMenuTexts(const std::vector<MenuEntry>& entries, std::vector<std::string>& out) {
    // An entry's own label comes before those of its submenu, so menus of the same shape give
    // lists in the same order, as halfTranslated needs.
    for (const auto& e : entries) {
        if (!e.separator && !e.label.empty()) out.push_back(e.label);
        collectMenuTexts(e.submenu, out);
    }
}

TEST(ViewerMenuLanguages, EveryItemSpeaksTheChosenLanguage) {
    // Builds the whole bar for one language and one combination of states. `held` means that the
    // resolution has an owner, the viewer "Vera".
    const auto bar = [](int lang, bool extraWindows, bool held) {
        ui::ViewerMenuState s;
        s.lang = lang;
        s.hasExtraDisplayWindows = extraWindows;
        // Names of sound devices come from the system and are not translated, so both are listed
        // in `data` below.
        s.audioDevices = {{"a1", "Built-in Output", true}, {"a2", "USB Headset", false}};
        s.audioActive = true;
        s.selectedAudioDeviceId = "a1";
        ui::ViewerMenuSession e;
        e.connected = true;
        // These names are left out of `data` on purpose of the check: a menu showing "Display 1"
        // in both languages would fail on the word "Display".
        e.displays = {{"Display 1", 1920, 1080}, {"Display 2", 1280, 1024}};
        if (held) {
            e.resolution.currentWidth = 1920;
            e.resolution.enabled = true;
            e.resolution.ownerViewerName = "Vera";
        }
        s.engine = e;
        std::vector<std::string> out;
        collectMenuTexts(ui::buildViewerMenuBar(s).menus, out);
        return out;
    };
    const std::vector<std::string> data = {"Built-in Output", "USB Headset", "Vera"};
    std::string failures;
    {
        // The main window's own menu.
        std::vector<std::string> tr, en;
        // The labels are copied into `tr` before the menu that was built for this call is
        // destroyed at the end of the statement. Language 0 is Turkish and 1 is English.
        collectMenuTexts(AppMenuController::buildDefaultAppMenu(0)->menus, tr);
        collectMenuTexts(AppMenuController::buildDefaultAppMenu(1)->menus, en);
        const auto same = untranslated(tr, en, {});
        if (!same.empty()) failures += report("main window's menu", same) + "\n";
    }
    // Walks the four combinations, since entries may come or go with each state.
    for (bool extra : {false, true}) {
        for (bool held : {false, true}) {
            const auto same = untranslated(bar(0, extra, held), bar(1, extra, held), data);
            if (!same.empty()) failures += report("menu bar", same) + "\n";
            const auto half = halfTranslated(bar(0, extra, held), bar(1, extra, held), data);
            if (!half.empty()) failures += report("menu bar (half translated)", half) + "\n";
        }
    }
    EXPECT_TRUE(failures.empty()) << "shown the same in Turkish and English:\n" << failures;
}

// ---- texts the connection window and the file window take from the string table ----------------

TEST(StringTableLanguages, EveryMessageComesInBothLanguages) {
    // Both calls push the same messages in the same order, so position i holds the same message in
    // each list. A message added for one language only would put the lists out of step.
    const auto texts = [](int32_t lang) {
        std::vector<std::string> out;
        // The last reason stands for one the program has no text for. It is listed in `data`, so a
        // message may quote it, but the words around it must still be translated.
        for (const char* reason : {"peer-disconnected", "session-expired", "webrtc-failed", "peer-stalled", "host-offline",
                                   "room-not-found", "rate-limited", "Connection rejected", "something else"}) {
            out.push_back(Strings::connectionFailed(reason, lang));
        }
        out.push_back(Strings::connectionTimedOut(lang));
        out.push_back(Strings::connectionErrorTitle(lang));
        out.push_back(Strings::sessionEndedTitle("peer-closed", lang));
        out.push_back(Strings::okButton(lang));
        // Three flags in one call, so the text for several damaged stores at once is checked and
        // not only single notices.
        out.push_back(Strings::storageNotice(kSettingsUnreadable | kAddressBookUnreadable | kHistoryDamaged, lang));
        for (const std::string& t :
             {Strings::addressBookUnreadableHeading(lang), Strings::addressBookUnreadableDetail(lang),
              Strings::addressBookUnreadableLine(lang), Strings::historyUnreadableHeading(lang),
              Strings::historyUnreadableDetail(lang), Strings::historyUnreadableLine(lang),
              Strings::deviceNameMissing(lang), Strings::deviceCodeNotNineDigits(7, lang),
              Strings::deviceNotSavedUnreadable(lang), Strings::deviceNotSaved(lang), Strings::sessionRunning(lang),
              Strings::sessionConnecting(lang)}) {
            out.push_back(t);
        }
        out.push_back(Strings::reconnectingTitle(lang));
        out.push_back(Strings::reconnectingDetail(lang));
        out.push_back(Strings::mediaUnsecuredTitle(lang));
        out.push_back(Strings::mediaUnsecuredDetail(lang));
        out.push_back(Strings::remoteInputRevoked(lang));
        out.push_back(Strings::remoteInputGranted(lang));
        out.push_back(Strings::videoPausedByHost(lang));
        out.push_back(Strings::storageNotice(kSettingsRestoredFromBackup | kDataFolderUnwritable, lang));
        out.push_back(Strings::storageNotice(kIdentityNotSaved, lang));
        using Outcome = RecordingReport::Outcome;
        for (Outcome o : {Outcome::FolderMissing, Outcome::NotAFolder, Outcome::FolderNotMade, Outcome::FileNotMade,
                          Outcome::CaptureFailed, Outcome::NoVideoEncoder}) {
            // The folder is not listed in `data`: a word that begins with a slash passes the rule
            // as a path.
            out.push_back(Strings::recordingNotice({o, "/srv/rec", 0}, lang));
        }
        out.push_back(Strings::FTCancelled(lang));
        out.push_back(Strings::FTConflictSkipped(lang));
        out.push_back(Strings::FTCancelledByRemote(lang));
        out.push_back(Strings::fileTransferRevokedTitle(lang));
        out.push_back(Strings::fileTransferRevokedDetail(lang));
        // The codes come in both styles, identifiers with underscores and English sentences, and
        // one is empty. Each has to give a text that differs between the languages.
        for (const char* code : {"", "rejected_by_remote", "timed_out", "cannot_open_local", "cannot_write_local",
                                 "Not a regular file", "Too many transfers", "incomplete_transfer", "invalid_offer",
                                 "Directory not found", "Cannot read folder", "File not found", "Cannot read file",
                                 "Invalid file name", "Invalid file size", "Upload not accepted", "Unknown error",
                                 "Disk too slow", "Disk not responding", "remote_disk_stalled", "session_ended",
                                 "host_not_confirmed"}) {
            out.push_back(ui::TransferErrorText(code, lang));
        }
        // The first file is both larger (10 against 5 bytes) and later than the second, so there
        // is a difference in size and in date to put into words.
        out.push_back(ui::ConflictComparison(lang, "a.txt", 10, 1'700'000'000, "a.txt", 5, 1'600'000'000));
        // Both forms of the title: without a computer name and with one. The name is listed in
        // `data`.
        out.push_back(ui::extraWindowTitle("", 1, lang));
        out.push_back(ui::extraWindowTitle("office-pc", 2, lang));
        return out;
    };
    const std::vector<std::string> data = {"a.txt", "something else", "office-pc"};
    const auto same = untranslated(texts(0), texts(1), data);
    EXPECT_TRUE(same.empty()) << report("string table", same);
    const auto half = halfTranslated(texts(0), texts(1), data);
    EXPECT_TRUE(half.empty()) << report("string table (half translated)", half);
}

// ---- the file-transfer window ---------------------------------------------------------------------

// Every text a GTK widget tree shows: labels, button labels, tooltips, column titles, window
// titles and entry hints.
void collectWidgetTexts(GtkWidget* w, std::vector<std::string>& out) {
    // A null widget adds nothing, so callers may pass on what a window or card hands out without
    // checking it.
    if (!w) return;
    const auto add = [&out](const char* t) {
        // GTK returns null for a title, label or hint that was never set. Those and empty texts
        // are skipped.
        if (t && *t) out.emplace_back(t);
    };
    if (GTK_IS_WINDOW(w)) add(gtk_window_get_title(GTK_WINDOW(w)));
    if (GTK_IS_LABEL(w)) add(gtk_label_get_text(GTK_LABEL(w)));
    // The tests do not exclude one another. A button made with a label gives its text here and
    // again through the label inside it; the repeat is harmless, since the results are gathered in
    // sets.
    if (GTK_IS_BUTTON(w)) add(gtk_button_get_label(GTK_BUTTON(w)));
    if (GTK_IS_ENTRY(w)) add(gtk_entry_get_placeholder_text(GTK_ENTRY(w)));
    // Unlike the other getters here, this one returns a copy that the caller must free.
    gchar* tip = gtk_widget_get_tooltip_text(w);
    add(tip);
    g_free(tip);
    if (GTK_IS_TREE_VIEW(w)) {
        GtkTreeView* tv = GTK_TREE_VIEW(w);
        // Only the column titles can be had this way. The cells are painted by renderers and are
        // not widgets, so show() reads them from the panes instead.
        for (guint i = 0; i < gtk_tree_view_get_n_columns(tv); ++i) {
            add(gtk_tree_view_column_get_title(gtk_tree_view_get_column(tv, static_cast<gint>(i))));
        }
    }
    if (GTK_IS_CONTAINER(w)) {
        // The list belongs to the caller but the widgets in it do not, so only the list is freed.
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* l = children; l; l = l->next) collectWidgetTexts(GTK_WIDGET(l->data), out);
        g_list_free(children);
    }
}

class FileWindowLanguages : public PrivateDisplayTest {
protected:
    void TearDown() override {
        // The windows are detached and let go before the base class takes down what it set up, as
        // they must not outlast the display they were opened on.
        for (auto& w : windows) w->detach();
        windows.clear();
        PrivateDisplayTest::TearDown();
    }

    // The window in one language over a home folder of a few kinds of file, the host's
    // listing shown, a card in each state, and the texts of a conflict dialog it asks.
    std::vector<std::string> show(int32_t lang) {
        // A link that takes whatever is sent, has nothing waiting and stays up. Nobody answers at
        // the other end, so the host's listing is fed in by hand further down.
        filetransfer::ViewerFileClient::Hooks hooks;
        hooks.send = [](const json&) { return true; };
        hooks.sendData = [](const std::byte*, size_t) { return true; };
        hooks.bufferedAmount = []() -> std::optional<size_t> { return 0; };
        hooks.sessionUp = [] { return true; };
        auto client = std::make_shared<filetransfer::ViewerFileClient>(hooks);
        client->onFileChannelOpen();
        // Client and window are kept in the fixture, so they live on after this function returns,
        // until TearDown.
        clients.push_back(client);
        ui::FileTransferWindow::Options options;
        // The local pane starts in the test's own folder, so the real home folder of whoever runs
        // the tests adds no texts.
        options.localHome = home.path();
        auto window = ui::FileTransferWindow::create(client, options);
        windows.push_back(window);
        // Set before the window is shown, so that nothing is listed in another language first.
        window->lang = lang;
        window->showWindow();
        // The local listing arrives through the main loop, so the loop is run until at least one
        // has been finished.
        EXPECT_TRUE(loopUntil([&] { return window->localListingsDone() > 0; }));
        json entries = json::array({{{"name", "Docs"}, {"isDir", true}, {"size", 0}, {"modified", 1'700'000'000}},
                                    {{"name", "song.mp3"}, {"isDir", false}, {"size", 4'000'000}, {"modified", 1'700'000'000}}});
        // Plays the host's answer. Each call of show() makes a new client, so the same request id
        // serves in both rounds.
        client->onFileChannelJson(
            {{"type", "dir-response"}, {"requestId", "req_1"}, {"path", "/home/bob"}, {"error", ""}, {"entries", entries}});
        // Two entries were sent, so more than one row means that the listing has come in.
        EXPECT_TRUE(loopUntil([&] { return window->remotePane().entries().size() > 1; }));
        std::vector<std::string> out;
        // Goes in first, because the test reads the status text as the front of the list.
        out.push_back(window->statusText());
        collectWidgetTexts(window->window(), out);
        // The panes' cells as they show them.
        for (ui::FileBrowserPane* pane : {&window->localPane(), &window->remotePane()}) {
            for (size_t row = 0; row < pane->entries().size(); ++row) {
                using Pane = ui::FileBrowserPane;
                for (Pane::Column col : {Pane::ColName, Pane::ColType, Pane::ColSize, Pane::ColDate}) {
                    const std::string cell = pane->cellText(static_cast<int>(row), col);
                    // Empty cells, such as a size that a row does not show, are left out.
                    if (!cell.empty()) out.push_back(cell);
                }
            }
        }
        // The four states in turn: just made, a quarter done (512 of 2048 bytes), complete and
        // failed. The direction alternates, so both directions are covered as well.
        for (int kind = 0; kind < 4; ++kind) {
            ui::TransferCard card("t1", "photo.png", kind % 2 == 0, 2048, lang);
            if (kind == 1) card.updateProgress(512, 2048, 1.0);
            if (kind == 2) card.markComplete();
            if (kind == 3) card.markError(ui::TransferErrorText("timed_out", lang));
            // The texts are copied out at once, because the card is destroyed at the end of each
            // round of the loop.
            collectWidgetTexts(card.widget(), out);
        }
        return out;
    }

    // Declared first and so destroyed last: the folder is still there while the clients and
    // windows go.
    TempDir home;
    std::vector<std::shared_ptr<filetransfer::ViewerFileClient>> clients;
    std::vector<std::shared_ptr<ui::FileTransferWindow>> windows;
};

TEST_F(FileWindowLanguages, EveryLabelButtonColumnAndStatusSpeaksTheChosenLanguage) {
    // Different kinds for the type column: common endings, one in capitals and a name with no
    // ending at all. The files must exist before show() is called, since the local pane lists the
    // folder as it opens.
    for (const char* name : {"notes.txt", "archive.zip", "movie.mkv", "photo.HEIC", "Makefile", "report.pdf"}) {
        std::ofstream(home.path() + "/" + name) << "x";
    }
    ::mkdir((home.path() + "/Pictures").c_str(), 0700);
    const auto turkish = show(Theme::LangTurkish);
    const auto english = show(Theme::LangEnglish);
    // The count is that of the host's listing, "Docs" and "song.mp3". The local folder holds seven
    // items.
    EXPECT_EQ(turkish.front(), "2 öğe");
    // "HEIC" is listed apart from the file's name because a type text may repeat the ending.
    // Without it, a pair such as "HEIC File" and its translation would share that word and be
    // reported as half translated.
    const std::vector<std::string> data = {"notes.txt", "archive.zip", "movie.mkv", "photo.HEIC", "Makefile", "report.pdf",
                                           "Pictures",  "Docs",        "song.mp3",  "photo.png",  "/home/bob", home.path(),
                                           "..",        "HEIC"};
    const auto same = untranslated(turkish, english, data);
    EXPECT_TRUE(same.empty()) << report("file window", same);
    const auto half = halfTranslated(turkish, english, data);
    EXPECT_TRUE(half.empty()) << report("file window (half translated)", half);
}

// ---- the problem report's dialog ------------------------------------------------------------------

// The report's prompt in the language of the settings, on the private display.
class ProblemReportLanguages : public DataDirTest {
protected:
    void SetUp() override {
        DataDirTest::SetUp();
        display = privateGtkDisplay();
        // TearDown still runs after a skip, which is why it checks `display` before doing anything
        // with it.
        if (!display) GTEST_SKIP() << "no private X server";
        // Remembered before the switch, so TearDown can put it back. New windows open on the
        // default display, and the prompt must go to the private one.
        previousDefault = gdk_display_get_default();
        gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
    }
    void TearDown() override {
        if (display) {
            // Lets the work left over from the destroyed dialogs finish while their display is
            // still the default.
            loopUntil([] { return !g_main_context_pending(nullptr); });
            // There may have been no default display before, and then there is nothing to put
            // back.
            if (previousDefault) gdk_display_manager_set_default_display(gdk_display_manager_get(), previousDefault);
        }
        DataDirTest::TearDown();
    }
    // The texts of the prompt the report opens with the settings in `language`.
    std::vector<std::string> prompt(const char* language) {
        AppSettings s;
        // The report is not handed a language, so the choice goes through the saved settings,
        // which must be on disk before it opens.
        s.language = language;
        EXPECT_TRUE(s.save());
        // The report does not hand its dialog back. It is found by comparing the list of top-level
        // windows before and after the call, which also leaves alone any window that was already
        // open.
        GList* before = gtk_window_list_toplevels();
        openProblemReport(nullptr, ProblemReportSession{});
        GList* after = gtk_window_list_toplevels();
        std::vector<std::string> out;
        for (GList* l = after; l; l = l->next) {
            if (g_list_find(before, l->data) || !GTK_IS_DIALOG(l->data)) continue;
            GtkWidget* dialog = GTK_WIDGET(l->data);
            collectWidgetTexts(dialog, out);
            // Closed here, so that the prompt of the next language starts without it.
            gtk_widget_destroy(dialog);
        }
        // Both lists are copies owned by the caller; the windows in them are not.
        g_list_free(before);
        g_list_free(after);
        return out;
    }
    GdkDisplay* display = nullptr;
    GdkDisplay* previousDefault = nullptr;
};

TEST_F(ProblemReportLanguages, ThePromptSpeaksTheChosenLanguage) {
    const auto turkish = prompt("tr");
    const auto english = prompt("en");
    // If no dialog was found there would be no texts to compare, and the check below would pass
    // without having looked at anything.
    ASSERT_FALSE(turkish.empty());
    const auto same = untranslated(turkish, english, {});
    EXPECT_TRUE(same.empty()) << report("problem report", same);
}

}  // namespace
}  // namespace quorvin::test
