// The Updates page and prompts: which state shows which button where, the progress bar, and
// what an offered update does (mandatory: alert then download; optional: alert then the page).
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/sha256.h"
#include "platform/http.h"
#include "ui/hit_areas.h"
#include "support/temp_dir.h"
#include "ui_support.h"
#include "updates/auto_updater.h"
#include "updates/package_fixture.h"

namespace quorvin::test {
namespace {

// An install into `dir` that only goes as far as the dry run: nothing is swapped or started.
AutoUpdater::InstallTarget dryRunTarget(const TempDir& dir) {
    AutoUpdater::InstallTarget t;
    t.installDir = dir.path();
    // This path is looked up inside the update package: the failure case that changes it to
    // "bin/other" is refused because the update does not hold that file.
    t.relaunchPath = "bin/quorvin-viewer";
    t.logPath = dir / "install.log";
    t.dryRun = true;
    t.waitForPid = 4242;
    // Every path counts as writable, so the result does not depend on the real folder's
    // permissions. The cases about an unwritable folder replace this function with one that
    // returns false.
    t.writable = [](const std::string&) { return true; };
    return t;
}

// Fixture for tests that paint the Updates page and drive the global `g_updater` behind it.
// `offered` takes an updater as far as Available, `downloaded` as far as Downloaded, each with its
// own HTTP client. Neither registers a state callback, so a test either calls
// `onUpdaterStateChanged` itself or writes `updateState` by hand before painting. Alerts are
// recorded and answered at once.
class UpdatesPageTest : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        // The answer is given before `showAlert` returns, so whatever follows from it has begun by
        // the time the triggering call ends. A test must set `answer` before the action that asks.
        view->actions().showAlert = [this](const AlertRequest& a, std::function<void(int)> done) {
            alerts.push_back(a);
            done(answer);
        };
        // Page 8 is the Updates page. The optional-update test moves away from it first, to see
        // the view come back.
        view->state().currentPage = 8;
    }
    void TearDown() override {
        // The updater and the HTTP client are both global and would carry over into the next test.
        // The updater goes first because its checks and downloads use the client.
        g_updater.reset();
        platform::installHttpClient(nullptr);
        ViewTest::TearDown();
    }
    // The action button's rectangle after painting, if any.
    std::optional<Rect> updateButton() {
        // Hit areas come from painting, so a changed state shows here only after a new render.
        // Looking without it would find the previous state's button.
        render();
        for (const auto& h : view->hitRects().rects()) {
            if (h.identifier == HitID::UpdateAction) return h.rect;
        }
        return std::nullopt;
    }
    // An updater whose check finds `answer`, in state 2 once this returns true.
    bool offered(const std::string& answer) {
        // `answer` is here the parameter, the JSON body of the check, and hides the member of the
        // same name that holds the alert button. It is captured by value because the client stays
        // installed after this function returns.
        platform::installHttpClient(std::make_shared<platform::headless::RecordingHttpClient>(
            [answer](const platform::HttpRequest& r) -> std::optional<platform::HttpResponse> {
                if (r.url.find("/api/updates/check") != std::string::npos) return platform::HttpResponse{200, answer, 0};
                return std::nullopt;  // no package server: a download ends in an error
            }));
        g_updater = std::make_unique<AutoUpdater>();
        // 219 is the running build. Offers of 230 therefore count as newer, while the signed
        // package of build 200 in the failure test is refused.
        g_updater->configure("127.0.0.1", "1", 219, "stable");
        g_updater->setCacheDir(cache.path());
        g_updater->checkForUpdates();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Only Available ends this wait early. A check that ends in any other state gives false
        // once the 60 seconds are over.
        while (g_updater->state() != AutoUpdater::Available) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // An updater whose check offers a signed package of `pkg` and whose download verifies it:
    // true once it waits in state 4. Installing runs the script dry into a private folder.
    bool downloaded(PackageFixture& pkg) {
        // The package is read once, and the same bytes are both served and hashed below, so the
        // offered `fileHash` matches the download.
        const std::string bytes = readText(pkg.signedPackage("p.zip"));
        platform::installHttpClient(std::make_shared<platform::headless::RecordingHttpClient>(
            [bytes](const platform::HttpRequest& r) -> std::optional<platform::HttpResponse> {
                // Any address other than the check gets the package, so the download path in the
                // offer is not tested here.
                if (r.url.find("/api/updates/check") == std::string::npos) return platform::HttpResponse{200, bytes, 0};
                return platform::HttpResponse{200,
                                              R"({"hasUpdate":true,"version":"1.0.9","buildNumber":230,)"
                                              R"("downloadUrl":"/updates/p.zip","fileHash":")" +
                                                  sha256(bytes) + "\"}",
                                              0};
            }));
        g_updater = std::make_unique<AutoUpdater>();
        g_updater->configure("127.0.0.1", "1", 219, "stable");
        g_updater->setCacheDir(cache.path());
        // The key must belong to the fixture that signed the package. Without it the download ends
        // in the signature failure, as the "no trusted key" case shows.
        g_updater->setTrustedPublicKey(pkg.key.publicPem);
        g_updater->setInstallTarget(dryRunTarget(installDir));
        g_updater->setQuitHandler([this] { ++quits; });
        g_updater->checkForUpdates();
        // The download is started only after the check has produced an offer, since the address
        // and hash come from it.
        if (!settlesIn(AutoUpdater::Available)) return false;
        g_updater->downloadUpdate();
        return settlesIn(AutoUpdater::Downloaded);
    }
    // Waits for `state`, but gives up at once on Error or UpToDate, so a failed step does not cost
    // the full 60 seconds. The wanted state is compared first, so `settlesIn(Error)` returns true
    // when the updater fails.
    bool settlesIn(int32_t state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_updater->state() != state) {
            if (g_updater->state() == AutoUpdater::Error || g_updater->state() == AutoUpdater::UpToDate ||
                std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::vector<AlertRequest> alerts;
    int answer = 0;  // the button every alert is answered with
    // Raised by the quit handler that `downloaded` installs; updaters made by `offered` have no
    // such handler.
    int quits = 0;
    TempDir cache, installDir;
};

// Card top Y = 56 + page top; icon row R = Y + 114.
TEST_F(UpdatesPageTest, StateDecidesTheButton) {
    render();
    struct Case {
        int32_t state;
        bool button;
        double offsetFromR;  // the button's top below the icon row
    };
    // State 4 is a verified update waiting for the user's word: its install button.
    const std::vector<Case> cases = {{7, true, 132}, {0, true, 132}, {1, false, 0}, {3, false, 0},
                                     {4, true, 132}, {5, false, 0},  {6, true, 132}};
    // Taken from the first state that shows a button and then required of the others. State 7
    // gives R as its top minus 132, so states 0, 4 and 6 must also have their button at R + 132.
    std::optional<double> rowR;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // The state is written straight into the view, without driving an updater through it, so
        // each value can be painted in any order.
        view->state().updateState = c.state;
        const auto b = updateButton();
        EXPECT_EQ(b.has_value(), c.button);
        if (b) {
            EXPECT_DOUBLE_EQ(b->width, 220);
            EXPECT_DOUBLE_EQ(b->height, 40);
            if (!rowR) rowR = b->y - c.offsetFromR;
            EXPECT_DOUBLE_EQ(b->y - c.offsetFromR, *rowR);
        }
    }
    // The value is dereferenced below, so the test has to stop here if no state showed a button.
    ASSERT_TRUE(rowR);
    // State 2 moves "Update Now" up without a release-notes title.
    ASSERT_TRUE(offered(R"({"hasUpdate":true,"version":"1.0.9","buildNumber":230})"));
    // `offered` changes only the updater. Without this line the view would still hold 6, the last
    // state of the loop.
    view->state().updateState = 2;
    auto b = updateButton();
    ASSERT_TRUE(b);
    // 108 is 24 above the usual 132.
    EXPECT_DOUBLE_EQ(b->y, *rowR + 108);
    // The view's `updateState` stays 2 across the change of updater, so the second offer needs
    // only a new paint.
    g_updater.reset();
    ASSERT_TRUE(offered(R"({"hasUpdate":true,"version":"1.0.9","buildNumber":230,)"
                        R"("releaseNotes":[{"language":"en","title":"Faster"}]})"));
    b = updateButton();
    ASSERT_TRUE(b);
    // The release-notes title pushes the button down by 28, from R + 108 to R + 136.
    EXPECT_DOUBLE_EQ(b->y, *rowR + 136);
}

TEST_F(UpdatesPageTest, ProgressBarFollowsThePercent) {
    view->state().updateState = 3;
    const auto track = [&](int percent) {
        view->state().updateDownloadPercent = percent;
        return render();
    };
    // Page left 248 + 28 inner inset; inner width = min(page width, 720) - 56; the track is 0.6 of it, centred.
    const double left = layout::kPageLeft, W = std::min(1000 - layout::kPageLeft - layout::kPageRightMargin, 720.0), w = W - 56;
    // The track leaves 0.2 of w free on each side. With W at its cap of 720, w is 664, the track
    // is 398.4 wide and x0 is 248 + 28 + 132.8 = 408.8.
    const double x0 = left + 28 + (w - 0.6 * w) / 2;
    const auto half = track(50);
    const auto none = track(0);
    // Find the bar's row: the accent colour near the track's start at 50 %, absent at 0 %.
    bool found = false;
    // The bar's height on the page is not computed, so rows are scanned until one shows the accent
    // colour at the track's start. Only that first row is checked.
    for (int y = 100; y < 700 && !found; ++y) {
        if (near(half->at(static_cast<int>(x0) + 3, y), rgbOf(Theme::ColorAccent), 6)) {
            found = true;
            // At 50 % the far end must still be unfilled, and at 0 % even the start must be.
            // Together they show that the fill follows the percentage and is not a fixed accent
            // line.
            EXPECT_TRUE(near(half->at(static_cast<int>(x0 + 0.6 * w) - 4, y), rgbOf(Theme::ColorBorder), 6));
            EXPECT_TRUE(near(none->at(static_cast<int>(x0) + 3, y), rgbOf(Theme::ColorBorder), 6));
        }
    }
    // Without this the test would pass when no row matched, because the colour checks inside the
    // loop would never run.
    EXPECT_TRUE(found);
}

TEST_F(UpdatesPageTest, MandatoryAlertsThenDownloads) {
    ASSERT_TRUE(offered(R"({"hasUpdate":true,"version":"1.0.9","buildNumber":230,"mandatory":true,)"
                        R"("downloadUrl":"/updates/p.zip","fileHash":"00"})"));
    // Called by hand because no state callback is registered. The alert is answered inside the
    // call, so the download has been started when it returns.
    view->onUpdaterStateChanged();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].warning);
    EXPECT_EQ(alerts[0].title, "Quorvin Viewer Update");
    EXPECT_EQ(alerts[0].text, "A mandatory update is required. The update will now be installed.");
    // The download started on its own (and fails here, with no package server).
    EXPECT_NE(g_updater->state(), AutoUpdater::Available);
}

