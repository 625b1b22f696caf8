// The window frame as the view paints it into an image: its layers, the sidebar, the status
// bar, the scroll bar, drop-down menus over the page, and dialogs on top.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>

#include "app/storage_notices.h"
#include "base/clock.h"
#include "ui/strings.h"
#include "ui_support.h"

namespace quorvin::test {
namespace {

class Frame : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        QuorvinMainView::setLogoPathsForTesting({});
    }
    // The flag's top left: the language control starts 4 before it.
    Point flagOrigin() {
        const Rect r = *view->hitRects().rectOf(HitID::LanguageToggle);
        return {r.x + 4, r.y + (34 - 14) * 0.5};
    }
};

TEST_F(Frame, PaintsItsLayersInTheirColours) {
    view->state().currentPage = 9;  // a page whose cards end above y 700
    auto c = render();
    struct Sample {
        const char* what;
        int x, y;
        Theme::Color color;
    };
    const Sample samples[] = {
        {"title band over the sidebar", 100, 10, Theme::ColorWindowBg},
        {"title band over the page", 600, 20, Theme::ColorWindowBg},
        {"sidebar", 100, 700, Theme::ColorWindowBg},
        {"page panel", 600, 740, Theme::ColorContentBg},
        {"rounded corner of the panel", 221, 37, Theme::ColorWindowBg},
        {"just inside the corner", 232, 44, Theme::ColorContentBg},
        {"status bar", 600, 790, Theme::ColorFooterBg},
        {"status bar top line", 600, 766, Theme::ColorBorder},
        {"sidebar beside the status bar", 100, 790, Theme::ColorWindowBg},
        {"sidebar separator", 110, 36 + 71, Theme::ColorHover},
    };
    for (const auto& s : samples) {
        EXPECT_TRUE(near(c->at(s.x, s.y), rgbOf(s.color))) << s.what << ": " << c->at(s.x, s.y);
    }
    // The page title is drawn once, on the page: the band holds no text besides its buttons.
    EXPECT_EQ(c->inkIn(0, 0, 850, 36, rgbOf(Theme::ColorWindowBg)), 0);
    EXPECT_GT(c->inkIn(248, 56, 300, 40, rgbOf(Theme::ColorContentBg)), 100);
}

TEST_F(Frame, TheSidebarMarksTheSelectedAndTheHoveredEntry) {
    view->state().currentPage = 3;
    view->mouseMoved({60, 170});  // Recent Connections
    auto c = render();
    const Rect selected = *QuorvinMainView::sidebarEntryBox(3), hovered = *QuorvinMainView::sidebarEntryBox(1),
               idle = *QuorvinMainView::sidebarEntryBox(5);
    EXPECT_TRUE(near(c->at(9, static_cast<int>(selected.y) + 21), rgbOf(Theme::ColorAccent))) << "accent bar";
    EXPECT_TRUE(near(c->at(200, static_cast<int>(selected.y) + 3), rgbOf(Theme::ColorSelected)));
    EXPECT_TRUE(near(c->at(200, static_cast<int>(hovered.y) + 3), rgbOf(Theme::ColorHover)));
    EXPECT_TRUE(near(c->at(200, static_cast<int>(idle.y) + 3), rgbOf(Theme::ColorWindowBg)));
    // The selected icon is in the accent colour, the others are not.
    EXPECT_GT(c->countNear(20, static_cast<int>(selected.y), 30, 42, rgbOf(Theme::ColorAccent), 40), 20);
    EXPECT_EQ(c->countNear(20, static_cast<int>(idle.y), 30, 42, rgbOf(Theme::ColorAccent), 40), 0);
    // The sidebar registers nothing: its clicks go by the hover bands.
    for (const auto& h : view->hitRects().rects()) EXPECT_GE(h.rect.x, 220) << h.identifier;
}

