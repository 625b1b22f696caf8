// The connecting and approval dialogs as the view paints them: card sizes and controls by state,
// the countdown's colours, Accept waiting for the sponsored content, and the impression sent
// once per request.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "flow_support.h"

namespace quorvin::test {
namespace {

class Dialogs : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        makeView();
    }
};

TEST_F(Dialogs, TheApprovalCardGrowsWithSponsoredContentAndItsTitle) {
    struct Case {
        SponsoredAd ad;
        double height;
        bool adBox;
    };
    const Case cases[] = {{{}, 363, false},
                          {{"ad", "", "", "https://a.example/", 5}, 497, true},
                          {{"ad", "Title", "", "", 5}, 523, false},
                          {{"ad", "Title", "", "https://a.example/", 0}, 363, false}};
    int n = 0;
    for (const auto& c : cases) {
        request("r" + std::to_string(n++), "Ann", c.ad);
        render();
        const Rect reject = *view->hitRects().rectOf(HitID::ApprovalReject);
        const double y0 = (800 - c.height) / 2;
        // The buttons end 28 above the card's bottom.
        EXPECT_DOUBLE_EQ(reject.maxY(), y0 + c.height - 28) << c.height;
        EXPECT_DOUBLE_EQ(reject.x, (1000 - 420) / 2.0 + 62);
        EXPECT_EQ(view->hitRects().rectOf(HitID::ApprovalAdClick).has_value(), c.adBox);
        view->rejectCurrentRequest();
    }
}

TEST_F(Dialogs, TheCountdownTurnsToTheDangerColourForItsLastFiveSeconds) {
    request("r1");
    const auto barColourAt = [&](int elapsed) {
        state().approvalStartTime = clock->wallMs() / 1000 - elapsed;
        auto c = render();
        const Rect reject = *view->hitRects().rectOf(HitID::ApprovalReject);
        // The bar lies 42 above the buttons, at the card's inner left.
        return c->at(static_cast<int>(reject.x - 34 + 3), static_cast<int>(reject.y - 42 + 2));
    };
    EXPECT_TRUE(near(barColourAt(24), rgbOf(Theme::ColorAccent), 8));
    EXPECT_TRUE(near(barColourAt(25), rgbOf(Theme::ColorDanger), 8));
    EXPECT_FALSE(near(barColourAt(30), rgbOf(Theme::ColorDanger), 30)) << "nothing left: an empty bar";
}

TEST_F(Dialogs, TheImpressionIsSentOncePerPresentedRequest) {
    const SponsoredAd ad{"ad-9", "T", "", "", 3};
    request("r1", "Ann", ad);
    for (int i = 0; i < 5; ++i) render();
    view->rejectCurrentRequest();
    request("r2", "Bob", ad);
    render();
    render();
    // The events go out on the global queue; wait (bounded) for both.
    for (int i = 0; i < 6000 && http->requests().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto sent = http->requests();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& r : sent) EXPECT_NE(r.body.find("\"impression\""), std::string::npos);
}

TEST_F(Dialogs, TheConnectingCardShowsThePasswordFieldOnlyWhenAsked) {
    view->connectToCode("987654321");
    render();
    Rect cancel = *view->hitRects().rectOf(HitID::ConnectingCancel);
    const double x0 = QuorvinMainView::connectingCardRect(1000, 800, false).x;
    EXPECT_DOUBLE_EQ(cancel.x, x0 + 130);
    EXPECT_DOUBLE_EQ(cancel.y, (800 - 339) / 2.0 + 217 + 50);
    EXPECT_FALSE(view->hitRects().rectOf(HitID::ConnectingSubmit));
    EXPECT_FALSE(view->hitRects().rectOf(HitID::InputConnectingPassword));

    windows.at(0)->events->onPasswordPromptRequested();
    view->insertText("abcde");
    render();
    cancel = *view->hitRects().rectOf(HitID::ConnectingCancel);
    EXPECT_DOUBLE_EQ(cancel.x, x0 + 52);
    EXPECT_DOUBLE_EQ(cancel.y, (800 - 379) / 2.0 + 257 + 50);
    EXPECT_DOUBLE_EQ(view->hitRects().rectOf(HitID::ConnectingSubmit)->x, x0 + 208);
    EXPECT_TRUE(view->hitRects().rectOf(HitID::InputConnectingPassword));
}

// The code typed on the Dashboard stays whole beside the connecting card: at every window width
// the card ends before the partner-code field starts (centred where that leaves it clear), and
// the grouped code fits the field. Centred at the smallest window the card used to cover the
// field's first digit ("?91 767 007").
TEST_F(Dialogs, TheConnectingCardLeavesTheTypedCodeWhole) {
    clickControl(HitID::InputPartnerCode);
    view->insertText("991767007");
    view->connectToCode("991767007");
    ASSERT_TRUE(state().showConnecting);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
    cairo_t* cr = cairo_create(surface);
    const double codeWidth = MeasureTextWidth(cr, "991 767 007", Theme::FontCodeFont());
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    for (int width : {1000, 1100, 1280, 1600, 2400}) {
        SCOPED_TRACE(width);
        for (bool password : {false, true}) {
            state().showConnectingPassword = password;
            DrawRecorder rec;
            render(width, 800);
            const auto field = view->hitRects().rectOf(HitID::InputPartnerCode);
            const auto cancel = view->hitRects().rectOf(HitID::ConnectingCancel);
            ASSERT_TRUE(field);
            ASSERT_TRUE(cancel);
            // The card as drawn: its Cancel button sits 130 in (52 beside the password field).
            const double cardLeft = cancel->x - (password ? 52 : 130);
            EXPECT_LE(cardLeft + 400, field->x) << "the card covers the field";
            EXPECT_GE(cardLeft, 0);
            EXPECT_LE(cardLeft, (width - 400) / 2.0);
            const Rect card = QuorvinMainView::connectingCardRect(width, 800, password);
            EXPECT_DOUBLE_EQ(card.x, cardLeft);
            EXPECT_DOUBLE_EQ(card.y, (800 - card.height) / 2);
            // The code inside the field with room to spare.
            EXPECT_LT(codeWidth, field->width - 24);
            const auto* code = rec.find("991 767 007");
            ASSERT_TRUE(code) << "the typed code is drawn";
        }
    }
    EXPECT_DOUBLE_EQ(QuorvinMainView::connectingCardRect(1000, 800, false).maxX() + 12,
                     QuorvinMainView::partnerCodeFieldLeft(1000));
}

}  // namespace
}  // namespace quorvin::test