TEST_F(UpdatesPageTest, OptionalAlertsThenShowsThePageWithoutDownloading) {
    // A different page and a scrolled position, so that the change to page 8 and offset 0 below
    // can be seen.
    view->state().currentPage = 0;
    view->state().scrollOffset = 40;
    ASSERT_TRUE(offered(R"({"hasUpdate":true,"version":"1.0.9","buildNumber":230})"));
    view->onUpdaterStateChanged();
    ASSERT_EQ(alerts.size(), 1u);
    // The second line is built from the offer's version and build number; the mandatory text
    // carries neither.
    EXPECT_EQ(alerts[0].text, "A new version is available. Please update.\n1.0.9 (Build 230)");
    EXPECT_EQ(view->state().currentPage, 8);
    EXPECT_EQ(view->state().scrollOffset, 0);
    // Answering the alert must not start anything: the updater still waits in Available, and the
    // view has taken over its state as 2.
    EXPECT_EQ(g_updater->state(), AutoUpdater::Available);
    EXPECT_EQ(view->state().updateState, 2);
    // "Update Now" starts it.
    const auto b = updateButton();
    ASSERT_TRUE(b);
    // Ten pixels in from the top left corner is well inside the button of 220 by 40.
    click(b->x + 10, b->y + 10);
    // Only leaving Available is checked. The download gets no answer and may already have failed,
    // so the exact state depends on timing.
    EXPECT_NE(g_updater->state(), AutoUpdater::Available);
}

