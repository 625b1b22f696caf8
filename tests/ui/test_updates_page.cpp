// The Updates page and prompts: which state shows which button where, the progress bar, and
// what an offered update does (mandatory: alert then download; optional: alert then the page).
#include <chrono>
#include <thread>

#include "platform/http.h"
#include "ui/hit_areas.h"
#include "support/temp_dir.h"
#include "ui_support.h"
#include "updates/auto_updater.h"

namespace quorvin::test {
namespace {

class UpdatesPageTest : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        view->actions().showAlert = [this](const AlertRequest& a, std::function<void(int)> done) {
            alerts.push_back(a);
            done(0);
        };
        view->state().currentPage = 8;
    }
    void TearDown() override {
        g_updater.reset();
        platform::installHttpClient(nullptr);
        ViewTest::TearDown();
    }
    // The action button's rectangle after painting, if any.
    std::optional<Rect> updateButton() {
        render();
        for (const auto& h : view->hitRects().rects()) {
            if (h.identifier == HitID::UpdateAction) return h.rect;
        }
        return std::nullopt;
    }
    // An updater whose check finds `answer`, in state 2 once this returns true.
    bool offered(const std::string& answer) {
        platform::installHttpClient(std::make_shared<platform::headless::RecordingHttpClient>(
            [answer](const platform::HttpRequest& r) -> std::optional<platform::HttpResponse> {
                if (r.url.find("/api/updates/check") != std::string::npos) return platform::HttpResponse{200, answer, 0};
                return std::nullopt;  // no package server: a download ends in an error
            }));
        g_updater = std::make_unique<AutoUpdater>();
        g_updater->configure("127.0.0.1", "1", 219, "stable");
        g_updater->setCacheDir(cache.path());
        g_updater->checkForUpdates();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_updater->state() != AutoUpdater::Available) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::vector<AlertRequest> alerts;
    TempDir cache;
};

// Card top Y = 56 + page top; icon row R = Y + 114.
TEST_F(UpdatesPageTest, StateDecidesTheButton) {
    render();
    struct Case {
        int32_t state;
        bool button;
        double offsetFromR;  // the button's top below the icon row
    };
    const std::vector<Case> cases = {{7, true, 132}, {0, true, 132}, {1, false, 0}, {3, false, 0},
                                     {4, false, 0},  {5, false, 0},  {6, true, 132}};
    std::optional<double> rowR;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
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
    ASSERT_TRUE(rowR);
    // State 2 moves "Update Now" up without a release-notes title.
    ASSERT_TRUE(offered(R"({"hasUpdate":true,"version":"1.0.9","buildNumber":230})"));
    view->state().updateState = 2;
    auto b = updateButton();
    ASSERT_TRUE(b);
    EXPECT_DOUBLE_EQ(b->y, *rowR + 108);
    g_updater.reset();
    ASSERT_TRUE(offered(R"({"hasUpdate":true,"version":"1.0.9","buildNumber":230,)"
                        R"("releaseNotes":[{"language":"en","title":"Faster"}]})"));
    b = updateButton();
    ASSERT_TRUE(b);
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
    const double x0 = left + 28 + (w - 0.6 * w) / 2;
    const auto half = track(50);
    const auto none = track(0);
    // Find the bar's row: the accent colour near the track's start at 50 %, absent at 0 %.
    bool found = false;
    for (int y = 100; y < 700 && !found; ++y) {
        if (near(half->at(static_cast<int>(x0) + 3, y), rgbOf(Theme::ColorAccent), 6)) {
            found = true;
            EXPECT_TRUE(near(half->at(static_cast<int>(x0 + 0.6 * w) - 4, y), rgbOf(Theme::ColorBorder), 6));
            EXPECT_TRUE(near(none->at(static_cast<int>(x0) + 3, y), rgbOf(Theme::ColorBorder), 6));
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(UpdatesPageTest, MandatoryAlertsThenDownloads) {
    ASSERT_TRUE(offered(R"({"hasUpdate":true,"version":"1.0.9","buildNumber":230,"mandatory":true,)"
                        R"("downloadUrl":"/updates/p.zip","fileHash":"00"})"));
    view->onUpdaterStateChanged();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].warning);
    EXPECT_EQ(alerts[0].title, "Quorvin Viewer Update");
    EXPECT_EQ(alerts[0].text, "A mandatory update is required. The update will now be installed.");
    // The download started on its own (and fails here, with no package server).
    EXPECT_NE(g_updater->state(), AutoUpdater::Available);
}

TEST_F(UpdatesPageTest, OptionalAlertsThenShowsThePageWithoutDownloading) {
    view->state().currentPage = 0;
    view->state().scrollOffset = 40;
    ASSERT_TRUE(offered(R"({"hasUpdate":true,"version":"1.0.9","buildNumber":230})"));
    view->onUpdaterStateChanged();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].text, "A new version is available. Please update.\n1.0.9 (Build 230)");
    EXPECT_EQ(view->state().currentPage, 8);
    EXPECT_EQ(view->state().scrollOffset, 0);
    EXPECT_EQ(g_updater->state(), AutoUpdater::Available);
    EXPECT_EQ(view->state().updateState, 2);
    // "Update Now" starts it.
    const auto b = updateButton();
    ASSERT_TRUE(b);
    click(b->x + 10, b->y + 10);
    EXPECT_NE(g_updater->state(), AutoUpdater::Available);
}

}  // namespace
}  // namespace quorvin::test