TEST_F(Frame, WithoutALogoTheSidebarShowsTheWordmark) {
    const Rgb bg = rgbOf(Theme::ColorWindowBg);
    auto c = render();
    EXPECT_GT(c->countNear(0, 56, 220, 32, rgbOf(Theme::ColorAccent), 40), 30) << "the accent wordmark";

    // With a logo file, the logo takes its place.
    const std::string logo = root_ + "/logo.png";
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 32);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(s, logo.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
    QuorvinMainView::setLogoPathsForTesting({root_ + "/missing.png", logo});
    c = render();
    EXPECT_EQ(c->countNear(0, 56, 220, 32, rgbOf(Theme::ColorAccent), 40), 0);
    // 64 x 32 drawn 32 high: 64 wide, centred.
    EXPECT_TRUE(near(c->at(110, 72), {0, 0, 255}));
    EXPECT_TRUE(near(c->at(79, 72), {0, 0, 255}));
    EXPECT_TRUE(near(c->at(76, 72), bg));
    QuorvinMainView::setLogoPathsForTesting({});
}

TEST_F(Frame, TheStatusBarShowsTheHostStateInItsColour) {
    struct Case {
        const char* name;
        bool connected;
        const char* code;
        Theme::Color color;
    };
    const Case cases[] = {{"connecting", false, "", Theme::ColorTextMuted},
                          {"online", false, "123 456 789", Theme::ColorSuccess},
                          {"connected", true, "123 456 789", Theme::ColorSuccess},
                          {"connected before the code", true, "", Theme::ColorSuccess}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        view->state().isViewerConnected = k.connected;
        view->state().deviceCode = k.code;
        auto c = render();
        const int x0 = static_cast<int>(flagOrigin().x);
        // The dot and the text lie left of the separator, right of the version text.
        EXPECT_GT(c->countNear(500, 766, x0 - 12 - 500, 34, rgbOf(k.color), 25), 30);
        const Theme::Color other = k.color == Theme::ColorSuccess ? Theme::ColorTextMuted : Theme::ColorSuccess;
        EXPECT_EQ(c->countNear(500, 766, x0 - 12 - 500, 34, rgbOf(other), 10), 0);
    }
    // The texts in both languages differ in width, so the dot moves with them.
    view->state().isViewerConnected = false;
    view->state().deviceCode = "";
    const auto dotX = [&](int32_t lang) {
        view->state().currentLang = lang;
        auto c = render();
        for (int x = 400; x < 1000; ++x) {
            if (near(c->at(x, 766 + 17), rgbOf(Theme::ColorTextMuted), 10)) return x;
        }
        return -1;
    };
    EXPECT_NE(dotX(Theme::LangEnglish), dotX(Theme::LangTurkish));
}

TEST_F(Frame, TheLanguageFlagIsTurkishOrEnglish) {
    const Rgb white{255, 255, 255}, red = rgbOf(Theme::ColorFlagRed), blue = rgbOf(Theme::ColorFlagBlue);
    view->state().currentLang = Theme::LangEnglish;
    auto c = render();
    Point o = flagOrigin();
    const auto count = [&](double dx, double dy, int w, int h, Rgb color) {
        return c->countNear(static_cast<int>(std::ceil(o.x + dx)), static_cast<int>(std::ceil(o.y + dy)), w, h, color, 12);
    };
    // Blue field with a white cross and a red cross over it.
    EXPECT_GT(count(0, 0, 20, 14, blue), 120);
    EXPECT_GT(count(9, 0, 2, 14, red), 10) << "red upright";
    // The red bar is 1.5 high, so no pixel of it is pure red: its rows are red-tinted.
    int tinted = 0;
    for (int x = 1; x < 7; ++x) {
        const Rgb p = c->at(static_cast<int>(o.x) + x, static_cast<int>(o.y) + 7);
        tinted += p.r > p.g + 80 ? 1 : 0;
    }
    EXPECT_GE(tinted, 5) << "red bar";
    EXPECT_GT(count(0, 0, 20, 14, white), 6) << "white edges of the cross";
    EXPECT_GT(c->countNear(static_cast<int>(o.x) + 24, 766, 30, 34, rgbOf(Theme::ColorTextSecondary), 40), 5) << "EN";

    view->state().currentLang = Theme::LangTurkish;
    c = render();
    o = flagOrigin();
    // Red field, no blue; a crescent: white on its left edge, red inside; and the white star.
    EXPECT_EQ(count(0, 0, 20, 14, blue), 0);
    EXPECT_GT(count(0, 0, 20, 14, red), 150);
    EXPECT_GT(count(4, 5, 2, 4, white), 3) << "the crescent's white edge";
    EXPECT_GT(count(7, 6, 3, 2, red), 2) << "the crescent's red inside";
    EXPECT_GT(count(11.5, 6, 1, 2, white), 0) << "the star";
}