// "Later" to the install question (asked because a viewer is connected) keeps the verified
// package: the page says the update is ready and shows its install button, a click asks again,
// and "Install and Restart" then installs it. Without viewers the click installs at once.
TEST_F(UpdatesPageTest, LaterKeepsTheUpdateReadyWithItsInstallButton) {
    PackageFixture pkg;
    ASSERT_TRUE(downloaded(pkg)) << g_updater->errorMessage();
    // One session card is enough to count as a connected viewer, which makes the install ask
    // first.
    view->state().activeSessions.push_back(SessionCard{});
    answer = 1;  // "Later"
    view->onUpdaterStateChanged();
    ASSERT_EQ(alerts.size(), 1u);
    // The order of the buttons gives `answer` its meaning: 0 is "Install and Restart" and 1 is
    // "Later".
    EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Install and Restart", "Later"}));
    EXPECT_EQ(g_updater->state(), AutoUpdater::Downloaded);
    EXPECT_EQ(view->state().updateState, AutoUpdater::Downloaded);
    auto b = updateButton();
    ASSERT_TRUE(b) << "the page offers the install again";
    EXPECT_EQ(quits, 0);

    // The same question from the button, and from a check (which announces the waiting package).
    click(b->x + 10, b->y + 10);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].text, alerts[0].text);
    // From here on the updater reports to the view by itself. With a package already waiting, the
    // check announces it before returning, which is why the third alert is expected without any
    // wait.
    g_updater->setStateCallback([this] { view->onUpdaterStateChanged(); });
    g_updater->checkForUpdates();
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_EQ(g_updater->state(), AutoUpdater::Downloaded);

    answer = 0;  // "Install and Restart"
    b = updateButton();
    ASSERT_TRUE(b);
    click(b->x + 10, b->y + 10);
    // The callback is still registered while the state changes to Installing, so a count of
    // exactly 4 also shows that this change brings up no further alert.
    EXPECT_EQ(alerts.size(), 4u) << "asked once more, answered \"Install and Restart\"";
    EXPECT_EQ(g_updater->state(), AutoUpdater::Installing) << g_updater->errorMessage();
    // The quit handler runs even though the install is a dry run, and exactly once.
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(updateButton()) << "installing shows no button";

    // No viewer connected: the button installs without a question.
    g_updater.reset();
    PackageFixture again;
    ASSERT_TRUE(downloaded(again)) << g_updater->errorMessage();
    // The session card from the first half would otherwise make the click ask again.
    view->state().activeSessions.clear();
    view->state().updateState = AutoUpdater::Downloaded;
    b = updateButton();
    ASSERT_TRUE(b);
    click(b->x + 10, b->y + 10);
    // Still the four alerts from before, so this click raised none.
    EXPECT_EQ(alerts.size(), 4u);
    EXPECT_EQ(g_updater->state(), AutoUpdater::Installing);
}

