// The updater against a scripted HTTP client: the check's channel rule and answer reading, the
// state rule, the delayed check on the manual clock, the download with its progress, and the
// trust check of packages (each refused package leaves nothing behind).
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/sha256.h"
#include "platform/http.h"
#include "support/temp_dir.h"
#include "updates/auto_updater.h"
#include "updates/check_answer.h"
#include "updates/package_fixture.h"

namespace quorvin::test {
namespace {

using platform::HttpRequest;
using platform::HttpResponse;

// Polls `cond` every 2 ms on the calling thread and gives up after 60 seconds of real time. The
// condition is tested before the deadline, so one that already holds returns at once. A condition
// that reads data written by a callback has to take the lock itself.
bool waitUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string pathOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// Answers by request path; a missing path gets no answer at all (as an unreachable server).
class ScriptedServer {
public:
    // The handler captures `this`, so the server has to outlive the requests made through it.
    // Lookups and changes share `mutex_`, because a request may run on another thread than the
    // test that scripts the answers.
    ScriptedServer() {
        client_ = std::make_shared<platform::headless::RecordingHttpClient>([this](const HttpRequest& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = answers_.find(pathOf(r.url));
            if (it == answers_.end()) return std::optional<HttpResponse>();
            return it->second;
        });
        platform::installHttpClient(client_);
    }
    // Takes the process-wide client out again, so the next test or loop pass starts without this
    // server's answers.
    ~ScriptedServer() { platform::installHttpClient(nullptr); }

    // A second call for the same path replaces the first answer. Tests use this to override what
    // the Download constructor has scripted.
    void answer(const std::string& path, int status, std::string body) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[path] = HttpResponse{status, std::move(body), 0};
    }
    // The whole query is part of the key, so the parameters must stand in the order the updater
    // writes them, and build=219 must match the build given to configure() in Watched. Any
    // difference would look like a server that does not answer.
    void check(const std::string& channel, int status, std::string body) {
        answer("/api/updates/check?platform=linux&build=219&channel=" + channel, status, std::move(body));
    }
    void forget(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.erase(path);
    }
    std::vector<HttpRequest> requests() const { return client_->requests(); }

private:
    std::mutex mutex_;
    std::map<std::string, std::optional<HttpResponse>> answers_;
    std::shared_ptr<platform::headless::RecordingHttpClient> client_;
};

// Builds the JSON by joining text, without escaping. `extra` therefore has to begin with a comma
// and hold complete fields, and it must not bring the closing brace, which is added here.
std::string offer(int build, const std::string& version, const std::string& extra = "") {
    return R"({"hasUpdate":true,"version":")" + version + R"(","buildNumber":)" + std::to_string(build) + extra + "}";
}

// An updater whose callbacks are counted and whose states are recorded in order.
struct Watched {
    // Each callback appends one state and one percent under the same lock, so equal indexes in the
    // two lists belong to the same callback. The callback is set after configure() and
    // setBetaChannel(), so neither call can add an entry.
    Watched(bool beta = false) {
        updater.configure("updates.test", "8443", 219, "stable");
        updater.setBetaChannel(beta);
        updater.setStateCallback([this] {
            std::lock_guard<std::mutex> lock(mutex);
            states.push_back(updater.state());
            percents.push_back(updater.downloadPercent());
        });
    }
    // Looks at the last recorded state, not at updater.state(), so on return the callback for that
    // state has already been noted and the lists can be examined. A state that was passed through
    // earlier does not count.
    bool settlesIn(int32_t state) {
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !states.empty() && states.back() == state;
        });
    }
    size_t callbacks() {
        std::lock_guard<std::mutex> lock(mutex);
        return states.size();
    }
    std::mutex mutex;
    std::vector<int32_t> states;
    std::vector<int32_t> percents;
    // Declared last and so destroyed first: the callback uses the mutex and both lists, which must
    // still exist while the updater goes away.
    AutoUpdater updater;
};

