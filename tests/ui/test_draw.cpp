// The drawing toolkit, painted into images and read back pixel by pixel.
#include <gtest/gtest.h>

#include <string>

#include "ui/draw.h"
#include "ui/symbols.h"
#include "ui_support.h"

namespace quorvin::test {
namespace {

// The toggle test paints its canvas in this same card colour, so ink counted against it is
// whatever the row itself drew.
const Rgb kBg = rgbOf(Theme::ColorCard);

// One switch row at (0, 0), 300 wide.
struct ToggleCase {
    bool on;
    Rgb knob;        // middle of the knob
    Rgb otherSide;   // middle of where the knob is not
};

TEST(Toggle, OnAndOffShowTheKnobOnTheirSideAndRegisterOnlyTheSwitch) {
    const ToggleCase cases[] = {
        {true, rgbOf(Theme::ColorTextPrimary), rgbOf(Theme::ColorAccent)},
        {false, rgbOf(Theme::ColorTextMuted), kBg},  // off is only outlined: the card shows through
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on ? "on" : "off");
        Canvas canvas(300, 40, Theme::ColorCard);
        HitRects hits;
        DrawContext g(canvas.cr(), &hits);
        DrawToggleRow(g, "Clipboard Sync", c.on, 0, 0, 300, HitID::ToggleClipboard);
        // The switch ends flush with the 300-wide row, so it starts at x 256. With its height of
        // 24, a top of 8 centres it in the 40-tall canvas.
        const int sx = 300 - 44, sy = 8;
        // The knob is 18 across and keeps 3 clear of the switch's end: 3 + 18 + 23 = 44. Its
        // centre is therefore at x 288 when on and 268 when off, and the other position is sampled
        // to see what the track shows there.
        const int knobX = c.on ? sx + 23 + 9 : sx + 3 + 9, otherX = c.on ? sx + 3 + 9 : sx + 23 + 9;
        EXPECT_TRUE(near(canvas.at(knobX, sy + 12), c.knob)) << canvas.at(knobX, sy + 12);
        EXPECT_TRUE(near(canvas.at(otherX, sy + 12), c.otherSide)) << canvas.at(otherX, sy + 12);
        // The outline of the switch when off, in the control-border colour.
        if (!c.on) {
            // The two samples above cannot prove that an off switch has a track, since the spot
            // beside the knob is expected to be plain card colour. Counting border-coloured pixels
            // does. The wide tolerance admits the blended edges of a thin line.
            EXPECT_GT(canvas.countNear(sx, sy, 44, 24, rgbOf(Theme::ColorControlBorder), 30), 20);
        }
        // Only the 44 x 24 switch answers: a click on the label does nothing.
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits.rects()[0].rect, (Rect{256, 8, 44, 24}));
        EXPECT_EQ(hits.hitTest({sx + 1, sy + 1}), HitID::ToggleClipboard);
        EXPECT_EQ(hits.hitTest({20, 20}), HitID::None);
        EXPECT_EQ(hits.rects()[0].kind, HitKind::Action);
        // The label is drawn on the left.
        EXPECT_GT(canvas.inkIn(0, 0, 200, 40, kBg), 30);
    }
}

// The state names serve only as trace labels. DrawButton is given no state, just a fill, so
// choosing the hover or danger colour is up to its caller.
TEST(Button, EachStateShowsItsFillAndCentredTitle) {
    struct Case {
        const char* state;
        Theme::Color fill;
    };
    const Case cases[] = {{"idle", Theme::ColorSuccess},
                          {"hovered", Theme::ColorSuccessHover},
                          {"accent", Theme::ColorAccent},
                          {"accent hovered", Theme::ColorAccentHover},
                          {"danger", Theme::ColorDanger}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        Canvas canvas(200, 60, Theme::ColorContentBg);
        HitRects hits;
        DrawContext g(canvas.cr(), &hits);
        DrawButton(g, {20, 10, 160, 40}, "Connect", c.fill, Theme::ColorTextPrimary, HitID::ConnectPartner);
        // Fill at a corner inside the radius-8 rounding, text in the middle, background outside.
        EXPECT_TRUE(near(canvas.at(30, 14), rgbOf(c.fill))) << canvas.at(30, 14);
        // One pixel in from the corner at (20, 10) is about 9 from the centre of the radius-8 arc
        // at (28, 18), so it lies outside the curve. The previous sample, 10 in from the left, is
        // past the rounding and must be solid fill.
        EXPECT_TRUE(near(canvas.at(21, 11), rgbOf(Theme::ColorContentBg), 40)) << "the corner is rounded";
        EXPECT_GT(canvas.countNear(60, 20, 80, 20, {255, 255, 255}, 40), 10) << "white title in the middle";
        // Columns 20 to 49 are the left end of the button. A left-aligned title would put white
        // pixels here and still might reach the middle area checked above.
        EXPECT_EQ(canvas.countNear(20, 10, 30, 40, {255, 255, 255}, 40), 0) << "the title is centred";
        EXPECT_EQ(hits.hitTest({100, 30}), HitID::ConnectPartner);
    }
}