// A check that found nothing says what it met, in the page's language.
TEST_F(UpdatesPageTest, AFailedCheckSaysWhatHappenedInBothLanguages) {
    struct Case {
        int status;  // 0: no answer at all
        std::string body;
        const char* english;
        const char* turkish;
    };
    const Case cases[] = {
        {0, "", "Cannot reach update server", "Güncelleme sunucusuna ulaşılamıyor"},
        {404, "no update service", "This server has no update service", "Bu sunucuda güncelleme hizmeti yok"},
        {502, "bad gateway", "The update server answered with an error (HTTP 502)",
         "Güncelleme sunucusu hata verdi (HTTP 502)"},
        {200, "<html>maintenance</html>", "The update server's answer was not understood",
         "Güncelleme sunucusunun yanıtı anlaşılamadı"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.english);
        const Case* current = &c;
        platform::installHttpClient(std::make_shared<platform::headless::RecordingHttpClient>(
            [current](const platform::HttpRequest&) -> std::optional<platform::HttpResponse> {
                // No response at all is a different case from a response with an error status, and
                // has its own message.
                if (current->status == 0) return std::nullopt;
                return platform::HttpResponse{current->status, current->body, 0};
            }));
        g_updater = std::make_unique<AutoUpdater>();
        g_updater->configure("127.0.0.1", "1", 219, "stable");
        g_updater->checkForUpdates();
        // Error is the wanted end here. A check that wrongly settled as UpToDate would fail at
        // once instead of waiting for the deadline.
        ASSERT_TRUE(settlesIn(AutoUpdater::Error)) << g_updater->state();
        view->state().updateState = AutoUpdater::Error;
        // The updater and its failure stay the same while only the language changes, so the page
        // has to pick the wording when it paints, not when the check fails.
        for (const auto& [lang, text] : {std::pair{Theme::LangEnglish, c.english}, std::pair{Theme::LangTurkish, c.turkish}}) {
            view->state().currentLang = lang;
            // The recorder is made before the render it has to observe. A new one for each
            // language keeps the other language's text from being found.
            DrawRecorder rec;
            render();
            EXPECT_TRUE(rec.find(text)) << text;
        }
        g_updater.reset();
    }
}