// One row of the channel test: what each channel answers, and the state, version and error text
// the updater must end with.
struct CheckCase {
    const char* name;
    bool beta;
    // A status of 0 here or in `betaStatus` means that nothing is scripted for the channel, so its
    // request gets no answer.
    int stableStatus;
    std::string stable;
    int betaStatus;
    std::string betaBody;
    // Plain state numbers: 2 keeps an offer, 6 comes with an error text or a failed check, 7 means
    // nothing newer was found.
    int32_t state;
    std::string version;  // of the offer kept, in state 2
    std::string error;
};

TEST(AutoUpdaterCheck, ChannelAndAnswerRules) {
    const std::string notes =
        R"(,"releaseNotes":[{"language":"en","title":"English one"},{"language":"tr","title":"Türkçe"},)"
        R"({"language":"en","title":"English two"}]})";
    // The running build is 219, so offers of 210 and 219 both end in state 7, even when the older
    // one is marked mandatory. Between two newer offers the beta must be strictly higher to win:
    // 231 beats 230, while 230 against 230 keeps stable.
    const std::vector<CheckCase> cases = {
        {"beta wins with the higher build", true, 200, offer(230, "s"), 200, offer(231, "b"), 2, "b", ""},
        {"a tie keeps stable", true, 200, offer(230, "s"), 200, offer(230, "b"), 2, "s", ""},
        {"beta off asks only stable", false, 200, offer(230, "s"), 200, offer(231, "b"), 2, "s", ""},
        // What the user reads says what happened: a page that is not the update service's
        // answer is no "up to date", and a server that answered was reached.
        {"an HTML page is not understood", false, 200, "<html>maintenance</html>", 0, "", 6, "",
         "The update server's answer was not understood"},
        {"an empty answer is not understood", false, 200, "", 0, "", 6, "", "The update server's answer was not understood"},
        {"a server without the service", true, 404, "no update service", 404, "no update service", 6, "",
         "This server has no update service"},
        {"503 everywhere", true, 503, "busy", 503, "busy", 6, "", "The update server answered with an error (HTTP 503)"},
        {"the first channel's failure is told", true, 0, "", 404, "", 6, "", "Cannot reach update server"},
        {"a beta channel the server lacks does not hide stable's answer", true, 200, R"({"hasUpdate":false})", 404, "",
         7, "", ""},
        {"no answer at all", false, 0, "", 0, "", 6, "", "Cannot reach update server"},
        {"an older build is no update", true, 200, offer(210, "old", R"(,"mandatory":true)"), 200, offer(219, "same"),
         7, "", ""},
        {"an older beta does not shadow a newer stable", true, 200, offer(225, "s"), 200, offer(100, "b"), 2, "s", ""},
        {"wrong key type is not understood", false, 200, R"({"hasUpdate":"yes"})", 0, "", 6, "",
         "The update server's answer was not understood"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server and updater for each row keep answers and recorded requests apart. The
        // server comes first so that the updater, destroyed before it, never outlives the
        // handler's owner.
        ScriptedServer server;
        if (c.stableStatus) server.check("stable", c.stableStatus, c.stable);
        if (c.betaStatus) server.check("beta", c.betaStatus, c.betaBody);
        Watched w(c.beta);
        w.updater.checkForUpdates();
        ASSERT_TRUE(w.settlesIn(c.state));
        EXPECT_EQ(w.updater.state(), c.state);
        if (c.state == 2) {
            EXPECT_EQ(w.updater.updateInfo().version, c.version);
        }
        EXPECT_EQ(w.updater.errorMessage(), c.error);
        // A failure kind must be set exactly when the check ends in state 6, so a row with an
        // offer or no update also proves that none was left behind.
        EXPECT_EQ(w.updater.checkFailure() != AutoUpdater::CheckFailure::None, c.state == 6);
        // With beta on, both channels are asked even if one of them fails. With beta off there is
        // a single request, although one row scripts a higher beta build that would have won.
        EXPECT_EQ(server.requests().size(), c.beta ? 2u : 1u);
        for (const auto& r : server.requests()) {
            // rfind with position 0 can match only at the very start, so this is a prefix test;
            // the channel name behind it is left open.
            EXPECT_EQ(r.url.rfind("http://updates.test:8443/api/updates/check?platform=linux&build=219&channel=", 0), 0u)
                << r.url;
        }
    }
    // The first Turkish note wins, otherwise the last English one.
    const auto a = updates::parseCheckAnswer(offer(230, "v", notes.substr(0, notes.size() - 1)));
    EXPECT_EQ(a.info.releaseTitle, "Türkçe");
    const auto b = updates::parseCheckAnswer(
        offer(230, "v", R"(,"releaseNotes":[{"language":"en","title":"one"},{"language":"de","title":"x"},)"
                        R"({"language":"en","title":"two"}])"));
    // The German note is passed over, and of the two English ones the later title is taken.
    EXPECT_EQ(b.info.releaseTitle, "two");
}

// Bad numbers and bad structure are treated differently. A number field that is out of range,
// negative or of the wrong type reads as 0 and the answer stays usable, while a top-level array or
// a non-text downloadUrl throws.
TEST(AutoUpdaterCheck, AnswerNumbersAreChecked) {
    // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit integer can hold.
    const auto a = updates::parseCheckAnswer(R"({"hasUpdate":true,"buildNumber":4294967296,"fileSize":-5,"minBuild":"x"})");
    EXPECT_EQ(a.info.buildNumber, 0);
    EXPECT_EQ(a.info.fileSize, 0);
    EXPECT_EQ(a.info.minBuild, 0);
    // A number written with a fraction part is accepted when its value is whole.
    EXPECT_EQ(updates::parseCheckAnswer(R"({"fileSize":1234.0})").info.fileSize, 1234);
    EXPECT_THROW(updates::parseCheckAnswer("[1,2]"), std::runtime_error);
    EXPECT_THROW(updates::parseCheckAnswer(R"({"downloadUrl":7})"), std::runtime_error);
}

// Only the port text "443" selects https; other ports get http, and the port is written into the
// URL even where it is the scheme's default.
TEST(AutoUpdaterCheck, SchemeFollowsThePortText) {
    EXPECT_EQ(AutoUpdater::urlFor("h", "443", "/p"), "https://h:443/p");
    EXPECT_EQ(AutoUpdater::urlFor("h", "8443", "/p"), "http://h:8443/p");
    EXPECT_EQ(AutoUpdater::urlFor("h", "80", "/p"), "http://h:80/p");
}

TEST(AutoUpdaterCheck, NoRestartWhileCheckingOrOffered) {
    ScriptedServer server;
    server.check("stable", 200, offer(230, "1.0.9"));
    Watched w;
    w.updater.checkForUpdates();
    ASSERT_TRUE(w.settlesIn(AutoUpdater::Available));
    // The count is taken once the offer has settled, so any later callback would come from the
    // repeated checks or from the refused install.
    const size_t calls = w.callbacks();
    for (int i = 0; i < 3; ++i) w.updater.checkForUpdates();
    EXPECT_EQ(w.callbacks(), calls);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(w.updater.state(), AutoUpdater::Available);
    // Nothing to install yet, and no download outside state 2 either.
    EXPECT_FALSE(w.updater.installUpdate());
    EXPECT_EQ(w.callbacks(), calls);
}

TEST(AutoUpdaterCheck, DelayedCheckOnTheManualClock) {
    ScriptedServer server;
    server.check("stable", 200, R"({"hasUpdate":false})");
    // The updater's delay runs on this clock, which the test moves by hand. waitUntil() reads the
    // real steady clock, so its time limit is not affected.
    platform::ScopedManualClock clock;
    {
        Watched w;
        // A delay of 0 schedules no check, yet auto check still reports itself as enabled; a full
        // minute then passes without a request.
        w.updater.startAutoCheck(0);
        EXPECT_TRUE(w.updater.autoCheckEnabled());
        clock->advanceMs(60'000);
        EXPECT_EQ(server.requests().size(), 0u);
    }
    {
        Watched w;
        w.updater.startAutoCheck(5000);
        clock->advanceMs(4000);
        w.updater.stopAutoCheck();
        // 4000 plus 2000 ms goes past the 5000 ms delay, so a check that had survived
        // stopAutoCheck() would show up here.
        clock->advanceMs(2000);
        EXPECT_EQ(server.requests().size(), 0u);
        EXPECT_EQ(w.updater.state(), AutoUpdater::Idle);
    }
    Watched w;
    w.updater.startAutoCheck(5000);
    clock->advanceMs(4999);
    EXPECT_EQ(server.requests().size(), 0u);
    // The delay is met exactly: nothing at 4999 ms, and the check starts at 5000 ms. The result is
    // waited for, since the request need not be finished when advanceMs() returns.
    clock->advanceMs(1);
    ASSERT_TRUE(w.settlesIn(AutoUpdater::UpToDate));
    EXPECT_EQ(server.requests().size(), 1u);
}

// Holds a request open inside the client, destroys the updater meanwhile, and then lets the
// request finish. `release` is set only after reset() has returned, so a destructor that waited
// for the request would hang this test.
TEST(AutoUpdaterCheck, DestroyedWhileTheCheckRuns) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    auto client = std::make_shared<platform::headless::RecordingHttpClient>([&](const HttpRequest&) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        // The wait gives up `m` while it sleeps, which lets the test thread read `entered` and
        // later set `release`.
        cv.wait(lock, [&] { return release; });
        return std::optional<HttpResponse>(HttpResponse{200, offer(230, "x"), 0});
    });
    platform::installHttpClient(client);
    std::atomic<int> after{0};
    {
        auto updater = std::make_unique<AutoUpdater>();
        updater->configure("h", "1", 219, "stable");
        updater->checkForUpdates();
        std::unique_lock<std::mutex> lock(m);
        // The updater must not be destroyed before the request has really begun, or the test would
        // miss the case it is about.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
        lock.unlock();
        // Set only now, when the worker already sits in the request, so the callback for the start
        // of the check is not counted in `after`.
        updater->setStateCallback([&] { ++after; });
        updater.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // The worker finishes on the kept state: the request returns and no callback fires.
    ASSERT_TRUE(waitUntil([&] { return client.use_count() == 2 || client->requests().size() == 1; }));
    platform::installHttpClient(nullptr);
    // With the client uninstalled, a count of 1 means that only the test's own pointer is left.
    // This has to be reached before the test returns, because the handler refers to `m`, `cv` and
    // `release` on this stack frame.
    ASSERT_TRUE(waitUntil([&] { return client.use_count() == 1; }));
    EXPECT_EQ(after.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Download and verification

std::string fileBytes(const std::string& path) { return readText(path); }

// A complete download setting: an offer of build 230, the package behind its URL, an empty cache
// folder and a watched updater. A test may replace the scripted answers or set the trusted key
// between construction and run().
struct Download {
    explicit Download(const std::string& packagePath, std::string hash = "", bool withSize = true,
                      std::string version = "1.0.9") {
        bytes = fileBytes(packagePath);
        // No hash given means the true one of the file as it is now, including changes made to it
        // after signing.
        if (hash.empty()) hash = sha256(bytes);
        std::string extra = R"(,"fileHash":")" + hash + R"(","downloadUrl":"/updates/pkg.zip")";
        if (withSize) extra += R"(,"fileSize":)" + std::to_string(bytes.size());
        server.check("stable", 200, offer(230, version, extra));
        server.answer("/updates/pkg.zip", 200, bytes);
        w.updater.setCacheDir(cache.path());
        // `trusted` has not been filled by the test at this point, so tests that depend on the
        // signature call setTrustedPublicKey() again before run().
        w.updater.setTrustedPublicKey(trusted);
    }
    // Checks, then downloads; true when the download ends in `state`.
    bool run(int32_t state) {
        w.updater.checkForUpdates();
        // The download needs an offer, so the check must settle first. A check that fails makes
        // run() return false even when Error is the awaited state, so it cannot pass for a refused
        // package.
        if (!w.settlesIn(AutoUpdater::Available)) return false;
        w.updater.downloadUpdate();
        return w.settlesIn(state);
    }
    // Nothing of a refused package stays in the cache: no zip, no partial file, no stage.
    std::vector<std::string> cacheEntries() const {
        std::vector<std::string> out;
        // Lists the top level only, by name and in no fixed order, so callers compare it with
        // nothing or with a single entry.
        for (const auto& e : std::filesystem::directory_iterator(cache.path())) out.push_back(e.path().filename());
        return out;
    }
    std::string trusted;
    std::string bytes;
    // Members are destroyed in reverse order: the updater in `w` goes first, then the server whose
    // client it uses, then the cache folder it writes to.
    TempDir cache;
    ScriptedServer server;
    Watched w;
};

TEST(AutoUpdaterDownload, VerifiedPackageIsExtractedOnceIntoAPrivateFolder) {
    PackageFixture pkg;
    Download d(pkg.signedPackage("good.zip"));
    d.trusted = pkg.key.publicPem;
    d.w.updater.setTrustedPublicKey(d.trusted);
    ASSERT_TRUE(d.run(AutoUpdater::Downloaded)) << d.w.updater.errorMessage();
    const std::string stage = d.w.updater.downloadedPath();
    ASSERT_FALSE(stage.empty());
    // The stage can be entered by its owner alone, while the program inside keeps the executable
    // mode 0755.
    EXPECT_EQ(fileMode(stage), 0700u);
    EXPECT_EQ(readText(stage + "/tree/share/quorvin-viewer/notes.txt"), "new build's resource\n");
    EXPECT_EQ(fileMode(stage + "/tree/bin/quorvin-viewer"), 0755u);
    // After success the stage folder is the only entry: the zip and any partial file are gone.
    EXPECT_EQ(d.cacheEntries(), std::vector<std::string>{std::filesystem::path(stage).filename()});
    // Progress: 0 when the download starts, rising, 100 at the end.
    std::lock_guard<std::mutex> lock(d.w.mutex);
    ASSERT_GE(d.w.percents.size(), 3u);
    // Indexes 0 and 1 belong to the checking and available callbacks, so the download's own values
    // begin at 2. The order test below starts there as well and allows repeated values.
    EXPECT_EQ(d.w.percents[2], 0);
    EXPECT_EQ(d.w.percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(d.w.percents.begin() + 2, d.w.percents.end()));
}

// A verified package the user put off ("Later" while viewers are connected) waits in state 4:
// a check offers it again, through the callback, rather than leaving the updater stuck or
// fetching it anew, and it can still be installed.
TEST(AutoUpdaterDownload, AWaitingPackageIsOfferedAgainByTheNextCheck) {
    PackageFixture pkg;
    Download d(pkg.signedPackage("good.zip"));
    d.w.updater.setTrustedPublicKey(pkg.key.publicPem);
    ASSERT_TRUE(d.run(AutoUpdater::Downloaded)) << d.w.updater.errorMessage();
    const std::string stage = d.w.updater.downloadedPath();
    const size_t requests = d.server.requests().size();
    const size_t calls = d.w.callbacks();
    for (int i = 1; i <= 2; ++i) {
        d.w.updater.checkForUpdates();
        // The count is compared without waiting, so the callback has to arrive before
        // checkForUpdates() returns: one more for the first check, two more after the second.
        EXPECT_EQ(d.w.callbacks(), calls + static_cast<size_t>(i));
        EXPECT_EQ(d.w.updater.state(), AutoUpdater::Downloaded);
    }
    {
        std::lock_guard<std::mutex> lock(d.w.mutex);
        EXPECT_EQ(d.w.states.back(), AutoUpdater::Downloaded);
    }
    EXPECT_EQ(d.server.requests().size(), requests) << "nothing is asked or fetched again";
    EXPECT_EQ(d.w.updater.downloadedPath(), stage);
    EXPECT_TRUE(std::filesystem::is_directory(stage + "/tree"));
    TempDir installDir, log;
    AutoUpdater::InstallTarget t;
    t.installDir = installDir.path();
    t.relaunchPath = "bin/quorvin-viewer";
    t.logPath = log / "install.log";
    // In a dry run the script lists its arguments in the log and replaces nothing, so 4242 needs
    // no process behind it.
    t.dryRun = true;
    t.waitForPid = 4242;
    // Answers the write check in place of the file system, so the result does not depend on the
    // user running the test.
    t.writable = [](const std::string&) { return true; };
    d.w.updater.setInstallTarget(t);
    EXPECT_TRUE(d.w.updater.installUpdate());
    EXPECT_EQ(d.w.updater.state(), AutoUpdater::Installing);
}

TEST(AutoUpdaterDownload, WithoutASizeThePercentGoesFromZeroToHundred) {
    PackageFixture pkg;
    Download d(pkg.signedPackage("good.zip"), "", false);
    d.w.updater.setTrustedPublicKey(pkg.key.publicPem);
    ASSERT_TRUE(d.run(AutoUpdater::Downloaded)) << d.w.updater.errorMessage();
    std::lock_guard<std::mutex> lock(d.w.mutex);
    // Checking, available, downloading at 0, then downloaded at 100: nothing in between.
    EXPECT_EQ(d.w.states, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(d.w.percents[2], 0);
    EXPECT_EQ(d.w.percents[3], 100);
}

struct RefusedCase {
    const char* name;
    std::function<std::string(PackageFixture&)> make;  // the package file
    std::string hashOverride;                           // "UPPER": the right hash in upper case
    std::string version = "1.0.9";
    // Only the beginning of the message is compared, so it may go on with details.
    std::string errorStart;
};

TEST(AutoUpdaterDownload, RefusedPackagesLeaveNothingBehind) {
    // Most rows alter the zip after it was signed, so the signed manifest no longer fits the
    // contents. The older build is signed correctly: the offer claims 230, and only the package's
    // own number, 200, shows that it is not newer than 219.
    const std::vector<RefusedCase> cases = {
        {"signed with another key", [](PackageFixture& p) { return p.signedPackage("a.zip", &p.other); }, "", "1.0.9",
         "Update signature check failed: the package is not signed by the program's update key"},
        {"unsigned",
         [](PackageFixture& p) {
             const auto path = p.signedPackage("b.zip");
             // The manifest itself stays, so the refusal is for the absent signature and not for
             // an absent manifest.
             removeEntry(path, "manifest.sig");
             return path;
         },
         "", "1.0.9", "Update signature check failed: the package is not signed"},
        {"zip-slip entry",
         [](PackageFixture& p) {
             const auto path = p.signedPackage("c.zip");
             // Read from the folder that holds `tree`, this path goes down one level and up two,
             // which lands one level above that folder.
             addRawEntry(path, "tree/../../escaped.txt", "gotcha");
             return path;
         },
         "", "1.0.9", "Update signature check failed: package entry with an unsafe path"},
        {"absolute entry",
         [](PackageFixture& p) {
             const auto path = p.signedPackage("c2.zip");
             addRawEntry(path, "/tmp/quorvin-absolute-entry", "gotcha");
             return path;
         },
         "", "1.0.9", "Update signature check failed: package entry with an unsafe path"},
        {"symbolic link entry",
         [](PackageFixture& p) {
             const auto path = p.signedPackage("c3.zip");
             // The octal mode 0120777 marks a symbolic link in Unix file modes, and the entry's
             // content is the link's target.
             addRawEntry(path, "tree/bin/link", "/etc/passwd", 0120777);
             return path;
         },
         "", "1.0.9", "Update signature check failed: package entry that is not a file or folder"},
        {"a file that does not match the manifest",
         [](PackageFixture& p) {
             const auto path = p.signedPackage("d.zip");
             // The name is one the manifest already lists, so the path is acceptable and only the
             // content gives the change away.
             addRawEntry(path, "tree/share/quorvin-viewer/notes.txt", "swapped after signing\n");
             return path;
         },
         "", "1.0.9", "Update signature check failed: share/quorvin-viewer/notes.txt does not match the manifest"},
        {"a file the manifest does not name",
         [](PackageFixture& p) {
             const auto path = p.signedPackage("e.zip");
             // A regular file with an ordinary path, and the listed files are untouched, so the
             // refusal can come only from comparing the set of files.
             addRawEntry(path, "tree/bin/extra", "#!/bin/sh\n", 0100755);
             return path;
         },
         "", "1.0.9", "Update signature check failed: the package's files differ from its manifest"},
        {"a signed older build", [](PackageFixture& p) { return p.signedPackage("f.zip", nullptr, 200); }, "", "1.0.9",
         "Update refused: the package carries build 200, not newer than this build 219"},
        {"upper-case hash", [](PackageFixture& p) { return p.signedPackage("g.zip"); }, "UPPER", "1.0.9",
         "SHA-256 verification failed"},
        {"a version text that climbs out", [](PackageFixture& p) { return p.signedPackage("h.zip"); }, "",
         "../../escape", "Invalid version text from the update server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackageFixture pkg;
        const std::string path = c.make(pkg);
        std::string hash;
        // The digits are right and only their case differs, so this row shows that the hash is
        // compared exactly as text.
        if (c.hashOverride == "UPPER") {
            hash = sha256(readText(path));
            std::transform(hash.begin(), hash.end(), hash.begin(), ::toupper);
        }
        // The hash is taken after make() has changed the file. The download therefore passes the
        // SHA-256 step in the tampered rows, and the refusal comes from the later check that the
        // row is about.
        Download d(path, hash, true, c.version);
        d.w.updater.setTrustedPublicKey(pkg.key.publicPem);
        ASSERT_TRUE(d.run(AutoUpdater::Error));
        EXPECT_EQ(d.w.updater.errorMessage().rfind(c.errorStart, 0), 0u) << d.w.updater.errorMessage();
        EXPECT_TRUE(d.cacheEntries().empty());
        EXPECT_TRUE(d.w.updater.downloadedPath().empty());
        // This path lies outside the test's temporary folders, so a file left there by anything
        // else would fail every row.
        EXPECT_FALSE(fileExists("/tmp/quorvin-absolute-entry"));
        EXPECT_FALSE(fileExists(d.cache.path() + "/../escaped.txt"));
    }
}

// An answer with an error status is reported with that status. No answer at all and a 200 with an
// empty body are both reported as HTTP 0.
TEST(AutoUpdaterDownload, FailedTransfersNameTheStatus) {
    PackageFixture pkg;
    struct Case {
        const char* name;
        std::optional<HttpResponse> answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"404 with a body", HttpResponse{404, "no such package", 0}, "Download failed (HTTP 404)"},
        {"no answer (time-out)", std::nullopt, "Download failed (HTTP 0)"},
        {"200 without a body", HttpResponse{200, "", 0}, "Download failed (HTTP 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor scripts a good package each time; the lines below then replace or remove
        // that answer, so the offer stays valid and only the transfer fails.
        Download d(pkg.signedPackage("good.zip"));
        if (c.answer) {
            d.server.answer("/updates/pkg.zip", c.answer->status, c.answer->body);
        } else {
            d.server.forget("/updates/pkg.zip");
        }
        ASSERT_TRUE(d.run(AutoUpdater::Error));
        EXPECT_EQ(d.w.updater.errorMessage(), c.error);
        EXPECT_TRUE(d.cacheEntries().empty());
    }
}

// The error must be that of a broken transfer, not of a failed hash. "aa" could never match the
// body either, so the message is what shows that the download was ended by its size.
TEST(AutoUpdaterDownload, TheSizeCapEndsAnOverlongBody) {
    PackageFixture pkg;
    Download d(pkg.signedPackage("good.zip"));
    // Announced as 100 bytes; the body is far beyond that and the slack.
    d.server.check("stable", 200,
                   offer(230, "1.0.9", R"(,"fileHash":"aa","downloadUrl":"/updates/pkg.zip","fileSize":100)"));
    // 3 << 20 is 3145728 bytes, against the 100 that were announced.
    d.server.answer("/updates/pkg.zip", 200, std::string(3 << 20, 'x'));
    ASSERT_TRUE(d.run(AutoUpdater::Error));
    EXPECT_EQ(d.w.updater.errorMessage(), "Download failed (HTTP 0)");
    EXPECT_TRUE(d.cacheEntries().empty());
}

}  // namespace
}  // namespace quorvin::test
