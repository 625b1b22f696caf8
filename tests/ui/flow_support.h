// Helpers of the main-window flow tests: a host side that records what the view asks of it and
// lets the test raise its reports, viewer windows that record their requests, and a view wired
// to both on a manual clock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/dispatch.h"
#include "platform/http.h"
#include "ui/main_view_host.h"
#include "ui_support.h"

namespace quorvin::test {

// Stands in for everything around the main view, so that a test can play both the remote side and
// the user. Calls from the view end up in plain fields of the fake host and the fake viewer
// windows, while the test sends reports the other way through the stored callbacks and events. The
// fixture connects them: makeView must run before any helper that uses the view or the host, and
// reports take effect once the main queue is pumped. Time moves only when the test advances the
// clock.
class FakeHost final : public MainViewHost {
public:
    struct Init {
        std::string url, deviceId, proxyHost;
        uint16_t proxyPort = 0;
    };
    HostUiCallbacks cb;
    std::string name, avatar;
    // Keeps each value passed, in order, so a test can see repeated calls as well as the latest
    // setting.
    std::vector<bool> allowResolution;
    // Empty until init is called, which lets a test tell "not started" from "started with empty
    // values". A second call replaces the first.
    std::optional<Init> initCall;
    std::map<std::string, HostSessionInfo> sessions;
    std::string room;
    bool online = true;  // what signalingOnline() answers
    std::vector<std::pair<std::string, GrantedPermissions>> approved;
    std::vector<std::string> rejected;
    std::vector<std::vector<std::string>> presenceQueries;
    std::vector<std::string> passwords;
    std::vector<std::string> languages;
    std::vector<std::string> operations;  // "disconnect:sid", "input:sid", ...
    int clears = 0, stops = 0;

    void clearUiCallbacks() override {
        ++clears;
        // Drops the callbacks as well as counting the call, so a test cannot go on reaching the
        // view through a link that the view has cut.
        cb = {};
    }
    void stop() override { ++stops; }
    void setUiCallbacks(HostUiCallbacks c) override { cb = std::move(c); }
    void setHostIdentity(const std::string& n, const std::string& a) override {
        name = n;
        avatar = a;
    }
    void setAllowRemoteResolutionChange(bool allow) override { allowResolution.push_back(allow); }
    void init(const std::string& url, const std::string& deviceId, const std::string& proxyHost, uint16_t port) override {
        initCall = Init{url, deviceId, proxyHost, port};
    }
    std::optional<HostSessionInfo> sessionInfo(const std::string& sid) const override {
        auto it = sessions.find(sid);
        // An unknown id gives no value. A known one is returned as a copy, so later edits to the
        // map show only at the next query.
        if (it == sessions.end()) return std::nullopt;
        return it->second;
    }
    std::string roomCode() const override { return room; }
    bool signalingOnline() const override { return online; }
    void approveConnection(const std::string& rid, const GrantedPermissions& p) override { approved.emplace_back(rid, p); }
    void rejectConnection(const std::string& rid) override { rejected.push_back(rid); }
    void queryPresence(const std::vector<std::string>& codes) override { presenceQueries.push_back(codes); }
    void updatePassword(const std::string& hash) override { passwords.push_back(hash); }
    void updateLanguage(const std::string& language) override { languages.push_back(language); }
    // Shares the list with the per-session operations, so their relative order can be checked, but
    // has no colon or id because it concerns no session.
    void recordingSettingsChanged() override { operations.push_back("recording-settings"); }
    void disconnectSession(const std::string& sid) override { operations.push_back("disconnect:" + sid); }
    void transferInputControl(const std::string& sid) override { operations.push_back("input:" + sid); }
    void toggleVideoPause(const std::string& sid) override { operations.push_back("video:" + sid); }
    void toggleAudioMute(const std::string& sid) override { operations.push_back("audio:" + sid); }
    void toggleFileTransfer(const std::string& sid) override { operations.push_back("ft:" + sid); }
};

// A viewer window that records what the view asks of it.
class FakeViewerWindow final : public ViewerWindowLink {
public:
    ViewerWindowRequest request;
    // The way back into the view: a test raises the window's events through this object, which
    // stays alive as long as the fake window holds it.
    std::shared_ptr<ViewerWindowEvents> events;
    int closes = 0;
    std::vector<std::string> passwordAttempts;