// Every download and install failure is said in the page's language, with the status, path or
// build it names.
TEST_F(UpdatesPageTest, EveryDownloadAndInstallFailureIsSaidInBothLanguages) {
    PackageFixture pkg;
    const std::string good = readText(pkg.signedPackage("good.zip"));
    // Signed with the same trusted key but carrying build 200, so it passes the signature check
    // and is refused only for its age.
    const std::string older = readText(pkg.signedPackage("older.zip", nullptr, 200));
    TempDir scratch;
    // A regular file used where a folder is expected. Nothing can be created beneath it, even by a
    // user whom permission bits would not stop.
    const std::string notAFolder = scratch / "file";
    writeText(notAFolder, "x");
    const std::string promptDir = scratch / "prompt";
    std::filesystem::create_directories(promptDir);
    // Exit status 126 is what pkexec returns when the user dismisses the authorization dialog.
    writeText(promptDir + "/pkexec", "#!/bin/sh\nexit 126\n");
    // The script has to be executable to be run as a program found through PATH.
    std::filesystem::permissions(promptDir + "/pkexec", std::filesystem::perms::owner_all);
    // Left empty, so a search through a PATH of only this folder finds no pkexec.
    const std::string noPromptDir = scratch / "no-prompt";
    std::filesystem::create_directories(noPromptDir);

    // The check offers a package whose download gets `status` with `bytes`; `extra` replaces keys
    // of the offer. True once the download ended in state 6.
    struct Download {
        // The defaults let each case name only what differs from a good download. Designated
        // initialisers must follow the order of these fields, so moving one can break the cases
        // below.
        std::string bytes{};
        int status = 200;
        // Spliced in just before the closing brace, so it must begin with a comma. With
        // `,"version":"../x"` the object holds two version keys, and the case relies on the later
        // one winning.
        std::string extra{};
        std::string hash{};  // empty: the bytes' own
        bool trustKey = true;
        std::string cacheDir{};  // empty: the fixture's
    };
    const auto downloadFails = [&](const Download& d) {
        const std::string answer = R"({"hasUpdate":true,"version":"1.0.9","buildNumber":230,"downloadUrl":"/updates/p.zip")"
                                   R"(,"fileHash":")" +
                                   (d.hash.empty() ? sha256(d.bytes) : d.hash) + "\"" + d.extra + "}";
        // Both values are captured by copy, because the client remains installed after this lambda
        // and its argument are gone.
        platform::installHttpClient(std::make_shared<platform::headless::RecordingHttpClient>(
            [answer, d](const platform::HttpRequest& r) -> std::optional<platform::HttpResponse> {
                if (r.url.find("/api/updates/check") != std::string::npos) return platform::HttpResponse{200, answer, 0};
                return platform::HttpResponse{d.status, d.bytes, 0};
            }));
        g_updater = std::make_unique<AutoUpdater>();
        g_updater->configure("127.0.0.1", "1", 219, "stable");
        g_updater->setCacheDir(d.cacheDir.empty() ? cache.path() : d.cacheDir);
        if (d.trustKey) g_updater->setTrustedPublicKey(pkg.key.publicPem);
        g_updater->checkForUpdates();
        // Even a faulty offer has to reach Available first. The version text and the download
        // address are therefore refused by the download, not by the check.
        if (!settlesIn(AutoUpdater::Available)) return false;
        g_updater->downloadUpdate();
        return settlesIn(AutoUpdater::Error);
    };
    // A verified package whose install starts with `change` made to its target: true once the
    // install was refused in state 6.
    const auto installFails = [&](const std::function<void(AutoUpdater::InstallTarget&)>& change) {
        PackageFixture fresh;
        // The download runs with the good target, so a failure after this point comes from the
        // changed target alone.
        if (!downloaded(fresh)) return false;
        AutoUpdater::InstallTarget t = dryRunTarget(installDir);
        change(t);
        g_updater->setInstallTarget(t);
        // Both are required: the call itself must report the refusal, and the updater must be in
        // Error straight afterwards, without waiting.
        return !g_updater->installUpdate() && g_updater->state() == AutoUpdater::Error;
    };
    const auto unwritable = [](AutoUpdater::InstallTarget& t) { t.writable = [](const std::string&) { return false; }; };
    // Never created, so the path lies in an existing folder but leads nowhere.
    const std::string missing = installDir / "gone";
    // The file name is built from the offered version, here 1.0.9, and the message must give the
    // full path. It also shows why a version like "../x" matters: it would become part of a path.
    const std::string cacheFile = notAFolder + "/cache/QuorvinViewer-1.0.9.zip";

    // `fail` is run later, inside the loop, while the expected texts are put together when the
    // array is built. The paths they name must therefore be fixed before it.
    struct Case {
        const char* name;
        std::function<bool()> fail;
        std::string english, turkish;
    };
    const Case cases[] = {
        {"a version text that climbs out", [&] { return downloadFails({.bytes = good, .extra = R"(,"version":"../x")"}); },
         "Invalid version text from the update server", "Güncelleme sunucusundan geçersiz sürüm metni"},
        {"a download address that is no path", [&] { return downloadFails({.bytes = good, .extra = R"(,"downloadUrl":"p.zip")"}); },
         "Invalid download URL", "Geçersiz indirme adresi"},
        {"a 404 for the package", [&] { return downloadFails({.bytes = "no such package", .status = 404}); }, "Download failed (HTTP 404)",
         "İndirme başarısız (HTTP 404)"},
        {"a cache that takes no files",
         [&] { return downloadFails({.bytes = good, .cacheDir = notAFolder + "/cache"}); }, "Cannot write file: " + cacheFile,
         "Dosya yazılamıyor: " + cacheFile},
        {"a package of another hash", [&] { return downloadFails({.bytes = good, .hash = std::string(64, 'a')}); },
         "SHA-256 verification failed", "SHA-256 doğrulaması başarısız"},
        {"no trusted key", [&] { return downloadFails({.bytes = good, .trustKey = false}); },
         "Update signature check failed; nothing was installed",
         "Güncellemenin imza denetimi başarısız; hiçbir şey yüklenmedi"},
        {"a signed older build", [&] { return downloadFails({.bytes = older}); },
         "Update refused: the package carries build 200, not newer than this one",
         "Güncelleme reddedildi: paket 200 numaralı yapıyı taşıyor, bu sürümden yeni değil"},
        {"no install folder", [&] { return installFails([](AutoUpdater::InstallTarget& t) { t.installDir.clear(); }); },
         "Cannot install: the program's install folder is not known",
         "Yüklenemiyor: programın kurulum klasörü bilinmiyor"},
        {"an install folder that is gone",
         [&] { return installFails([&](AutoUpdater::InstallTarget& t) { t.installDir = missing; }); },
         "Cannot install: the program's folder " + missing + " does not exist",
         "Yüklenemiyor: programın klasörü " + missing + " yok"},
        {"a folder the user cannot write, no prompt",
         [&] {
             // PATH is replaced as a whole, so a pkexec installed on the machine cannot be found.
             // The variable must stay in scope until the install has been tried.
             ScopedEnv path("PATH", noPromptDir.c_str());
             return installFails(unwritable);
         },
         "Cannot install: the program's folder " + installDir.path() +
             " is not writable by this user and this desktop has no administrator prompt (pkexec); install the update "
             "as its owner",
         "Yüklenemiyor: programın klasörü " + installDir.path() +
             " bu kullanıcıca yazılamıyor ve bu masaüstünde yönetici onayı (pkexec) yok; güncellemeyi klasörün sahibi "
             "olarak yükleyin"},
        {"the prompt refused",
         [&] {
             // Here the search finds the script above, which refuses with 126, so the outcome is a
             // cancelled authorization and not a missing prompt.
             ScopedEnv path("PATH", promptDir.c_str());
             return installFails(unwritable);
         },
         "Admin authorization cancelled", "Yönetici onayı iptal edildi"},
        {"an update without the program",
         [&] { return installFails([](AutoUpdater::InstallTarget& t) { t.relaunchPath = "bin/other"; }); },
         "Cannot install: the update does not hold bin/other", "Yüklenemiyor: güncellemede bin/other yok"},
        {"a script folder that takes no files",
         [&] { return installFails([&](AutoUpdater::InstallTarget& t) { t.scriptDir = notAFolder; }); },
         "Failed to write install script", "Yükleme betiği yazılamadı"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without an updater, so the checks below cannot read the failure of the
        // case before.
        g_updater.reset();
        // A case may fail before it has made an updater, so the message tests the pointer and
        // prints -1 in that event.
        ASSERT_TRUE(c.fail()) << (g_updater ? g_updater->state() : -1);
        // An error text alone is not enough: the updater must also name the kind of failure.
        EXPECT_NE(g_updater->failure(), AutoUpdater::Failure::None) << g_updater->errorMessage();
        view->state().updateState = AutoUpdater::Error;
        for (const auto& [lang, text] : {std::pair{Theme::LangEnglish, c.english}, std::pair{Theme::LangTurkish, c.turkish}}) {
            view->state().currentLang = lang;
            DrawRecorder rec;
            render();
            // On a mismatch the updater's own message is printed too, which tells a wrong failure
            // apart from a wrong translation.
            EXPECT_TRUE(rec.find(text)) << text << "\n(the updater says: " << g_updater->errorMessage() << ")";
        }
    }
}

}  // namespace
}  // namespace quorvin::test
