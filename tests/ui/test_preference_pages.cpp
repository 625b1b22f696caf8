// The Settings, Security, Identity and About pages as the view paints them (texts, boxes and
// colours read from the drawing recorder), and what their controls change: the settings file,
// the host, the autostart entry, the stored profile photo.
#include <gtest/gtest.h>

#include <cairo.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/launch_at_login.h"
#include "base/paths.h"
#include "flow_support.h"
#include "platform/file_picker.h"
#include "ui/profile_photo.h"
#include "ui_support.h"

namespace quorvin::test {
namespace {

namespace fs = std::filesystem;

// Values of state().currentPage written out as numbers; they have to follow the view's own page
// numbering.
constexpr int kSettingsPage = 5, kSecurityPage = 4, kIdentityPage = 6, kAboutPage = 9;

// Reads in binary, so two files can be compared byte for byte. A path that cannot be opened gives
// an empty string and no error.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small PNG: opaque red, or a red dot on a transparent ground.
void writePng(const std::string& path, bool transparentGround) {
    // A new ARGB32 surface starts fully transparent, so leaving out the paint is enough to get the
    // transparent ground.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
    cairo_t* cr = cairo_create(s);
    if (!transparentGround) {
        cairo_set_source_rgb(cr, 0.9, 0.1, 0.1);
        cairo_paint(cr);
    } else {
        cairo_set_source_rgb(cr, 0.9, 0.1, 0.1);
        // 6.3 is slightly more than a full turn of 2π, about 6.283, so the circle closes.
        cairo_arc(cr, 20, 20, 6, 0, 6.3);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
}

// The page's cards: the card-coloured fills of radius 10, top to bottom.
std::vector<Rect> cardsOf(const DrawRecorder& rec) {
    // The list keeps the order of painting and is not sorted. A card painted with another colour
    // or radius drops out and shifts the indexes the tests use.
    std::vector<Rect> out;
    for (const auto& f : rec.fills) {
        if (f.color == Theme::ColorCard && f.radius == 10) out.push_back(f.rect);
    }
    return out;
}

// Finds the needle inside longer texts as well, which a check that a secret appears nowhere on the
// page depends on.
bool anyTextContains(const DrawRecorder& rec, std::string_view needle) {
    for (const auto& t : rec.texts) {
        if (t.text.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Fixture for painting one page and clicking on it. paint() and press() both clear the recorder
// and draw again, so rec holds the latest painting and a test can go from one press to the next
// without painting in between.
class PreferencePages : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        platform::installFilePicker(picker);
    }
    // The picker is installed for the whole process and not for one view, so it is taken out again
    // before the base class clears up.
    void TearDown() override {
        platform::installFilePicker(nullptr);
        ViewTest::TearDown();
    }
    // Paints the page into the recorder (cleared first).
    void paint(int page, int width = 1000, int height = 800) {
        // Sets the page and nothing else. The scroll offset stays as it is, so a test that wants a
        // scrolled page sets the offset before calling this.
        view->state().currentPage = page;
        rec.clear();
        render(width, height);
    }
    // Clicks the middle of a control of the last painting, wherever the page has scrolled it.
    void press(HitId id) {
        // The rectangle comes from the last painting, so a paint() has to come first. If the
        // control is missing, ASSERT_TRUE leaves this helper but not the test, which carries on
        // with its next line.
        const auto r = view->hitRects().rectOf(id);
        ASSERT_TRUE(r) << "control " << id << " was not drawn";
        const Point p{r->x + r->width / 2, r->y + r->height / 2};
        view->mouseDown({p, 1, false});
        view->mouseUp(p);
        rec.clear();
        // Draws at the default size of render(), not at the size an earlier paint() was given.
        render();
    }

    DrawRecorder rec;
    std::shared_ptr<platform::headless::ScriptedFilePicker> picker =
        std::make_shared<platform::headless::ScriptedFilePicker>();
};

// The card is as wide as the content up to 720 points and then stops growing: 719 gives 719, while
// 1200 still gives 720 with the left edge at 248.
TEST_F(PreferencePages, CardsShrinkBelow720PointsAndStayLeftAlignedAbove) {
    struct Case {
        double contentWidth, card;
    };
    for (const Case c : {Case{719, 719}, Case{720, 720}, Case{1200, 720}}) {
        SCOPED_TRACE(c.contentWidth);
        // The inverse of the page's layout: 248 points to the left of the content and 28 to the
        // right. A content width of 719 therefore needs a view 995 wide.
        const int viewWidth = static_cast<int>(c.contentWidth) + 248 + 28;
        paint(kSettingsPage, viewWidth);
        const auto cards = cardsOf(rec);
        ASSERT_EQ(cards.size(), 5u);
        // Each top is the previous top plus that card's height plus a gap of 16, for instance 112
        // + 230 + 16 = 358 = 112 + 246. A card that changes height moves all those below it and
        // the content height checked further down.
        const double tops[] = {112, 112 + 246, 112 + 572, 112 + 938, 112 + 1224};
        const double heights[] = {230, 310, 350, 270, 298};
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(cards[i], (Rect{248, tops[i], c.card, heights[i]}));
        }
        // The columns follow the inner width w.
        const double w = c.card - 56, r = 0.8 * w;
        // The inner width leaves 28 points on each side, so it starts at 248 + 28 = 276. For a 720
        // card w is 664 and r is 531.2, which puts the field at x = 408.8. Such products are not
        // exact in floating point, hence the tolerance.
        const Rect host = *view->hitRects().rectOf(HitID::InputServerHost);
        EXPECT_NEAR(host.x, 276 + 0.2 * w, 1e-9);
        EXPECT_NEAR(host.width, 0.72 * r, 1e-9);
        EXPECT_NEAR(view->hitRects().rectOf(HitID::InputServerPort)->x, 276 + 0.2 * w + 0.77 * r, 1e-9);
        EXPECT_NEAR(view->hitRects().rectOf(HitID::DropdownLoggingLevel)->width, 0.65 * w - 92, 1e-9);
        // Aligned to the right: with w = 664 it runs from 896 to 940, the inner edge 276 + w. Its
        // y starts from 358, the top of the second card.
        EXPECT_EQ(*view->hitRects().rectOf(HitID::ToggleAllowResChange), (Rect{276 + w - 44, 358 + 234 + 8, 44, 24}));
        // 1336 is the top of the fifth card, 112 + 1224.
        EXPECT_EQ(*view->hitRects().rectOf(HitID::BrowseSavePath), (Rect{276 + w - 44, 1336 + 158, 44, 32}));
        // The bottom of the last card, 1336 + 298; the width has no influence on it.
        EXPECT_EQ(view->state().scrollContentHeight, 1634);
        EXPECT_EQ(view->state().scrollTitleHeight, 76);
    }
}

TEST_F(PreferencePages, TheTitleBandCoversCardsScrolledUnderIt) {
    view->state().scrollOffset = 300;
    paint(kSettingsPage);
    // The page's title, not the sidebar's entry.
    const auto title = std::find_if(rec.texts.begin(), rec.texts.end(),
                                    [](const auto& t) { return t.text == "Settings" && t.rect.x == 248; });
    ASSERT_NE(title, rec.texts.end());
    EXPECT_EQ(title->rect.y, 56) << "the title does not scroll";
    // The band is drawn after the cards, over them.
    auto c = render();
    // Scrolled by 300, the second card covers y from 58 to 368, so without the band this pixel
    // would have the card's colour. The recorder lists what was drawn but not what ends up on top,
    // so a real pixel is read.
    EXPECT_TRUE(near(c->at(600, 100), rgbOf(Theme::ColorContentBg)));
    // Comes to -70: the field's rectangle scrolls with its card and stays listed even above the
    // top edge.
    EXPECT_EQ(view->hitRects().rectOf(HitID::InputServerHost)->y, 112 + 118 - 300);
}

TEST_F(PreferencePages, AnUnknownLoggingLevelShowsVerboseAndMarksNoRow) {
    // The menu offers levels 0 to 2, so 5 belongs to no row.
    view->state().loggingLevel = 5;
    paint(kSettingsPage);
    const Rect box = *view->hitRects().rectOf(HitID::DropdownLoggingLevel);
    const DrawRecorder::Text* shown = rec.find("Verbose");
    ASSERT_TRUE(shown);
    // Tests a point just inside the text's corner, to make sure this "Verbose" is the one in the
    // box.
    EXPECT_TRUE(box.contains({shown->rect.x + 1, shown->rect.y + 1}));
    press(HitID::DropdownLoggingLevel);
    ASSERT_EQ(view->state().openDropdown, HitID::DropdownLoggingLevel);
    for (const char* row : {"Off", "Basic", "Verbose"}) {
        // Searched from the end, because the open menu is painted after the page. From the front,
        // "Verbose" would find the box's own text and not the menu row.
        const auto it = std::find_if(rec.texts.rbegin(), rec.texts.rend(), [&](const auto& t) { return t.text == row; });
        ASSERT_NE(it, rec.texts.rend()) << row;
        EXPECT_EQ(it->color, Theme::ColorTextPrimary) << row << " is not marked";
    }
    press(dropdownItemId(2));
    EXPECT_EQ(view->state().loggingLevel, 2);
    // Opening the menu saves nothing; choosing a row saves once.
    EXPECT_EQ(saves, 1);
}

TEST_F(PreferencePages, TheRecordingDisplayMenuFollowsTheDisplaysAndItsLastRowIsNoPicker) {
    int browses = 0;
    // Replaces the view's folder action with a counter, so that a menu row mistaken for a "browse"
    // row would show up.
    view->actions().browseSavePath = [&] { ++browses; };
    struct Case {
        int displays;
        int32_t index;
        const char* boxText;
    };
    // The stored index counts from 0 and the row texts from 1, so index 1 shows "2 - 1920x1080".
    // An index whose display is absent shows the default text, while the stored value stays for
    // when the display comes back.
    for (const Case c : {Case{0, -1, "Primary Monitor (default)"}, Case{0, 1, "Primary Monitor (default)"},
                         Case{2, 1, "2 - 1920x1080"}, Case{8, 7, "8 - 1920x1080"}}) {
        SCOPED_TRACE(c.displays);
        displayRows.clear();
        for (int i = 0; i < c.displays; ++i) displayRows.push_back(std::to_string(i + 1) + " - 1920x1080");
        view->state().recordingDisplayIndex = c.index;
        paint(kSettingsPage);
        const Rect box = *view->hitRects().rectOf(HitID::DropdownRecordingDisplay);
        // Takes the first text that begins inside the box, whatever it says, so that a wrong one
        // is reported by its content.
        const auto it = std::find_if(rec.texts.begin(), rec.texts.end(),
                                     [&](const auto& t) { return box.contains({t.rect.x + 1, t.rect.y + 1}); });
        ASSERT_NE(it, rec.texts.end());
        EXPECT_EQ(it->text, c.boxText);
        EXPECT_EQ(view->state().recordingDisplayIndex, c.index) << "drawing keeps the stored value";
    }
    // Eight displays: the ninth row chooses the eighth display and opens no folder picker.
    view->state().scrollOffset = 900;
    // Scrolled by 900, the lower cards come into a painting 800 high: the fifth one starts at 436
    // and no longer at 1336. The eight displays of the last case are still listed.
    paint(kSettingsPage);
    press(HitID::DropdownRecordingDisplay);
    // Row ids count from 0 and the first row is the default, so id 8 stands for display index 7.
    press(dropdownItemId(8));
    EXPECT_EQ(view->state().recordingDisplayIndex, 7);
    EXPECT_EQ(browses, 0);
}

TEST_F(PreferencePages, TheFolderPickerFillsTheSavePathAndACancelChangesNothing) {
    paint(kSettingsPage);
    // Scripts a single answer, and it must be there before the press, since the picker is asked
    // during the click.
    picker->answer("/media/films/rec");
    press(HitID::BrowseSavePath);
    ASSERT_EQ(picker->requests().size(), 1u);
    EXPECT_EQ(picker->requests()[0].kind, platform::PickKind::Folder);
    EXPECT_TRUE(picker->requests()[0].createFolders);
    EXPECT_EQ(view->inputTextFor(HitID::InputRecordingPath).text(), "/media/films/rec");
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(rec.find("/media/films/rec")) << "the field shows it at once";
    press(HitID::BrowseSavePath);  // the script is used up: a cancel
    EXPECT_EQ(view->inputTextFor(HitID::InputRecordingPath).text(), "/media/films/rec");
    // Still the one save from before: a cancel must not write the settings again.
    EXPECT_EQ(saves, 1);
}

// Leaving a field is what saves, even with nothing typed. The first click leaves no field and so
// saves nothing; the second moves the focus from server to port and saves once, not once for each
// field.
TEST_F(PreferencePages, FocusingThePortFieldFromTheServerFieldSavesOnce) {
    paint(kSettingsPage);
    press(HitID::InputServerHost);
    EXPECT_EQ(saves, 0);
    press(HitID::InputServerPort);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(view->state().focusedInput, HitID::InputServerPort);
}

TEST_F(PreferencePages, ThePasswordShowsOneBulletPerCharacterAndNeverItsText) {
    view->inputTextFor(HitID::InputAccessPassword).setText("s3cr3");
    view->state().togUnattended = false;
    paint(kSecurityPage);
    auto cards = cardsOf(rec);
    ASSERT_EQ(cards.size(), 2u);
    // Without the password row the first card is 182 high; with it 222. The card below follows by
    // the same 40 points, from 310 to 350.
    EXPECT_EQ(cards[0].height, 182);
    EXPECT_EQ(cards[1].y, 112 + 182 + 16);
    EXPECT_FALSE(view->hitRects().rectOf(HitID::InputAccessPassword)) << "the row is hidden";

    press(HitID::ToggleUnattended);
    EXPECT_TRUE(view->state().togUnattended);
    cards = cardsOf(rec);
    EXPECT_EQ(cards[0].height, 222);
    EXPECT_EQ(cards[1].y, 112 + 222 + 16);
    // Five bullets for the five characters of "s3cr3".
    EXPECT_TRUE(rec.find("\u2022\u2022\u2022\u2022\u2022"));
    EXPECT_FALSE(anyTextContains(rec, "s3cr3"));
    // Focused and being edited: still bullets.
    press(HitID::InputAccessPassword);
    type("x");
    // type() does not go through press(), so the recorder is cleared and the page painted by hand.
    rec.clear();
    render();
    EXPECT_FALSE(anyTextContains(rec, "s3cr3"));
    // Looks through every text of the painting, so a label that contained an "x" would fail here
    // too.
    EXPECT_FALSE(anyTextContains(rec, "x"));
    EXPECT_TRUE(anyTextContains(rec, "\u2022\u2022\u2022\u2022\u2022\u2022"));
    // Empty: the placeholder.
    view->inputTextFor(HitID::InputAccessPassword).clear();
    // The earlier press left the field focused; the placeholder is checked without focus.
    view->state().focusedInput = HitID::None;
    paint(kSecurityPage);
    EXPECT_TRUE(rec.find("Set a password..."));
}

TEST_F(PreferencePages, TheIdentityModeFallsBackToTheComputerNameAndNicknameShowsItsField) {
    view->state().displayNameMode = 7;
    paint(kIdentityPage);
    // Painting itself puts an unknown mode back to 0 in the state, unlike the recording display
    // index, which drawing leaves alone.
    EXPECT_EQ(view->state().displayNameMode, 0);
    EXPECT_FALSE(view->hitRects().rectOf(HitID::InputNickname));
    EXPECT_GE(std::count_if(rec.texts.begin(), rec.texts.end(), [](const auto& t) { return t.text == "Computer Name"; }),
              2);
    view->state().displayNameMode = 1;
    paint(kIdentityPage);
    EXPECT_TRUE(view->hitRects().rectOf(HitID::InputNickname));
    EXPECT_TRUE(rec.find("Enter nickname..."));
    view->inputTextFor(HitID::InputNickname).setText("Ada");
    paint(kIdentityPage);
    EXPECT_TRUE(rec.find("Ada"));
}

TEST_F(PreferencePages, AboutShowsTheStatusBarsVersionAndTheRealPlatformAndHasNoControls) {
    paint(kAboutPage);
    const auto versions = std::count_if(rec.texts.begin(), rec.texts.end(),
                                        [](const auto& t) { return t.text == QuorvinMainView::versionText(Theme::LangEnglish); });
    // Compared with versionText() and not with a literal, so a new version number needs no change
    // here.
    EXPECT_EQ(versions, 2) << "once on the page, once in the status bar";
#if defined(__x86_64__)
    EXPECT_TRUE(rec.find("Linux (x86-64)"));
#endif
    EXPECT_TRUE(rec.find(QuorvinMainView::platformText()));
    const DrawRecorder::Text* site = rec.find(QuorvinMainView::kMakerWebsite);
    ASSERT_TRUE(site);
    EXPECT_EQ(site->color, Theme::ColorAccent);
    // Every clickable rectangle must end within the top 36 points or begin in the bottom 34, at y
    // = 766 or lower. Nothing in between may react, the website text included.
    for (const auto& h : view->hitRects().rects()) {
        EXPECT_TRUE(h.rect.maxY() <= 36 || h.rect.y >= 800 - 34) << "a control on the page: " << h.identifier;
    }
}

// ---------------------------------------------------------------------------------------------
// The stored profile photo

class ProfilePhoto : public PreferencePages {
protected:
    // Writes PNG data whatever the name says, so the photo.JPG used below is a PNG inside. The
    // name matters just for what the stored copy is called.
    std::string source(const std::string& name, bool transparent = false) {
        const std::string p = root_ + "/" + name;
        writePng(p, transparent);
        return p;
    }
};

TEST_F(ProfilePhoto, TheCopyIsNamedAfterThePickedFilesExtension) {
    struct Case {
        const char* picked;
        const char* stored;
    };
    // The text after the last dot counts and keeps its case: "a.b.jpeg" gives "jpeg". A leading
    // dot does not start an extension, so ".hidden" is treated like "noext" and becomes
    // "profile.png".
    for (const Case c : {Case{"photo.JPG", "profile.JPG"}, Case{"noext", "profile.png"}, Case{".hidden", "profile.png"},
                         Case{"a.b.jpeg", "profile.jpeg"}}) {
        EXPECT_EQ(profilePhotoFileName("/x/" + std::string(c.picked)), c.stored) << c.picked;
    }
    const std::string picked = source("photo.JPG");
    picker->answer(picked);
    paint(kIdentityPage);
    press(HitID::ChangePhoto);
    const std::string stored = path("profile.JPG");
    EXPECT_EQ(readAll(stored), readAll(picked));
    // The settings point at the stored copy and not at the picked file, so the photo does not
    // depend on the original staying where it was.
    EXPECT_EQ(view->appSettings().profilePicturePath, stored);
    EXPECT_TRUE(view->state().profileImage);
    EXPECT_EQ(saves, 1);
    const auto requests = picker->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, platform::PickKind::File);
    // Compared as a vector, so the order of the types counts too.
    EXPECT_EQ(requests[0].mimeTypes, (std::vector<std::string>{"image/png", "image/jpeg", "image/bmp"}));
}

TEST_F(ProfilePhoto, PickingTheStoredCopyKeepsItAndAFailedCopyKeepsTheOldPhoto) {
    const std::string first = source("first.png");
    view->useProfilePhoto(first);
    const std::string stored = path("profile.png");
    ASSERT_EQ(readAll(stored), readAll(first));
    // Kept in memory because the next call has the same file as source and target, where opening
    // the target for writing first would empty it.
    const std::string bytes = readAll(stored);

    view->useProfilePhoto(stored);
    EXPECT_EQ(readAll(stored), bytes) << "the stored copy picked again is not lost";
    EXPECT_EQ(view->appSettings().profilePicturePath, stored);
    EXPECT_TRUE(view->state().profileImage);

    // A source that cannot be read (a folder named like a picture): the old copy stays.
    const std::string unreadable = root_ + "/broken.png";
    fs::create_directories(unreadable);
    view->useProfilePhoto(unreadable);
    EXPECT_EQ(readAll(stored), bytes);
    // The setting moves on to the new path although nothing could be copied, and with no readable
    // picture there the image is empty. What survives is the old copy on disk.
    EXPECT_EQ(view->appSettings().profilePicturePath, unreadable) << "used from where it lies";
    EXPECT_FALSE(view->state().profileImage);
    // A copy that fails must also clear up after itself: no file whose name starts with
    // ".profile." may remain beside the stored photo.
    for (const auto& e : fs::directory_iterator(dir_)) {
        EXPECT_EQ(e.path().filename().string().rfind(".profile.", 0), std::string::npos) << "temporary left behind";
    }
}

TEST_F(ProfilePhoto, APickedPhotoGetsItsInsetLookAtOnceAndRemovingKeepsTheFile) {
    view->useProfilePhoto(source("logo.png", true));
    EXPECT_TRUE(view->state().profileIsTransparent);
    EXPECT_TRUE(view->state().profileDominantColor);
    // The second photo replaces the first one's look as well, so the flag must not stay set from
    // the logo.
    view->useProfilePhoto(source("opaque.png", false));
    EXPECT_FALSE(view->state().profileIsTransparent);

    paint(kIdentityPage);
    press(HitID::RemovePhoto);
    EXPECT_FALSE(view->state().profileImage);
    EXPECT_FALSE(view->state().profileIsTransparent);
    EXPECT_TRUE(view->appSettings().profilePicturePath.empty());
    EXPECT_TRUE(fs::exists(path("profile.png"))) << "the stored file stays on disk";
}

// ---------------------------------------------------------------------------------------------
// Settings that reach beyond the file: the host, the autostart entry

class PreferenceFlows : public FlowTest {
protected:
    // The configuration folder is redirected into the test's own directory before the view exists,
    // so nothing reads or writes the autostart entry of the user running the tests. The old value
    // is copied into a string, since the pointer from getenv() may not survive the setenv() that
    // follows.
    void SetUp() override {
        FlowTest::SetUp();
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old) oldConfig_ = old;
        ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        makeView();
        state().currentPage = kSettingsPage;
    }
    // A variable that was not set is removed again and not set to an empty string; the optional
    // keeps the two apart.
    void TearDown() override {
        if (oldConfig_) {
            ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        FlowTest::TearDown();
    }
    // A newly built object shows what reached the settings file, not what the view holds in
    // memory.
    AppSettings reread() { return AppSettings(); }

    std::optional<std::string> oldConfig_;
};

TEST_F(PreferenceFlows, TheResolutionSwitchTellsTheHostAtOnceAndIsSaved) {
    // Counted first, because the host may have been told the setting while the view was being
    // made; one more call is what the click must add.
    const size_t before = host->allowResolution.size();
    clickControl(HitID::ToggleAllowResChange);
    ASSERT_EQ(host->allowResolution.size(), before + 1);
    EXPECT_TRUE(host->allowResolution.back());
    EXPECT_TRUE(reread().allowRemoteResolutionChange);
    clickControl(HitID::ToggleAllowResChange);
    EXPECT_FALSE(host->allowResolution.back());
    EXPECT_FALSE(reread().allowRemoteResolutionChange);
}

TEST_F(PreferenceFlows, TheStartupSwitchWritesAndRemovesTheAutostartEntry) {
    const std::string entry = root_ + "/config/autostart/quorvin-viewer.desktop";
    // Confirms the redirection before the first click writes anything.
    ASSERT_EQ(autostartEntryPath(), entry);
    clickControl(HitID::ToggleLaunchLogin);
    ASSERT_TRUE(fs::exists(entry));
    const std::string text = readAll(entry);
    EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"" + currentExecutablePath() + "\""), std::string::npos) << text;
    EXPECT_TRUE(reread().launchAtLogin);
    clickControl(HitID::ToggleLaunchLogin);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(reread().launchAtLogin);