TEST(Text, AWideTextEndsInAnEllipsisOnOneLine) {
    const std::string longText(200, 'W');
    Canvas canvas(400, 80, Theme::ColorContentBg);
    const Rgb bg = rgbOf(Theme::ColorContentBg);
    DrawText(canvas.cr(), longText, Theme::FontBodyFont(), Theme::ColorTextPrimary, {10, 10, 150, 60}, TextAlign::Left, false);
    // Nothing beyond the box, nothing on a second line.
    EXPECT_EQ(canvas.inkIn(161, 0, 239, 80, bg), 0);
    // The box runs down to y 70, so there is room for a second line. Text that wrapped instead of
    // being cut would leave ink below y 34.
    EXPECT_EQ(canvas.inkIn(0, 10 + 24, 400, 46, bg), 0);
    // The end of the box holds the ellipsis: three separate dots low on the line, not the
    // full-height strokes of a W.
    int tallColumns = 0;
    // Columns 150 to 159 are the last ten of the box, and rows 10 to 19 are the upper part of the
    // line. A letter W has ink that high, while the dots sit near the baseline.
    for (int x = 150; x < 160; ++x) {
        if (canvas.inkIn(x, 10, 1, 10, bg) > 0) ++tallColumns;
    }
    EXPECT_EQ(tallColumns, 0) << "the last letters are replaced by dots";
    // Guards the count of zero above, which would also hold if the text stopped early and left the
    // end of the box blank.
    EXPECT_GT(canvas.inkIn(140, 10, 20, 24, bg), 0);

    // The same text in a wide box is drawn whole, so the cut above is the ellipsis at work.
    Canvas wide(3000, 40, Theme::ColorContentBg);
    DrawText(wide.cr(), longText, Theme::FontBodyFont(), Theme::ColorTextPrimary, {0, 0, 3000, 40}, TextAlign::Left, false);
    EXPECT_GT(wide.inkIn(1000, 0, 2000, 40, bg), 0);
}

TEST(Text, CentredVerticallyAndAlignedAsAsked) {
    const Rgb bg = rgbOf(Theme::ColorContentBg);
    struct Case {
        TextAlign align;
        int inkFrom, inkTo;  // where the ink must lie horizontally
    };
    // The last argument of DrawText is true here, which asks for vertical centring. The ellipsis
    // test passes false, and its line stays at the top of the box.
    for (const Case c : {Case{TextAlign::Left, 0, 100}, Case{TextAlign::Right, 300, 400}, Case{TextAlign::Center, 150, 250}}) {
        Canvas canvas(400, 100, Theme::ColorContentBg);
        DrawText(canvas.cr(), "Hi", Theme::FontBodyFont(), Theme::ColorTextPrimary, {0, 0, 400, 100}, c.align, true);
        const int total = canvas.inkIn(0, 0, 400, 100, bg);
        EXPECT_GT(total, 0);
        // Comparing with the total proves that no ink lies elsewhere: all of it is within the
        // expected columns and within rows 30 to 69, the middle of the 100-tall box. The check for
        // a total above zero keeps 0 == 0 from passing.
        EXPECT_EQ(canvas.inkIn(c.inkFrom, 30, c.inkTo - c.inkFrom, 40, bg), total);
    }
    // Empty text draws nothing.
    Canvas empty(100, 40, Theme::ColorContentBg);
    DrawText(empty.cr(), "", Theme::FontBodyFont(), Theme::ColorTextPrimary, {0, 0, 100, 40}, TextAlign::Left, true);
    EXPECT_EQ(empty.inkIn(0, 0, 100, 40, bg), 0);
}