    // Only counts. No closing event is sent back, so a test that needs one has to raise it through
    // events.
    void close() override { ++closes; }
    bool sendPasswordAttempt(const std::string& hash) override {
        passwordAttempts.push_back(hash);
        return true;
    }
};

// A view in a fresh data folder with a fake host side, fake viewer windows, a fake window and
// the manual clock; the main queue is pumped by hand.
class FlowTest : public DataDirTest {
protected:
    void SetUp() override {
        DataDirTest::SetUp();
        // Both fakes are in place before makeView creates the view, so it never gets to the real
        // network or opens a real link.
        platform::installHttpClient(http);
        platform::installUrlOpener(opener);
    }
    void TearDown() override {
        // The view goes first, while its fakes are still installed. The pump then runs what was
        // left in the queue, so that nothing leaks into the next test, and only then are the fakes
        // removed. From the reset on, host must not be used.
        view.reset();
        platform::pumpMainQueue();
        platform::installHttpClient(nullptr);
        platform::installUrlOpener(nullptr);
        DataDirTest::TearDown();
    }
    // Builds the view (after the test wrote any settings) and starts its host side.
    void makeView(bool english = true) {
        view = std::make_unique<QuorvinMainView>(1000, 800);
        // Window, language and actions are set before startHost, so that whatever starting the
        // host triggers already finds them.
        view->setWindowHost(&window);
        if (english) view->state().currentLang = Theme::LangEnglish;
        view->actions().openViewerWindow = [this](const ViewerWindowRequest& r, std::shared_ptr<ViewerWindowEvents> e) {
            auto w = std::make_shared<FakeViewerWindow>();
            w->request = r;
            w->events = std::move(e);
            // The test and the view share the same window object, so it can still be inspected
            // after the view lets go of it.
            windows.push_back(w);
            return w;
        };
        view->actions().bringMainWindowToFront = [this] { ++fronts; };
        auto h = std::make_unique<FakeHost>();
        // The plain pointer is taken before ownership passes to the view; after the move, h is
        // empty.
        host = h.get();
        view->startHost(std::move(h));
    }
    MainViewState& state() { return view->state(); }
    // Advances the clock by whole seconds, one at a time, running what falls due.
    void advanceSeconds(int n) {
        // Small steps let work that schedules its successor run each time: three seconds give
        // three pumps, where one jump of 3000 ms would give a single one.
        for (int i = 0; i < n; ++i) {
            clock->advanceMs(1000);
            platform::pumpMainQueue();
        }
    }
    void pump() { platform::pumpMainQueue(); }
    std::unique_ptr<Canvas> render(int width = 1000, int height = 800) {
        auto c = std::make_unique<Canvas>(width, height);
        view->drawRect(c->cr(), width, height);
        return c;
    }
    void click(double x, double y) {
        view->mouseMoved({x, y});
        view->mouseDown({{x, y}, 1, false});
        view->mouseUp({x, y});
        // Draws again so that the hit areas match what the click changed before the next one is
        // aimed.
        render();
    }
    void clickControl(HitId id) {
        // Control positions come from drawing, so a fresh frame is needed before asking for one. A
        // control that is not shown fails here instead of sending a click to a stale place.
        render();
        const auto r = view->hitRects().rectOf(id);
        ASSERT_TRUE(r) << "control " << id << " is not on screen";
        click(r->x + r->width / 2, r->y + r->height / 2);
    }
    void request(const std::string& rid, const std::string& name = "Vera", SponsoredAd ad = {}) {
        host->cb.onConnectionRequest(rid, name, "111222333", "", ad);
        // The report is only queued for the main thread, so without this pump the view would not
        // have handled it when the helper returns.
        pump();
    }
    std::vector<ConnectionRecord> records() {
        std::lock_guard<std::mutex> lock(view->connectionHistory().mutex);
        // The copy is made while the lock is still held, so the caller can read it freely
        // afterwards.
        return view->connectionHistory().records;
    }

    // Declared ahead of the view, so it exists before the view is made and is destroyed after it.
    platform::ScopedManualClock clock;
    std::shared_ptr<platform::headless::RecordingHttpClient> http =
        std::make_shared<platform::headless::RecordingHttpClient>();
    std::shared_ptr<platform::headless::RecordingUrlOpener> opener =
        std::make_shared<platform::headless::RecordingUrlOpener>();
    FakeWindow window;
    std::unique_ptr<QuorvinMainView> view;
    // Owned by the view; null until makeView has run.
    FakeHost* host = nullptr;
    std::vector<std::shared_ptr<FakeViewerWindow>> windows;
    int fronts = 0;
};

}  // namespace quorvin::test