TEST_F(Frame, TheScrollBarAppearsOnlyForTallPagesAndItsThumbTracksTheOffset) {
    const Rgb track = rgbOf(Theme::ColorBorder), thumb = rgbOf(Theme::ColorTextMuted);
    auto c = render(1000, 800);
    EXPECT_EQ(c->countNear(990, 36, 6, 730, track, 3), 0) << "the Dashboard fits: no scroll bar";
    EXPECT_EQ(view->state().scrollbarTrackRect, Rect{});

    const int H = 500;
    c = render(1000, H);
    const double V = H - 70, content = view->state().scrollContentHeight, title = view->state().scrollTitleHeight;
    const int top = static_cast<int>(36 + title), T = static_cast<int>(V - title);
    const double h = std::max(30.0, V * T / content);
    // At offset 0 the thumb is at the top of the track, which starts below the fixed header.
    EXPECT_TRUE(near(c->at(992, top + 5), thumb));
    EXPECT_TRUE(near(c->at(992, top + T - 5), track));
    EXPECT_TRUE(near(c->at(992, top - 3), rgbOf(Theme::ColorContentBg)));
    // At the largest offset the thumb's bottom meets the track's bottom.
    view->state().scrollOffset = content - V;
    c = render(1000, H);
    EXPECT_TRUE(near(c->at(992, top + T - 4), thumb));
    EXPECT_TRUE(near(c->at(992, static_cast<int>(top + T - h) - 3), track));
    // Dragged, the thumb is in the accent colour.
    view->state().scrollDragging = true;
    c = render(1000, H);
    EXPECT_TRUE(near(c->at(992, top + T - 4), rgbOf(Theme::ColorAccent)));
    view->state().scrollDragging = false;

    // However tall the content, the thumb stays at least 30 high.
    view->state().scrollOffset = 0;
    view->setPageOverlayForTesting([this](DrawContext&, double, double, double) {
        view->state().scrollContentHeight = 1e6;
    });
    c = render(1000, 800);
    int thumbRows = 0;
    for (int y = 36; y < 766; ++y) thumbRows += near(c->at(992, y), thumb) ? 1 : 0;
    EXPECT_NEAR(thumbRows, 30, 2);
}

class DropdownFrame : public Frame {
protected:
    void openAt(double y, HitId dropdown, double viewHeight = 800) {
        view->setPageOverlayForTesting([this, y, dropdown](DrawContext& g, double left, double, double) {
            const Rect field{left, y, 300, 32};
            DrawDropdown(g, field, "x", true, dropdown);
            view->state().openDropdownRect = field;
        });
        view->state().openDropdown = dropdown;
        canvas = render(1000, static_cast<int>(viewHeight));
    }
    std::unique_ptr<Canvas> canvas;
};