    // An entry that cannot be written: the switch stays off, as the desktop will behave.
    fs::create_directories(entry + "/blocker");
    // A folder with something in it now stands at the entry's path, so neither writing the file
    // nor renaming one over it can work. Both the switch and the saved setting must then say off.
    clickControl(HitID::ToggleLaunchLogin);
    EXPECT_FALSE(state().togLaunchLogin);
    EXPECT_FALSE(reread().launchAtLogin);
}

// Switched on, or pointed at another folder or display while on, the automatic recording is
// the host's to try at once (a viewer may be watching); switched off, or any other change, it is not.
TEST_F(PreferenceFlows, TheAutoRecordSwitchAndItsFolderAskTheHostToRecordNow) {
    // Counts over the host's whole log at each call, so the numbers below are running totals: 1
    // after switching on, 2 after the new folder.
    const auto asks = [&] { return std::count(host->operations.begin(), host->operations.end(), "recording-settings"); };
    clickControl(HitID::ToggleAutoRecord);
    ASSERT_TRUE(reread().autoRecordSessions);
    EXPECT_EQ(asks(), 1);
    clickControl(HitID::ToggleShowCursor);
    EXPECT_EQ(asks(), 1) << "another setting leaves the recording alone";
    clickControl(HitID::InputRecordingPath);
    view->insertText("/srv/rec");
    KeyEvent ret;
    ret.key = Key::Return;
    // Return finishes the edit; the new folder is then saved and the host asked in the same step.
    view->keyDown(ret);
    ASSERT_EQ(reread().recordingSavePath, "/srv/rec");
    EXPECT_EQ(asks(), 2);
    clickControl(HitID::ToggleAutoRecord);
    EXPECT_FALSE(reread().autoRecordSessions);
    EXPECT_EQ(asks(), 2) << "switched off, nothing is tried";
}

// Two layers of escaping meet here. Inside the quoted argument a quote or dollar sign gets a
// backslash, and the desktop file's string rules double that backslash, so the file holds two
// before each. The outer quotes keep the space in "My Apps" from splitting the path, and the
// newline right after them shows that no argument follows.
TEST(AutostartEntry, QuotesThePathAsOneArgument) {
    const std::string e = autostartEntry("/opt/My Apps/quorvin \"x\"$1");
    EXPECT_NE(e.find("Exec=\"/opt/My Apps/quorvin \\\\\"x\\\\\"\\\\$1\"\n"), std::string::npos) << e;
}

}  // namespace
}  // namespace quorvin::test