TEST(Text, WithoutTheProgramsFontsEveryTextStillDrawsInTheSystemFont) {
    // Reports each face as missing. The override must be in place before the fonts below are
    // requested, because they are expected to come back as fallbacks.
    Theme::setFaceAvailabilityForTesting([](const char*) { return false; });
    const Rgb bg = rgbOf(Theme::ColorContentBg);
    for (const Theme::Font& f : {Theme::FontTitleFont(), Theme::FontHeadingFont(), Theme::FontBodyFont(),
                                 Theme::FontSmallFont(), Theme::FontCodeFont()}) {
        EXPECT_TRUE(f.isFallback());
        EXPECT_NE(f.family(), "Inter");
        Canvas canvas(300, 60, Theme::ColorContentBg);
        // The letters ğ and ı lie outside ASCII, so the fallback font is tried on multi-byte UTF-8
        // text as well as on plain letters and digits.
        DrawText(canvas.cr(), "Bağlanıyor 123", f, Theme::ColorTextPrimary, {0, 0, 300, 60}, TextAlign::Left, true);
        EXPECT_GT(canvas.inkIn(0, 0, 300, 60, bg), 20) << f.family();
    }
    EXPECT_EQ(Theme::FontCodeFont().family(), "Monospace");
    // The override is set through a static Theme call and outlives this test's locals. Left in
    // place, it would make tests run later in the same process draw with fallback fonts.
    Theme::setFaceAvailabilityForTesting(nullptr);
    EXPECT_EQ(Theme::FontBodyFont().size(), 14);
    EXPECT_EQ(Theme::FontTitleFont().size(), 24);
}

TEST(InputField, FocusShowsOnlyTheCaretWhenEmptyAndThePlaceholderOtherwise) {
    const Rgb fieldBg = rgbOf(Theme::ColorInputBg);
    const Rect r{10, 10, 300, 40};
    struct Case {
        const char* name;
        const char* text;
        bool focused;
        Rgb border;
        bool placeholderInk;  // muted ink beyond the caret's width
    };
    const Case cases[] = {
        {"focused empty", "", true, rgbOf(Theme::ColorAccent), false},
        {"unfocused empty", "", false, rgbOf(Theme::ColorControlBorder), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas(320, 60, Theme::ColorCard);
        HitRects hits;
        DrawContext g(canvas.cr(), &hits);
        DrawInputField(g, r, c.text, "Enter nickname...", c.focused, HitID::InputNickname);
        // The middle of the field's top edge: x runs from 10 to 310, so the middle is 160.
        EXPECT_TRUE(near(canvas.at(160, 10), c.border, 30)) << canvas.at(160, 10);
        // Rows 12 to 47 keep clear of the border, which may itself be drawn in a similar colour.
        // The muted count starts at x 30, to the right of the caret bar, while the white count
        // below starts at 20 so that it includes the bar.
        const int muted = canvas.countNear(30, 12, 270, 36, rgbOf(Theme::ColorTextMuted), 30);
        const int white = canvas.countNear(20, 12, 280, 36, {255, 255, 255}, 60);
        if (c.placeholderInk) {
            EXPECT_GT(muted, 20) << "the placeholder, in the muted colour";
            EXPECT_EQ(white, 0);
        } else {
            EXPECT_EQ(muted, 0) << "no placeholder while focused";
            EXPECT_GT(white, 3) << "the caret bar";
            EXPECT_EQ(canvas.inkIn(40, 12, 260, 36, fieldBg), 0) << "only the bar, at the start";
        }
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits.rects()[0].kind, HitKind::Input);
        // Drawing a focused field leaves the caret's rectangle in the context. An unfocused one
        // leaves it unset, so code that reads caretRect must allow for no value.
        EXPECT_EQ(g.caretRect.has_value(), c.focused);
    }
}

TEST(InputField, TheCaretFollowsTheTextAndTheSelectionIsHighlighted) {
    Canvas plain(320, 60, Theme::ColorCard);
    // A null hit list is accepted: the field is drawn and reports its caret, but no hit area is
    // recorded.
    DrawContext g1(plain.cr(), nullptr);
    DrawInputField(g1, {10, 10, 300, 40}, "abc", "", true, HitID::InputNickname);
    ASSERT_TRUE(g1.caretRect);
    const double endCaret = g1.caretRect->x;

    Canvas selected(320, 60, Theme::ColorCard);
    DrawContext g2(selected.cr(), nullptr);
    TextField f("abcdef");
    f.select(1, 4);  // "bcd", caret after it
    const FieldPresentation p = f.present(false);
    // The presentation carries the selection and the caret position, which the text alone does
    // not. Here the caret belongs after "abcd", one letter beyond where the plain "abc" field put
    // it. A caret drawn at the start of the selection, after "a", would fall short of that mark.
    DrawInputField(g2, {10, 10, 300, 40}, p.text, "", true, HitID::InputNickname, nullptr, TextAlign::Left, &p);
    ASSERT_TRUE(g2.caretRect);
    EXPECT_GT(g2.caretRect->x, endCaret) << "the caret sits after the fourth letter";
    // The selection shows as accent-tinted background behind the selected letters.
    const Rgb field = rgbOf(Theme::ColorInputBg);
    int tinted = 0;
    for (int x = 24; x < 90; ++x) {
        const Rgb c = selected.at(x, 22);
        // Counts pixels whose red is well above the field's and more than twice their green. White
        // glyph pixels have equal channels, so 255 < 127 fails and letters are not mistaken for
        // the highlight.
        if (c.r > field.r + 40 && c.g < c.r / 2) ++tinted;
    }
    EXPECT_GT(tinted, 5);
}