TEST_F(DropdownFrame, TheMenuOpensBelowOrAboveAndStaysInsideThePagePanel) {
    openAt(100, HitID::DropdownLoggingLevel);
    Rect row0 = *view->hitRects().rectOf(dropdownItemId(0));
    EXPECT_EQ(row0.y, 100 + 32 + 4 + 4) << "below the field";
    EXPECT_EQ(row0.height, 36);
    EXPECT_TRUE(view->hitRects().rectOf(dropdownItemId(2)));
    EXPECT_FALSE(view->hitRects().rectOf(dropdownItemId(3)));

    openAt(800 - 34 - 40, HitID::DropdownLoggingLevel);
    row0 = *view->hitRects().rectOf(dropdownItemId(0));
    const double menuHeight = 3 * 36 + 8;
    EXPECT_EQ(row0.y, 800 - 34 - 40 - menuHeight - 4 + 4) << "near the bottom it opens upward";
    for (int x = 240; x < 1000; x += 7) ASSERT_TRUE(near(canvas->at(x, 795), rgbOf(Theme::ColorFooterBg)) || x > 600);

    // A menu too long for either side is cut by the panel: never over the title band or the
    // status bar.
    displayRows.assign(8, "1 - 1920x1080");
    openAt(60, HitID::DropdownRecordingDisplay, 300);
    for (int x = 240; x < 840; x += 5) {
        ASSERT_TRUE(near(canvas->at(x, 20), rgbOf(Theme::ColorWindowBg))) << x;
        ASSERT_TRUE(near(canvas->at(x, 300 - 10), rgbOf(Theme::ColorFooterBg)) || x > 520) << x;
    }
    // The selected row shows the accent text and a check mark.
    view->state().recordingDisplayIndex = 0;
    openAt(60, HitID::DropdownRecordingDisplay, 800);
    const Rect row1 = *view->hitRects().rectOf(dropdownItemId(1));
    EXPECT_TRUE(near(canvas->at(static_cast<int>(row1.x + 4), static_cast<int>(row1.y + 18)), rgbOf(Theme::ColorHover)));
    EXPECT_GT(canvas->countNear(static_cast<int>(row1.maxX() - 34), static_cast<int>(row1.y), 24, 36,
                                rgbOf(Theme::ColorAccent), 40),
              5);
}

TEST_F(Frame, HitRectanglesFollowThePaintingOrder) {
    view->state().showApproval = true;
    view->setPageOverlayForTesting([this](DrawContext& g, double left, double top, double) {
        g.registerAction(HitID::ChangePhoto, {left, top, 10, 10});
        view->state().openDropdownRect = {left, top + 100, 100, 32};
    });
    view->state().openDropdown = HitID::DropdownLanguage;
    render();
    const auto& rects = view->hitRects().rects();
    const auto index = [&](HitId id) {
        for (size_t i = 0; i < rects.size(); ++i) {
            if (rects[i].identifier == id) return static_cast<int>(i);
        }
        return -1;
    };
    ASSERT_GE(index(HitID::ChangePhoto), 0);
    EXPECT_LT(index(HitID::ChangePhoto), index(dropdownItemId(0)));
    EXPECT_LT(index(dropdownItemId(1)), index(HitID::LanguageToggle));
    EXPECT_LT(index(HitID::LanguageToggle), index(HitID::WindowClose));
}

TEST_F(Frame, EveryPageDrawsItsTitleAndPageSevenNothing) {
    for (int32_t page : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        SCOPED_TRACE(page);
        view->state().currentPage = page;
        auto c = render();
        const int ink = c->inkIn(248, 56, 300, 40, rgbOf(Theme::ColorContentBg));
        if (page == 7) {
            EXPECT_EQ(c->inkIn(221, 37, 770, 720, rgbOf(Theme::ColorContentBg)), 0);
        } else {
            EXPECT_GT(ink, 100);
        }
    }
    // The two languages give each page its own title.
    view->state().currentPage = 5;
    view->state().currentLang = Theme::LangTurkish;
    auto tr = render();
    view->state().currentLang = Theme::LangEnglish;
    auto en = render();
    int differ = 0;
    for (int x = 248; x < 500; ++x) differ += tr->at(x, 76) == en->at(x, 76) ? 0 : 1;
    EXPECT_GT(differ, 5);
    EXPECT_STREQ(QuorvinMainView::pageTitle(5, Theme::LangTurkish), "Ayarlar");
    EXPECT_STREQ(QuorvinMainView::pageTitle(8, Theme::LangEnglish), "Updates");
}

