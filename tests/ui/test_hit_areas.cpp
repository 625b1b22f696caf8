// The hit list and its identifiers, and the pointer handlers of the view driven by synthetic
// events: hover, press, drag and wheel.
#include <gtest/gtest.h>

#include <set>

#include "ui/hit_areas.h"
#include "ui_support.h"

namespace quorvin::test {
namespace {

// Every identifier the window can register with `bookEntries` saved devices and the longest
// menu the frame can show.
std::vector<HitId> allIdentifiers(int bookEntries) {
    std::vector<HitId> ids = {HitID::CopyDeviceCode, HitID::ConnectPartner};
    // Both range loops walk consecutive values, so an identifier placed between the two ends joins
    // the check by itself. One placed outside them has to be added to a list here by hand, or its
    // uniqueness goes untested.
    for (HitId id = HitID::ToggleShowCursor; id <= HitID::ToggleAudio; ++id) ids.push_back(id);
    for (HitId id : {HitID::ToggleLaunchLogin, HitID::ToggleAutoRecord, HitID::ToggleUnattended, HitID::ToggleLockOnDisc,
                     HitID::ToggleBlankScreen, HitID::ToggleBetaChannel, HitID::UpdateAction, HitID::AddDevice,
                     HitID::ChangePhoto, HitID::RemovePhoto}) {
        ids.push_back(id);
    }
    for (HitId id = HitID::InputPartnerCode; id <= HitID::DropdownRecordingDisplay; ++id) ids.push_back(id);
    for (HitId id : {HitID::BrowseSavePath, HitID::OpenLogFolder, HitID::SendDiagnostics, HitID::LanguageToggle,
                     HitID::ModalDeviceName, HitID::ModalDeviceId, HitID::ModalUnattendedPassword, HitID::ModalSave,
                     HitID::ModalCancel, HitID::ModalDelete, HitID::RecentViewToggle, HitID::ApprovalAccept,
                     HitID::ApprovalReject, HitID::ApprovalAdClick, HitID::ConnectingCancel, HitID::InputConnectingPassword,
                     HitID::ConnectingSubmit, HitID::ApprovalToggleAudio, HitID::ApprovalToggleInput,
                     HitID::ApprovalToggleVideo, HitID::ApprovalToggleFileTransfer, HitID::WindowClose,
                     HitID::WindowMinimize, HitID::WindowZoom, HitID::ApplicationMenu}) {
        ids.push_back(id);
    }
    // A card's identifier is its base plus the card number, so two bases closer together than
    // kSessionCardIds would overlap. Listing every card of all five bases makes such an overlap
    // show up as a duplicate.
    for (int k = 0; k < kSessionCardIds; ++k) {
        for (HitId base : {HitID::SessionDisconnect, HitID::SessionInputControl, HitID::SessionVideoPause,
                           HitID::SessionAudioMute, HitID::SessionFileTransfer}) {
            ids.push_back(sessionCardId(base, k));
        }
    }
    for (int i = 0; i < kRecentEntryIds; ++i) {
        ids.push_back(recentConnectId(i));
        ids.push_back(recentRemoveId(i));
    }
    // The default display and eight more: the longest menu.
    for (int r = 0; r < 9; ++r) ids.push_back(dropdownItemId(r));
    // Saved devices are the one group here whose size the caller picks; the other groups have
    // fixed limits.
    for (int i = 0; i < bookEntries; ++i) {
        ids.push_back(addressBookConnectId(i));
        ids.push_back(addressBookEditId(i));
    }
    return ids;
}

TEST(HitIdentifiers, EveryIdentifierIsUniqueWhateverTheAddressBookHolds) {
    // Fifty entries just fill the numbers 200 to 299, connect and edit together. A hundred also
    // exercises the numbers given to entries 50 to 99, which must come from elsewhere.
    for (int entries : {0, 1, 50, 100}) {
        SCOPED_TRACE(entries);
        const auto ids = allIdentifiers(entries);
        std::set<HitId> seen;
        for (HitId id : ids) {
            EXPECT_NE(id, HitID::None);
            // The set's insert reports false in `second` when the value is already there, so the
            // failure names the repeated identifier. Only the second and later uses are reported,
            // not which two controls share the number.
            EXPECT_TRUE(seen.insert(id).second) << "identifier " << id << " is used twice";
        }
    }
}

TEST(HitIdentifiers, IndexedRangesKeepTheirFirstValuesAndDecodeBack) {
    // The first fifty saved devices keep the numbers they always had.
    EXPECT_EQ(addressBookConnectId(0), 200);
    // Connect identifiers end at 249 and edit identifiers start at 250. Simply counting on from
    // 200 would give entry 50 the number 250, which is entry 0's edit button.
    EXPECT_EQ(addressBookConnectId(49), 249);
    EXPECT_EQ(addressBookEditId(0), 250);
    EXPECT_EQ(addressBookEditId(49), 299);
    // Entry 50 is neither entry 0's edit button nor the Recent Connections view toggle.
    EXPECT_NE(addressBookConnectId(50), addressBookEditId(0));
    EXPECT_NE(addressBookEditId(50), HitID::RecentViewToggle);
    // The values straddle the change of range at 50 and include one far beyond it, so encoding and
    // decoding must switch ranges at the same index.
    for (int i : {0, 1, 49, 50, 51, 100, 12345}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(addressBookConnectEntry(addressBookConnectId(i)), i);
        EXPECT_EQ(addressBookEditEntry(addressBookEditId(i)), i);
        // Each decoder gives an empty result for the other kind of button. Emptiness is the test,
        // not the value, because entry 0 is a valid answer.
        EXPECT_FALSE(addressBookEditEntry(addressBookConnectId(i)));
        EXPECT_FALSE(addressBookConnectEntry(addressBookEditId(i)));
    }
    EXPECT_FALSE(addressBookConnectEntry(HitID::RecentViewToggle));
    // A negative index must give None. Plain arithmetic from 200 would yield 199, a number that
    // could pass for some other control.
    EXPECT_EQ(addressBookConnectId(-1), HitID::None);

    // The ninth row of the displays menu is no other control (the folder button least of all).
    EXPECT_NE(dropdownItemId(8), HitID::BrowseSavePath);
    // kMaxDropdownRows is an exclusive limit: rows below it survive the round trip, and the limit
    // itself already gives None.
    for (int r = 0; r < kMaxDropdownRows; ++r) EXPECT_EQ(dropdownItemRow(dropdownItemId(r)), r);
    EXPECT_EQ(dropdownItemId(kMaxDropdownRows), HitID::None);
    EXPECT_FALSE(dropdownItemRow(HitID::BrowseSavePath));

    // sessionCardOf returns the card number and writes the button's base through the pointer, so
    // one call tells both which button was hit and on which card.
    HitId base = HitID::None;
    EXPECT_EQ(sessionCardOf(HitID::SessionAudioMute + 3, &base), 3);
    EXPECT_EQ(base, HitID::SessionAudioMute);
    EXPECT_FALSE(sessionCardOf(HitID::ApprovalToggleAudio, &base));
    // Remove identifiers put entry 99 at 899, so with consecutive numbering entry 0 is at 800.
    // That number must not also decode as a connect button.
    EXPECT_EQ(recentRemoveEntry(899), 99);
    EXPECT_FALSE(recentConnectEntry(800));
}

TEST(HitList, TheLastRegisteredRectangleAnswersAndEdgesBelongToOneSide) {
    // Rectangle 1 covers 0 to 100 both ways and rectangle 2 covers 50 to 150, so they share the
    // square from 50 to 100. Rectangle 3 touches the right edge of 1 at x = 100 without
    // overlapping it, which shows that a shared edge has a single owner.
    HitRects hits;
    hits.addAction(1, {0, 0, 100, 100});
    hits.addInput(2, {50, 50, 100, 100});
    hits.addAction(3, {100, 0, 10, 10});
    EXPECT_EQ(hits.hitTest({75, 75}), 2) << "overlap: the later one";
    EXPECT_EQ(hits.kindAt({75, 75}), HitKind::Input);
    EXPECT_EQ(hits.hitTest({10, 10}), 1);
    EXPECT_EQ(hits.hitTest({0, 0}), 1) << "left and top edges are inside";
    EXPECT_EQ(hits.hitTest({100, 5}), 3) << "the right edge of 1 is outside it";
    EXPECT_EQ(hits.hitTest({149.9, 149.9}), 2);
    EXPECT_EQ(hits.hitTest({150, 150}), HitID::None);
    // Where nothing is registered the kind is empty, while hitTest answers None.
    EXPECT_FALSE(hits.kindAt({500, 500}));
}

class Pointer : public ViewTest {};

TEST_F(Pointer, SidebarHoverFollowsTheFixedBands) {
    render();
    struct Case {
        double x, y;
        int32_t hovered;
    };
    // Entries are 42 high and start 44 apart, so entry 0 covers y 116 up to but not including 158,
    // two units belong to nobody, and entry 1 starts at 160. After entry 5 ends at 378 a wider gap
    // runs to 392. The numbers are pages rather than positions: 6 is followed by 8. Across, the
    // band covers x from 0 up to but not including 220.
    const Case cases[] = {{10, 115, -1}, {10, 116, 0},  {10, 157.9, 0}, {10, 158, -1}, {10, 160, 1},  {10, 201, 1},
                          {10, 204, 2},  {10, 248, 3},  {10, 292, 4},   {10, 336, 5},  {10, 378, -1}, {10, 391, -1},
                          {10, 392, 6},  {10, 436, 8},  {10, 480, 9},   {10, 521, 9},  {10, 522, -1}, {219, 200, 1},
                          {220, 200, -1}, {-1, 200, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        view->mouseMoved({c.x, c.y});
        EXPECT_EQ(view->state().hoveredSidebarItem, c.hovered);
    }
    // The bands are the drawn entry boxes.
    for (int32_t page : kSidebarPages) {
        const Rect box = *QuorvinMainView::sidebarEntryBox(page);
        // The box's own top edge must map back to its page, which ties the hit bands to the drawn
        // boxes.
        EXPECT_EQ(QuorvinMainView::sidebarPageAt({20, box.y}), page);
        EXPECT_EQ(box.height, 42);
    }
    // Page 7 has no sidebar entry, which is why the hover cases above go from 6 to 8.
    EXPECT_FALSE(QuorvinMainView::sidebarEntryBox(7));
}

TEST_F(Pointer, MovesRepaintWhenTheHoverChangesAndAlwaysOverThePage) {
    render();
    view->mouseMoved({10, 130});
    int r = window.repaints;
    view->mouseMoved({12, 131});  // same entry
    // Within one entry nothing visible changes, so the move costs no repaint.
    EXPECT_EQ(window.repaints, r);
    view->mouseMoved({12, 170});
    EXPECT_EQ(window.repaints, r + 1);
    view->mouseMoved({500, 400});
    view->mouseMoved({501, 400});
    // Two repaints come from two moves: one leaves the sidebar for the page, the other shifts a
    // single unit over the page. The second counts too, because a move over the page repaints
    // without comparing what is hovered.
    EXPECT_EQ(window.repaints, r + 3);
    view->mouseMoved({10, 130});
    r = window.repaints;
    view->mouseExited();
    EXPECT_EQ(view->state().hoveredSidebarItem, -1);
    EXPECT_EQ(window.repaints, r + 1);
    view->mouseExited();
    // A second exit has no hover left to clear, so it must not repaint.
    EXPECT_EQ(window.repaints, r + 1);
    // Leaving from over the page ends the page's and the band's hover effects too.
    view->mouseMoved({975, 18});
    auto c = render();
    EXPECT_TRUE(near(c->at(966, 8), rgbOf(Theme::ColorDanger))) << "the close button under the pointer";
    r = window.repaints;
    view->mouseExited();
    EXPECT_EQ(window.repaints, r + 1);
    // The colour is read from a new frame because the exit only asks for a repaint; the frame
    // drawn earlier still shows the highlighted button.
    c = render();
    EXPECT_TRUE(near(c->at(966, 8), rgbOf(Theme::ColorWindowBg)));
}

TEST_F(Pointer, TheCursorShowsWhatLiesUnderThePointer) {
    view->setPageOverlayForTesting([](DrawContext& g, double left, double top, double) {
        g.registerAction(HitID::ChangePhoto, {left, top + 400, 100, 40});
        g.registerInput(HitID::InputNickname, {left + 50, top + 400, 100, 40});  // lies over the button's right half
    });
    render();
    struct Case {
        Point p;
        CursorKind cursor;
    };
    // The point at x = 320 lies in both rectangles and gets the text cursor, because the later
    // registration wins. The last point is over a sidebar entry, which keeps the arrow although it
    // can be clicked.
    for (const Case c : {Case{{260, 470}, CursorKind::PointingHand}, Case{{320, 470}, CursorKind::IBeam},
                         Case{{600, 650}, CursorKind::Arrow}, Case{{100, 130}, CursorKind::Arrow}}) {
        view->mouseMoved(c.p);
        EXPECT_EQ(window.cursor, c.cursor) << c.p.x << "," << c.p.y;
    }
}

TEST_F(Pointer, ASidebarClickSelectsThePageAndResetsScrollFocusAndMenu) {
    // All three values start away from their defaults, so the checks after the click prove a reset
    // and not merely an untouched state.
    view->state().scrollOffset = 120;
    view->state().openDropdown = HitID::DropdownLanguage;
    view->state().focusedInput = HitID::InputNickname;
    render();
    click(60, 250);  // Address Book
    EXPECT_EQ(view->state().currentPage, 3);
    EXPECT_EQ(view->state().scrollOffset, 0);
    EXPECT_EQ(view->state().openDropdown, 0);
    EXPECT_EQ(view->state().focusedInput, HitID::None);
    // A field had the focus before the click, yet nothing is saved: a page change drops the focus
    // without committing it, unlike a click on an empty spot of the page.
    EXPECT_EQ(saves, 0) << "changing the page does not save";
    // A click on the separator between the entries selects nothing.
    click(60, 385);
    EXPECT_EQ(view->state().currentPage, 3);
}

TEST_F(Pointer, TheTitleBandMovesAndZoomsTheWindowAndItsButtonsStillWork) {
    render();
    struct Case {
        const char* name;
        Point p;
        int clickCount;
        bool repeat;
        int drags, zooms, closes, minimizes, menus;
    };
    // The buttons lie inside the band, so a press on one must trigger that button alone and start
    // no drag. With a click count of 2 the band zooms whether or not the press is marked as a
    // repeat; a repeat with a count of 1 is ignored. The last case, at y = 40, is just under the
    // band.
    const Case cases[] = {
        {"press on an empty spot", {500, 10}, 1, false, 1, 0, 0, 0, 0},
        {"double click", {500, 10}, 2, false, 0, 1, 0, 0, 0},
        {"a double click's second report", {500, 10}, 2, true, 0, 1, 0, 0, 0},
        {"a repeat of a single press does nothing", {500, 10}, 1, true, 0, 0, 0, 0, 0},
        {"close button", {975, 18}, 1, false, 0, 0, 1, 0, 0},
        {"minimise button", {912, 18}, 1, false, 0, 0, 0, 1, 0},
        {"zoom button", {945, 18}, 1, false, 0, 1, 0, 0, 0},
        {"application menu button", {872, 18}, 1, false, 0, 0, 0, 0, 1},
        {"below the band", {500, 40}, 1, false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a fresh value zeroes the counters but keeps the same object, so each case
        // counts only its own calls.
        window = FakeWindow{};
        view->mouseDown({c.p, c.clickCount, c.repeat});
        EXPECT_EQ(window.drags, c.drags);
        EXPECT_EQ(window.zooms, c.zooms);
        EXPECT_EQ(window.closes, c.closes);
        EXPECT_EQ(window.minimizes, c.minimizes);
        EXPECT_EQ(window.menus, c.menus);
    }
    // With the device dialog or the connecting dialog up the band does not move the window.
    for (bool* flag : {&view->state().showAddDeviceModal, &view->state().showConnecting}) {
        *flag = true;
        render();
        window = FakeWindow{};
        view->mouseDown({{500, 10}, 1, false});
        view->mouseDown({{500, 10}, 2, false});
        // The sum covers both the single press and the double click, so neither may reach the
        // window.
        EXPECT_EQ(window.drags + window.zooms, 0);
        *flag = false;
    }
    view->state().showApproval = true;
    render();
    window = FakeWindow{};
    view->mouseDown({{500, 10}, 1, false});
    EXPECT_EQ(window.drags, 1) << "the approval dialog leaves the band alone";
}

// The clicks land at fixed spots because the page content starts at y = 56: 466 is 10 into the
// host field at 456, 516 is 10 into the port field at 506, 616 is below all three controls, and
// 568 is inside the switch at 556 to 580.
TEST_F(Pointer, ClicksFocusFieldsAndAClickElsewhereCommitsThem) {
    view->setPageOverlayForTesting([](DrawContext& g, double left, double top, double) {
        g.registerInput(HitID::InputServerHost, {left, top + 400, 200, 32});
        g.registerInput(HitID::InputServerPort, {left, top + 450, 200, 32});
        g.registerAction(HitID::ToggleAudio, {left, top + 500, 44, 24});
    });
    render();
    click(300, 466);
    EXPECT_EQ(view->state().focusedInput, HitID::InputServerHost);
    EXPECT_EQ(saves, 0);
    EXPECT_GE(window.firstResponder, 1);
    click(300, 516);
    EXPECT_EQ(view->state().focusedInput, HitID::InputServerPort);
    // Moving from one field to another counts as leaving the first, so its text is saved before
    // the second is edited.
    EXPECT_EQ(saves, 1) << "the field that had the focus is committed";
    click(300, 466 + 150);  // empty spot
    EXPECT_EQ(view->state().focusedInput, HitID::None);
    EXPECT_EQ(saves, 2);
    const int r = window.repaints;
    // The same empty spot is clicked again, now with no focus to give up. This pins down that
    // saving depends on a field having had the focus, not on the click.
    click(300, 466 + 150);  // nothing focused: nothing to do
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(window.repaints, r + 1) << "only the move's own repaint";
    // A switch flips and saves.
    const bool was = view->state().togAudio;
    click(250, 568);
    EXPECT_EQ(view->state().togAudio, !was);
    EXPECT_EQ(saves, 3);
}

class Menus : public ViewTest {
protected:
    // The overlay runs on every render and reads openDropdown afresh, so it draws whichever menu
    // the last click opened. Capturing `this` is sound because the base fixture's view and the
    // test end together.
    void SetUp() override {
        ViewTest::SetUp();
        // Two drop-downs and a switch under where the language menu opens.
        view->setPageOverlayForTesting([this](DrawContext& g, double left, double top, double) {
            const Rect lang{left, top + 100, 300, 32}, level{left + 350, top + 100, 300, 32};
            DrawDropdown(g, lang, "English", view->state().openDropdown == HitID::DropdownLanguage, HitID::DropdownLanguage);
            DrawDropdown(g, level, "Basic", view->state().openDropdown == HitID::DropdownLoggingLevel,
                         HitID::DropdownLoggingLevel);
            // The switch spans y 196 to 276, under the first two rows of the language menu, so a
            // row click that fell through would flip togAudio.
            g.registerAction(HitID::ToggleAudio, {left, top + 140, 300, 80});
            // The page reports where the open field was drawn. Without this the menu would have
            // the rectangle of an earlier field, or none, to hang from.
            if (isDropdown(view->state().openDropdown)) {
                view->state().openDropdownRect = view->state().openDropdown == HitID::DropdownLanguage ? lang : level;
            }
        });
        render();
    }
};

TEST_F(Menus, ARowChoosesEvenOverAControlBeneathIt) {
    click(300, 172);  // the language field
    ASSERT_EQ(view->state().openDropdown, HitID::DropdownLanguage);
    // hitTestUI is asked directly here, so a frame with the open menu has to be drawn first to put
    // its rows in the hit list.
    render();
    // The first row lies over the switch: the row answers.
    ASSERT_EQ(view->hitTestUI({300, 212}), dropdownItemId(0));
    click(300, 212);
    EXPECT_EQ(view->state().currentLang, Theme::LangTurkish);
    EXPECT_EQ(view->state().openDropdown, 0);
    EXPECT_EQ(saves, 1);
    // The switch starts off and must still be off: the row took the click and passed nothing on.
    EXPECT_EQ(view->state().togAudio, false);
    click(300, 172);
    // Rows are 36 high, so 212 + 36 = 248 falls in the second row, still above the switch.
    click(300, 212 + 36);
    EXPECT_EQ(view->state().currentLang, Theme::LangEnglish) << "the second row is English";
}

TEST_F(Menus, TheOpenFieldClosesItsMenuAndAnotherFieldOpensItsOwn) {
    click(300, 172);
    ASSERT_EQ(view->state().openDropdown, HitID::DropdownLanguage);
    click(300, 172);
    // A click that first closed the menu and then treated the field as freshly pressed would open
    // it again at once; the open field has to act as a toggle.
    EXPECT_EQ(view->state().openDropdown, 0) << "closed, not reopened";
    click(300, 172);
    // One click does both jobs: it closes the language menu and opens the logging menu.
    click(650, 172);
    EXPECT_EQ(view->state().openDropdown, HitID::DropdownLoggingLevel);
    // The first row is 40 below the middle of the field and each further row adds 36, so 172 + 40
    // + 72 = 284 is row 2, and the level chosen is the row number itself.
    click(650, 172 + 40 + 36 * 2);
    EXPECT_EQ(view->state().loggingLevel, 2);
    EXPECT_EQ(view->state().openDropdown, 0);
}

// Opening a menu is the other way, besides a page change, to lose the focus without a commit;
// saves would be 1 if the menu click were handled like a click on another field.
TEST_F(Menus, OpeningAMenuDropsTheFieldFocusWithoutSaving) {
    view->state().focusedInput = HitID::InputNickname;
    click(300, 172);
    EXPECT_EQ(view->state().focusedInput, HitID::None);
    EXPECT_EQ(saves, 0);
}

TEST_F(Menus, TheRecordingDisplayMenuListsTheDefaultAndEveryDisplayAndChoosesTheNinth) {
    displayRows = {"1 - 2560x1440 *", "2 - 1920x1080"};
    // Two displays give three rows, as the default row comes first.
    EXPECT_EQ(view->dropdownRows(HitID::DropdownRecordingDisplay).size(), 3u);
    displayRows.clear();
    // Nine displays would need ten rows with the default one. The list is cut at nine, so the last
    // display offered is the eighth.
    for (int i = 0; i < 9; ++i) displayRows.push_back(std::to_string(i + 1) + " - 1920x1080");
    const auto rows = view->dropdownRows(HitID::DropdownRecordingDisplay);
    ASSERT_EQ(rows.size(), 9u) << "the default row and eight displays at most";
    EXPECT_EQ(rows[0], "Primary Monitor (default)");
    // The ninth row opens the recording of the eighth display, not the folder picker.
    view->setPageOverlayForTesting([this](DrawContext& g, double left, double top, double) {
        const Rect field{left, top + 20, 300, 32};
        DrawDropdown(g, field, "x", true, HitID::DropdownRecordingDisplay);
        view->state().openDropdownRect = field;
    });
    // Counts calls of the folder picker, which must stay at zero when the ninth row is chosen.
    int browses = 0;
    view->actions().browseSavePath = [&] { ++browses; };
    render();
    click(300, 92);
    ASSERT_EQ(view->state().openDropdown, HitID::DropdownRecordingDisplay);
    render();
    // The row's rectangle comes from the hit list of the frame just drawn, so the test does not
    // depend on where the menu opens.
    const Rect row8 = *view->hitRects().rectOf(dropdownItemId(8));
    click(row8.x + 10, row8.y + 10);
    // Row 0 is the default, so a display's index is its row minus one: row 8 gives 7.
    EXPECT_EQ(view->state().recordingDisplayIndex, 7);
    EXPECT_EQ(browses, 0);
}

TEST_F(Pointer, TheScrollThumbDragsWithinItsLimitsAndTheWheelScrollsOnlyThePage) {
    // At 500 high the Dashboard (522 of content) no longer fits.
    auto c = render(1000, 500);
    // V is the height left for the page, 430 here, and M is the largest offset. With 522 of
    // content M is 92.
    const double V = 500 - 70, content = view->state().scrollContentHeight, M = content - V;
    ASSERT_GT(M, 0);
    const Rect track = view->state().scrollbarTrackRect;
    ASSERT_EQ(track.x, 1000 - 16);
    ASSERT_EQ(track.width, 16);
    EXPECT_EQ(track.y, 36 + view->state().scrollTitleHeight);

    view->mouseDown({{990, track.y + 5}, 1, false});
    EXPECT_TRUE(view->state().scrollDragging);
    struct Step {
        double y;
        double offset;
    };
    const double start = track.y + 5;
    // The thumb moves on a scale of V for the whole content, so 10 units of pointer travel scroll
    // 10 * 522 / 430, about 12.1. The two extreme steps show that the offset stops at M and at 0.
    for (const Step s : {Step{start + 10, 10 * content / V}, Step{start + 10000, M}, Step{start - 10000, 0}}) {
        view->mouseDragged({990, s.y});
        EXPECT_NEAR(view->state().scrollOffset, s.offset, 1e-9);
    }
    const int r = window.repaints;
    view->mouseUp({990, start});
    EXPECT_FALSE(view->state().scrollDragging);
    EXPECT_EQ(window.repaints, r + 1);
    // The button is up, so this move must be ignored; a drag flag left set would scroll the page
    // here.
    view->mouseDragged({990, start + 50});
    EXPECT_EQ(view->state().scrollOffset, 0) << "no drag after the release";

    struct Wheel {
        const char* name;
        double x;
        bool dialog;
        double delta;
        double offset;
    };
    // The rows build on each other, since the offset is not reset between them. A delta of -10
    // scrolls down by 20, twice its size with the sign turned; the next goes to the limit M. The
    // two blocked cases push upwards from M, so any scrolling they let through would show, and the
    // last one returns to 0.
    const Wheel wheels[] = {{"down", 600, false, -10, 20},
                            {"far down", 600, false, -10000, M},
                            {"over the sidebar", 100, false, 10000, M},
                            {"under the device dialog", 600, true, 10000, M},
                            {"far up", 600, false, 10000, 0}};
    for (const auto& w : wheels) {
        SCOPED_TRACE(w.name);
        view->state().showAddDeviceModal = w.dialog;
        view->scrollWheel({w.x, 300}, w.delta);
        EXPECT_NEAR(view->state().scrollOffset, w.offset, 1e-9);
    }
    view->state().showAddDeviceModal = false;

    // A page that fits does not scroll at all.
    render(1000, 800);
    // With 730 units for the page nothing overflows, so a press at the right edge finds no thumb
    // to grab and the wheel has no range to move in.
    view->mouseDown({{990, 200}, 1, false});
    EXPECT_FALSE(view->state().scrollDragging);
    view->scrollWheel({600, 300}, -100);
    EXPECT_EQ(view->state().scrollOffset, 0);
}

TEST_F(Pointer, TheDeviceDialogTakesEveryClickWhileOtherDialogsLetThemThrough) {
    int photos = 0;
    view->actions().changeProfilePhoto = [&] { ++photos; };
    view->setPageOverlayForTesting([](DrawContext& g, double left, double top, double) {
        g.registerAction(HitID::ChangePhoto, {left, top + 600, 100, 40});
    });
    {
        // The lock is confined to this block. A std::mutex cannot be taken twice by one thread, so
        // holding it into a render or click that locks the book would hang.
        AddressBook& book = view->addressBook();
        std::lock_guard<std::mutex> lock(book.mutex);
        book.entries = {{"Office", "123456789", ""}, {"Home", "987654321", ""}};
    }
    view->state().showAddDeviceModal = true;
    view->state().focusedInput = HitID::ModalDeviceName;
    render();
    // The page starts at y = 56, so this is 10 below the top of the photo button.
    click(300, 56 + 600 + 10);
    EXPECT_EQ(photos, 0);
    EXPECT_EQ(view->state().focusedInput, HitID::None) << "only the dialog's focus is cleared";
    EXPECT_TRUE(view->state().showAddDeviceModal);
    // This spot selects the Address Book page when no dialog is open; staying on page 0 shows that
    // the dialog took the click.
    click(60, 250);
    EXPECT_EQ(view->state().currentPage, 0) << "nor does the sidebar answer";

    // Delete of an edited entry removes it and closes the dialog.
    view->state().editDeviceIndex = 1;
    view->setPageOverlayForTesting({});
    render();
    // Index 1 is the second entry, so deleting must leave "Office" and remove "Home".
    const Rect del = *view->hitRects().rectOf(HitID::ModalDelete);
    click(del.x + 10, del.y + 10);
    EXPECT_FALSE(view->state().showAddDeviceModal);
    ASSERT_EQ(view->addressBook().entries.size(), 1u);
    EXPECT_EQ(view->addressBook().entries[0].label, "Office");

    // Under the connecting and approval dialogs the page's controls are hidden: a click on the
    // dimmed window reaches none of them.
    view->setPageOverlayForTesting([](DrawContext& g, double left, double top, double) {
        g.registerAction(HitID::ChangePhoto, {left, top + 600, 100, 40});
    });
    for (bool* dialog : {&view->state().showConnecting, &view->state().showApproval}) {
        *dialog = true;
        // The frame is drawn after the flag is set, because the click is answered from the hit
        // list of the last frame and that must be the one with the dialog.
        render();
        click(300, 56 + 600 + 10);
        EXPECT_EQ(photos, 0);
        *dialog = false;
    }
    render();
    click(300, 56 + 600 + 10);
    // The same click works once the dialogs are gone, which proves that the zero counts above came
    // from the dialogs and not from a missed button.
    EXPECT_EQ(photos, 1);
}

TEST_F(Pointer, RecentEntriesActOnDistinctPartnersAndTheirIndexIsCheckedAtTheClick) {
    {
        ConnectionHistory& h = view->connectionHistory();
        std::lock_guard<std::mutex> lock(h.mutex);
        // The list shown is made of distinct partners with a code: the empty one and the second
        // 111111111 are skipped. Three entries remain, 0 for 111111111, 1 for 222222222 and 2 for
        // 333333333, so an entry's index is not its record's index.
        for (const char* id : {"111111111", "", "222222222", "111111111", "333333333"}) {
            ConnectionRecord r;
            r.partnerId = id;
            r.direction = "outgoing";
            r.timestamp = "2026-01-01T00:00:00Z";
            h.records.push_back(r);
        }
    }
    view->setPageOverlayForTesting([](DrawContext& g, double left, double top, double) {
        // Four connect buttons are registered by hand for three entries, so the last one carries
        // an index past the end, as a stale frame could.
        for (int i = 0; i < 4; ++i) g.registerAction(recentConnectId(i), {left + 60.0 * i, top + 600, 50, 40});
        g.registerAction(recentRemoveId(1), {left, top + 650, 50, 40});
    });
    render();
    click(260, 666);
    click(260 + 120, 666);
    click(260 + 180, 666);  // a fourth entry does not exist: nothing but a repaint
    EXPECT_EQ(codesConnected, (std::vector<std::string>{"111111111", "333333333"}));
    // Removes entry 1, which is record 2. Using the entry number directly on the records would
    // have erased the empty one instead.
    click(260, 716);
    std::vector<std::string> left;
    for (const auto& r : view->connectionHistory().records) left.push_back(r.partnerId);
    EXPECT_EQ(left, (std::vector<std::string>{"111111111", "", "111111111", "333333333"}));
}

TEST_F(Pointer, TheLanguageFlagFlipsTheLanguageAndSaves) {
    render();
    const Rect flag = *view->hitRects().rectOf(HitID::LanguageToggle);
    EXPECT_EQ(flag.y, 800 - 34);
    EXPECT_EQ(flag.height, 34);
    // The rectangle ends at 990: the label stops at 986 and the clickable area reaches 4 further.
    EXPECT_EQ(flag.maxX(), 1000 - 14 + 4) << "the flag and its label end 14 before the edge";
    click(flag.x + 10, flag.y + 10);
    EXPECT_EQ(view->state().currentLang, Theme::LangTurkish);
    EXPECT_EQ(saves, 1);
    render();
    // The rectangle is looked up again after the render, since the label is now drawn in the other
    // language and the old position may no longer fit.
    const Rect tr = *view->hitRects().rectOf(HitID::LanguageToggle);
    click(tr.x + 10, tr.y + 10);
    EXPECT_EQ(view->state().currentLang, Theme::LangEnglish);
}

}  // namespace
}  // namespace quorvin::test