TEST(Symbols, UnknownNamesAndEmptyAvatarsDrawNothing) {
    const Rgb bg = rgbOf(Theme::ColorCard);
    Canvas canvas(100, 100, Theme::ColorCard);
    DrawSFSymbol(canvas.cr(), "no.such.symbol", {0, 0, 100, 100}, Theme::ColorAccent, 40);
    DrawSFSymbol(canvas.cr(), "", {0, 0, 100, 100}, Theme::ColorAccent, 40);
    // An image without a picture suppresses the whole avatar, including the disc, even though a
    // background colour is passed. A picture that exists but is transparent still gets its disc,
    // as the avatar test shows.
    DrawCircularAvatar(canvas.cr(), Image{}, {0, 0, 100, 100}, Theme::ColorAccent, false);
    EXPECT_EQ(canvas.inkIn(0, 0, 100, 100, bg), 0);

    // Every symbol the frame uses is known and draws centred in its box.
    for (const char* name : {"square.grid.2x2.fill", "clock.fill", "list.bullet.rectangle", "book.closed.fill", "lock.fill",
                             "gearshape.fill", "person.fill", "arrow.down.circle.fill", "info.circle.fill", "chevron.up",
                             "chevron.down", "checkmark", "plus", "clock", "person.crop.rectangle", "xmark", "minus"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(symbolKnown(name));
        Canvas c(100, 100, Theme::ColorCard);
        DrawSFSymbol(c.cr(), name, {0, 0, 100, 100}, Theme::ColorAccent, 40);
        const int all = c.inkIn(0, 0, 100, 100, bg);
        EXPECT_GT(all, 30);
        // The 40-point box covers 30 to 70, and the window from 25 to 75 leaves 5 pixels of slack
        // on each side. Equal counts mean that nothing was drawn outside it.
        EXPECT_EQ(c.inkIn(25, 25, 50, 50, bg), all) << "inside the 40-point box around the centre";
    }
    // A fill symbol's cut-outs show what lies beneath, not a hole to black.
    Canvas c(100, 100, Theme::ColorCard);
    DrawSFSymbol(c.cr(), "gearshape.fill", {0, 0, 100, 100}, Theme::ColorAccent, 60);
    EXPECT_TRUE(near(c.at(50, 50), bg));
}

TEST(Avatar, AnInsetPictureFills78PercentOfTheDiscOnItsBackground) {
    // The picture has the same 100 x 100 size as the disc it is drawn into. It is painted through
    // its own cairo context, which is released before the image is used.
    Image red = Image::blank(100, 100);
    cairo_t* cr = cairo_create(red.surface());
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    const Rgb backdrop{0, 0, 255};
    for (bool inset : {true, false}) {
        SCOPED_TRACE(inset ? "inset" : "full");
        Canvas canvas(200, 200, Theme::ColorCard);
        DrawCircularAvatar(canvas.cr(), red, {50, 50, 100, 100}, Theme::Color{0, 0, 1, 1}, inset);
        EXPECT_TRUE(near(canvas.at(100, 100), {255, 0, 0}));
        // 78 of 100: the picture ends 39 from the centre; beyond it the backdrop shows.
        EXPECT_TRUE(near(canvas.at(100 + 36, 100), {255, 0, 0}));
        if (inset) {
            // 43 from the centre lies between the inset picture's edge at 39 and the disc's edge
            // at 50, so this spot tells the two modes apart.
            EXPECT_TRUE(near(canvas.at(100 + 43, 100), backdrop)) << canvas.at(143, 100);
        } else {
            EXPECT_TRUE(near(canvas.at(100 + 43, 100), {255, 0, 0}));
        }
        // Outside the circle the card is untouched; the ring lies on the circle.
        EXPECT_TRUE(near(canvas.at(55, 55), rgbOf(Theme::ColorCard)));
        // The topmost point of the circle, where the ring passes. The ring is thin and blends with
        // its neighbours, hence the tolerance of 60.
        EXPECT_TRUE(near(canvas.at(100, 50), rgbOf(Theme::ColorControlBorder), 60)) << canvas.at(100, 50);
    }
    // Without a colour of its own the disc gets the fallback colour.
    Image transparent = Image::blank(10, 10);
    Canvas canvas(100, 100, Theme::ColorCard);
    // The picture is fully transparent, so the pixel read at the centre is the disc itself.
    // Passing nullopt leaves the choice of its colour to the drawing function.
    DrawCircularAvatar(canvas.cr(), transparent, {0, 0, 100, 100}, std::nullopt, true);
    EXPECT_TRUE(near(canvas.at(50, 50), rgbOf(Theme::ColorAvatarFallback)));
}

TEST(Dropdown, ShowsItsValueAndChevronAndMarksTheOpenState) {
    for (bool open : {false, true}) {
        Canvas canvas(300, 50, Theme::ColorCard);
        HitRects hits;
        DrawContext g(canvas.cr(), &hits);
        DrawDropdown(g, {10, 9, 280, 32}, "English", open, HitID::DropdownLanguage);
        // Samples the middle of the top border, where the accent colour marks an open list and the
        // ordinary control border a closed one.
        EXPECT_TRUE(near(canvas.at(150, 9), open ? rgbOf(Theme::ColorAccent) : rgbOf(Theme::ColorControlBorder), 50))
            << canvas.at(150, 9);
        EXPECT_GT(canvas.countNear(24, 12, 100, 26, {255, 255, 255}, 60), 10) << "the value";
        EXPECT_GT(canvas.countNear(260, 12, 20, 26, rgbOf(Theme::ColorTextMuted), 30), 3) << "the chevron";
        EXPECT_EQ(hits.hitTest({150, 25}), HitID::DropdownLanguage);
    }
}

TEST(IconButton, RegistersTheAddButtonAndCentresIconAndTitleAsOneGroup) {
    Canvas canvas(200, 40, Theme::ColorContentBg);
    HitRects hits;
    DrawContext g(canvas.cr(), &hits);
    DrawIconButton(g, {0, 5, 200, 30}, "Add Device", Theme::ColorAccent, Theme::ColorTextPrimary);
    // The call passes no HitID, so DrawIconButton registers AddDevice by itself. Using it for
    // another action would need a change to that function.
    EXPECT_EQ(hits.hitTest({100, 20}), HitID::AddDevice);
    int first = -1, last = -1;
    for (int x = 0; x < 200; ++x) {
        // Scans column by column for near-white pixels, so first and last end up as the outer
        // edges of icon and title taken together.
        if (canvas.countNear(x, 8, 1, 24, {255, 255, 255}, 80) > 0) {
            if (first < 0) first = x;
            last = x;
        }
    }
    // Stops here if no column matched. Both values would still be -1, and their midpoint would say
    // nothing about the layout.
    ASSERT_GE(first, 0);
    EXPECT_NEAR((first + last) / 2.0, 100, 6) << first << ".." << last;
}

TEST(Cards, CardHeadingAndBadge) {
    Canvas canvas(400, 200, Theme::ColorContentBg);
    DrawCard(canvas.cr(), {10, 10, 380, 180});
    DrawCardHeading(canvas.cr(), 38, 10, 324, "CONNECTION", "Server and proxy configuration");
    EXPECT_TRUE(near(canvas.at(200, 150), rgbOf(Theme::ColorCard)));
    EXPECT_TRUE(near(canvas.at(200, 10), rgbOf(Theme::ColorBorder), 20));
    // The separator lies 96 below the y of 10 passed to DrawCardHeading, at row 106.
    EXPECT_TRUE(near(canvas.at(200, 106), rgbOf(Theme::ColorBorder), 10)) << "the separator";
    EXPECT_GT(canvas.countNear(38, 38, 200, 20, rgbOf(Theme::ColorAccent), 60), 10) << "the accent heading";
    // The point passed in is the badge's centre, not its corner. The returned rectangle tells the
    // caller how much room the badge took.
    const Rect badge = DrawBadge(canvas.cr(), {300, 160}, "12", Theme::ColorAccent, Theme::ColorTextPrimary);
    EXPECT_NEAR(badge.x + badge.width / 2, 300, 0.01);
    // Three pixels in from the left end on the middle row lands on the fill, before the digits
    // begin.
    EXPECT_TRUE(near(canvas.at(static_cast<int>(badge.x) + 3, 160), rgbOf(Theme::ColorAccent), 40));
}

}  // namespace
}  // namespace quorvin::test