TEST_F(Frame, DialogsDimTheWholeWindowIncludingTheStatusBar) {
    auto plain = render();
    view->state().showConnecting = true;
    auto dimmed = render();
    // Points outside the dialog card.
    for (const Point p : {Point{100, 300}, Point{900, 400}, Point{600, 790}, Point{500, 10}}) {
        const Rgb a = plain->at(static_cast<int>(p.x), static_cast<int>(p.y));
        const Rgb b = dimmed->at(static_cast<int>(p.x), static_cast<int>(p.y));
        EXPECT_NEAR(b.r, a.r / 2.0, 2);
        EXPECT_NEAR(b.b, a.b / 2.0, 2);
    }
}

TEST_F(Frame, CopyingTheOwnCodeConfirmsForOneAndAHalfSeconds) {
    platform::ScopedManualClock clock;
    render();
    const Rect copy = *view->hitRects().rectOf(HitID::CopyDeviceCode);
    click(copy.x + 5, copy.y + 5);
    EXPECT_TRUE(window.written.empty()) << "no code yet: nothing to copy";
    view->state().deviceCode = "123 456 789";
    render();
    click(copy.x + 5, copy.y + 5);
    ASSERT_EQ(window.written.size(), 1u);
    EXPECT_EQ(window.written[0], "123456789");
    const auto green = [&] {
        auto c = render();
        return near(c->at(static_cast<int>(copy.x + 3), static_cast<int>(copy.y + 28)), rgbOf(Theme::ColorSuccess));
    };
    EXPECT_TRUE(green());
    clock->advanceMs(1499);
    EXPECT_TRUE(green());
    clock->advanceMs(1);
    EXPECT_FALSE(green());
}

// However many lines the storage notice under the Connect button has, each stays inside the
// Dashboard's cards, which grow alike, and the session area keeps its distance below them.
TEST_F(Frame, TheDashboardCardsGrowToHoldEveryLineOfTheStorageNotice) {
    struct Case {
        uint32_t kinds;
        size_t lines;
    };
    const Case cases[] = {
        {kSettingsRestoredFromBackup, 1},
        {kAddressBookUnreadable, 2},
        // Settings restored, and the address book damaged: the three lines the card overran.
        {kSettingsRestoredFromBackup | kAddressBookDamaged, 3},
        {kSettingsUnreadable | kAddressBookUnreadable | kDataFolderUnwritable, 5},
    };
    for (const int32_t lang : {Theme::LangTurkish, Theme::LangEnglish}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(lang) + "/" + std::to_string(c.kinds));
            view->state().currentLang = lang;
            view->state().dashConnectMsg = Strings::storageNotice(c.kinds, lang);
            view->state().dashConnectMsgType = kStorageNoticeMessage;
            DrawRecorder rec;
            render();
            std::vector<Rect> cards;
            for (const auto& f : rec.fills) {
                if (f.color == Theme::ColorCard && f.radius == 10 && f.rect.y == 112) cards.push_back(f.rect);
            }
            ASSERT_EQ(cards.size(), 2u) << "the host card and the connect card";
            EXPECT_EQ(cards[0].height, cards[1].height);
            EXPECT_EQ(cards[1].height == 260, c.lines <= 2) << "the usual height while two lines fit";
            std::vector<Rect> lines;
            for (const auto& t : rec.texts) {
                if (t.color == Theme::ColorWarning && t.rect.x >= cards[1].x && !t.text.empty()) lines.push_back(t.rect);
            }
            ASSERT_EQ(lines.size(), c.lines);
            for (const Rect& line : lines) {
                EXPECT_GE(line.x, cards[1].x);
                EXPECT_LE(line.maxX(), cards[1].maxX());
                EXPECT_LE(line.maxY() + 8, cards[1].maxY()) << "inside the card, clear of its edge";
            }
            const DrawRecorder::Text* sessions = rec.find(Theme::L(lang, "AKTİF OTURUMLAR", "ACTIVE SESSIONS"));
            ASSERT_NE(sessions, nullptr);
            EXPECT_EQ(sessions->rect.y - cards[1].maxY(), 28) << "the session area follows the cards";
        }
    }
}

}  // namespace
}  // namespace quorvin::test
