// The file-transfer window's own pieces under X: the browser pane (row order, the parent row,
// the Type and Size columns, Up over both kinds of host path, the history and Back, the path
// box's list, double clicks), the transfer card's states and texts, the window's layout at its
// smallest size, and the pure helpers of its actions (the safe-name check, the error texts, the
// conflict dialog's comparison).
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "ui/file_browser_pane.h"
#include "ui/file_transfer_window.h"
#include "ui/transfer_card.h"
#include "gtk_support.h"

namespace quorvin::test {
namespace {

using ui::FileBrowserPane;
using ui::TransferCard;
using Entry = ui::files::Entry;

// Real GTK widgets are built and driven by direct method calls, then read back through their
// accessors. In the pane cases the callbacks only record what was asked for, and the test plays
// the host by handing a listing to navigateTo. Cases with a whole window bind the main queue
// first, poll the loop until the layout settles, close the window, drain the loop and only then
// unbind. The FileTransferActions cases at the end use plain functions and run without a display.
class TransferPieces : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running, so no widget is created
        // without a display. Pane inherits this check.
        if (!haveGtk()) GTEST_SKIP() << "no X display";
    }
};

// ---- the browser pane ------------------------------------------------------------------------

class Pane : public TransferPieces {
protected:
    // Starts afresh with a new pane and empty records, so one test can call it several times, for
    // either side. Language 1 is English. The callbacks answer nothing: after a request the pane
    // shows no new folder until the test calls navigateTo.
    void make(bool remote) {
        pane = std::make_unique<FileBrowserPane>(remote, "/home/bob");
        asked.clear();
        refreshes = 0;
        pane->setLang(1);
        pane->onNavigate = [this](const std::string& p) { asked.push_back(p); };
        pane->onRefresh = [this] { ++refreshes; };
    }
    // Gives the rows in displayed order, the parent row included, so an index here is also the row
    // number that cellText and activateRow take.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : pane->entries()) out.push_back(e.name);
        return out;
    }
    std::unique_ptr<FileBrowserPane> pane;
    std::vector<std::string> asked;
    int refreshes = 0;
};

TEST_F(Pane, ShowsFoldersFirstCaseInsensitivelyUnderAParentRowExceptAtARoot) {
    make(true);
    const std::vector<Entry> listing = {{"beta", false, 10, 0},     {"Zeta", true, 0, 0},
                                        {"alpha", false, 1536, 0}, {"Beta2", false, 5, 0},
                                        {"archive.TAR.GZ", false, 1, 0}, {"Makefile", false, 1, 0},
                                        {"photo.HEIC", false, 1, 0}};
    // The listing has no ".." entry; the pane adds it as row 0, so the sorted entries start at row
    // 1.
    pane->navigateTo("/Users/bob", listing);
    EXPECT_EQ(names(), (std::vector<std::string>{"..", "Zeta", "alpha", "archive.TAR.GZ", "beta", "Beta2", "Makefile",
                                                 "photo.HEIC"}));
    // The parent row shows nothing but its name; a folder no size; the Type column by extension.
    EXPECT_EQ(pane->cellText(0, FileBrowserPane::ColType), "");
    EXPECT_EQ(pane->cellText(0, FileBrowserPane::ColSize), "");
    EXPECT_EQ(pane->cellText(1, FileBrowserPane::ColType), "Folder");
    EXPECT_EQ(pane->cellText(1, FileBrowserPane::ColSize), "");
    EXPECT_EQ(pane->cellText(2, FileBrowserPane::ColSize), "1.50 KiB");
    EXPECT_EQ(pane->cellText(3, FileBrowserPane::ColType), "Archive");
    EXPECT_EQ(pane->cellText(6, FileBrowserPane::ColType), "File");
    EXPECT_EQ(pane->cellText(7, FileBrowserPane::ColType), "HEIC File");
    EXPECT_EQ(pane->iconName(0), "go-up-symbolic");
    EXPECT_EQ(pane->iconName(1), "folder");
    EXPECT_EQ(pane->iconName(2), "text-x-generic");
    // No new listing is given here: changing the language must rewrite the rows already shown.
    pane->setLang(0);
    EXPECT_EQ(pane->cellText(1, FileBrowserPane::ColType), "Klasör");
    EXPECT_EQ(pane->cellText(6, FileBrowserPane::ColType), "Dosya");

    for (const char* root : {"/", "", "C:", "C:\\"}) {
        // The empty path counts as a root too, so it gets no parent row, just like "/" and a bare
        // drive.
        pane->navigateTo(root, {{"x", false, 1, 0}});
        EXPECT_EQ(names(), std::vector<std::string>{"x"}) << root;
    }
}

TEST_F(Pane, UpWalksBothKindsOfPathAndStopsAtRoots) {
    struct Case {
        bool remote;
        const char* from;
        const char* up;  // nullptr: nothing asked
    };
    const Case cases[] = {
        {true, "C:\\Users\\bob\\", "C:\\Users"}, {true, "C:\\Users", "C:\\"}, {true, "C:\\", nullptr},
        {true, "/home", "/"},                     {true, "/", nullptr},         {true, "", nullptr},
        {false, "/Users", "/"},                   {false, "/", nullptr},
    };
    for (const Case& c : cases) {
        make(c.remote);
        // Being handed a listing sets the current folder but asks for nothing, so whatever is in
        // the record afterwards came from goUp.
        pane->navigateTo(c.from, {});
        pane->goUp();
        if (c.up) {
            EXPECT_EQ(asked, std::vector<std::string>{c.up}) << c.from;
        } else {
            EXPECT_TRUE(asked.empty()) << c.from;
        }
    }
    // The parent row goes up; a file does nothing; a folder opens with the host's separator.
    make(true);
    // After sorting, row 0 is the parent, row 1 is "bob" and row 2 is "notes.txt".
    pane->navigateTo("C:\\Users", {{"bob", true, 0, 0}, {"notes.txt", false, 3, 0}});
    pane->activateRow(2);
    EXPECT_TRUE(asked.empty());
    pane->activateRow(0);
    pane->activateRow(1);
    // Row 7 is past the end and must be ignored.
    pane->activateRow(7);
    // Activating the parent row only asks; the current folder stays "C:\Users" until a listing
    // arrives. That is why the next activation gives "C:\Users\bob" and not "C:\bob".
    EXPECT_EQ(asked, (std::vector<std::string>{"C:\\", "C:\\Users\\bob"}));
    make(false);
    pane->goHome();
    EXPECT_EQ(asked, std::vector<std::string>{"/home/bob"});
    make(true);
    // A remote pane asks for home with an empty path and does not use the "/home/bob" it was built
    // with.
    pane->goHome();
    pane->refresh();
    EXPECT_EQ(asked, std::vector<std::string>{""});
    // Refresh goes through its own callback, so it leaves no path in the record.
    EXPECT_EQ(refreshes, 1);
}

TEST_F(Pane, KeepsFiftyFoldersOfHistoryBackWalksThemAndARefreshAddsNone) {
    make(false);
    // The reset makes "/d0" current, so the listing that follows for the same folder counts as a
    // refresh and Back stays off.
    pane->reset("/d0");  // as the window does when it is shown
    pane->navigateTo("/d0", {});
    EXPECT_FALSE(pane->backEnabled());
    // The 51 moves leave "/d0" to "/d50". That is one over the cap of 50, so "/d0" drops out and
    // "/d1" becomes the oldest.
    for (int i = 1; i <= 51; ++i) pane->navigateTo("/d" + std::to_string(i), {});
    ASSERT_EQ(pane->history().paths().size(), 50u);
    EXPECT_EQ(pane->history().paths().front(), "/d1");
    pane->navigateTo("/d51", {});  // a refresh
    EXPECT_EQ(pane->history().paths().size(), 50u);
    EXPECT_TRUE(pane->backEnabled());

    // Back asks for the last folder left and makes it current at once, so its listing pushes
    // nothing.
    pane->goBack();
    EXPECT_EQ(asked, std::vector<std::string>{"/d50"});
    EXPECT_EQ(pane->currentPath(), "/d50");
    // The listing that answers Back. If Back had left "/d51" as the current folder, this call
    // would push it and the history would be 50 long again, sending the next Back forward.
    pane->navigateTo("/d50", {});
    EXPECT_EQ(pane->history().paths().size(), 49u);
    // No listing is delivered between these calls, so quick repeated clicks on Back must each take
    // one more path off.
    for (int i = 0; i < 49; ++i) pane->goBack();
    EXPECT_FALSE(pane->backEnabled());
    // With the history empty, Back must ask for nothing, not for an empty path, which a remote
    // pane uses to ask for home.
    const size_t before = asked.size();
    pane->goBack();
    EXPECT_EQ(asked.size(), before);

    // The path box's list only grows, one item per folder; typing navigates on Enter only.
    make(true);
    pane->navigateTo("/a", {});
    pane->navigateTo("/b", {});
    // The second visit to "/a" changes the text in the box but adds no second item and does not
    // reorder the list.
    pane->navigateTo("/a", {});
    EXPECT_EQ(pane->pathItems(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(pane->pathText(), "/a");
    // An empty entry is ignored, so only "/typed" reaches the callback.
    pane->pathEntered("");
    pane->pathEntered("/typed");
    EXPECT_EQ(asked, std::vector<std::string>{"/typed"});
}

TEST_F(Pane, SelectedPathsLeaveOutTheParentRowAndKeepFolders) {
    make(true);
    pane->navigateTo("C:\\Users", {{"bob", true, 0, 0}, {"a.txt", false, 3, 0}, {"b.txt", false, 3, 0}});
    // The rows are "..", "bob", "a.txt" and "b.txt". They are selected out of order on purpose,
    // since the selection is read back in ascending order.
    pane->selectRows({3, 0, 1});
    EXPECT_EQ(pane->selectedRows(), (std::vector<int>{0, 1, 3}));
    // Row 0 stays selected but gives no path, so a transfer never takes the parent folder along
    // with the chosen items.
    EXPECT_EQ(pane->selectedFilePaths(), (std::vector<std::string>{"C:\\Users\\bob", "C:\\Users\\b.txt"}));
    EXPECT_EQ(pane->entryAt(-1), nullptr);
    // There are four rows with the parent, so 4 is the first index past the end; it gives null
    // just as a negative one does.
    EXPECT_EQ(pane->entryAt(4), nullptr);
}

// ---- the transfer card ---------------------------------------------------------------------

TEST_F(TransferPieces, ACardGoesFromWaitingThroughProgressToFinishedOrFailed) {
    struct Case {
        int lang;
        const char* waiting;
        const char* uploading;
        const char* finished;
        const char* failed;
    };
    for (const Case& c : {Case{1, "Waiting", "Uploading", "Finished (Upload)", "Transfer failed"},
                          Case{0, "Bekliyor", "Yükleniyor", "Tamamlandı (Yükleme)", "Transfer başarısız"}}) {
        // Times are passed to updateProgress as plain seconds, so the speed can be checked without
        // waiting.
        TransferCard card("t1", "a.bin", true, 3u << 20, c.lang);
        EXPECT_EQ(card.status(), TransferCard::Waiting);
        EXPECT_EQ(card.statusText(), c.waiting);
        // The 3 MiB total is already known from the constructor, but a waiting card shows only the
        // bytes done.
        EXPECT_EQ(card.sizeText(), "0 B");
        // The first sample shows no speed; half a second and 512 KiB later, 1 MiB/s.
        card.updateProgress(1u << 20, 3u << 20, 100.0);
        EXPECT_EQ(card.status(), TransferCard::Running);
        EXPECT_EQ(card.sizeText(), "1.00 MiB / 3.00 MiB (33.3%)");
        EXPECT_EQ(card.statusText(), c.uploading);
        EXPECT_EQ(card.iconName(), "go-up-symbolic");
        // 512 KiB in 0.5 s is 1 MiB/s. The first sample, at 100.0, only gave the starting point.
        card.updateProgress((1u << 20) + (512u << 10), 3u << 20, 100.5);
        EXPECT_EQ(card.statusText(), std::string(c.uploading) + " (1.00 MiB/s)");
        // A count that went down gives no wrapped, huge speed.
        card.updateProgress(1000, 3u << 20, 101.0);
        EXPECT_EQ(card.statusText(), std::string(c.uploading) + " (1.00 MiB/s)");
        card.markComplete();
        EXPECT_EQ(card.statusText(), c.finished);
        EXPECT_EQ(card.colourClass(), "ft-green");
        // An error is accepted even after the card was marked complete, and it replaces the text,
        // icon and colour. An empty code falls back to the general failure text.
        card.markError("");
        EXPECT_EQ(card.statusText(), c.failed);
        EXPECT_EQ(card.iconName(), "dialog-warning-symbolic");
        EXPECT_EQ(card.colourClass(), "ft-red");
    }
    // Finished without a total, the size shows the bytes done; a download has its own icon.
    TransferCard card("t2", "b.bin", false, 0, 1);
    // The total is zero, so the text is the bytes alone: 1536 / 1024 = 1.50 KiB, with no
    // percentage.
    card.setBytesTransferred(1536);
    card.markComplete();
    EXPECT_EQ(card.sizeText(), "1.50 KiB");
    TransferCard running("t3", "c.bin", false, 10, 1);
    running.updateProgress(5, 10, 1.0);
    EXPECT_EQ(running.iconName(), "go-down-symbolic");
    // A single sample gives no speed yet, so the status has no speed in brackets.
    EXPECT_EQ(running.statusText(), "Downloading");
}

// ---- the window's layout -------------------------------------------------------------------

TEST_F(TransferPieces, AtItsSmallestTheWindowGivesEachPane440AndTheTransferList212) {
    // Bound before the window is created, because work the window posts to the main queue needs a
    // loop to run it. The inner scope ends the window's local handle before the loop is drained
    // and the queue unbound.
    platform::bindMainQueueToGLib(nullptr);
    {
        auto window = ui::FileTransferWindow::create({});
        // Set before the window is shown, so the title and status are in English when they are
        // read.
        window->lang = 1;
        window->showWindow();
        // The two panes and the transfer list take 440 + 440 + 212 = 1092 of the 1100 pixels,
        // which leaves 8 for everything between and around them.
        gtk_window_resize(GTK_WINDOW(window->window()), 1100, 500);
        auto width = [](GtkWidget* w) { return gtk_widget_get_allocated_width(w); };
        // GTK carries out a resize later, from the main loop, so the widths are polled and not
        // read straight after the call.
        EXPECT_TRUE(loopUntil([&] {
            return width(window->localPane().widget()) == 440 && width(window->remotePane().widget()) == 440 &&
                   width(window->transferList()) == 212;
        })) << width(window->localPane().widget()) << " " << width(window->remotePane().widget()) << " "
            << width(window->transferList());
        EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(window->window())), std::string("File Transfer"));
        // Without a connection the buttons stay off and the host side waits.
        EXPECT_FALSE(gtk_widget_get_sensitive(window->uploadButton()));
        EXPECT_EQ(window->statusText(), "Waiting for file channel...");
        // Calling the handlers directly gets past the disabled upload button, so they must
        // themselves refuse to start a transfer without a connection.
        window->uploadClicked();
        window->downloadClicked();
        EXPECT_TRUE(window->cards().empty());
        window->close();
        EXPECT_FALSE(window->isVisible());
    }
    // Runs whatever the closed window still has queued, so that nothing is left over for the next
    // test once the queue is unbound.
    loopUntil([] { return !g_main_context_pending(nullptr); });
    platform::unbindMainQueue();
}

// A size is shown whole: the Size column is at least as wide as every size text in the table's
// own font, however large the file.
TEST_F(Pane, TheSizeColumnShowsEverySizeWhole) {
    make(false);
    // Chosen for long texts in each unit. 1,073,741,823 is one byte short of 1 GiB and so stays in
    // MiB as "1024.00 MiB", and 8,000,000,000,000 becomes "7450.58 GiB".
    const std::vector<Entry> listing = {{"a", false, 200'000'000, 0},          {"b", false, 1'073'741'823, 0},
                                        {"c", false, 10'000'000'000, 0},       {"d", false, 999'999, 0},
                                        {"e", false, 8'000'000'000'000ull, 0}, {"f", false, 1023, 0}};
    pane->navigateTo("/home/bob", listing);
    GtkTreeViewColumn* size = pane->column(FileBrowserPane::ColSize);
    // Only used in the failure message. The check below compares with the minimum width, so the
    // text has to fit even when the column is squeezed as far as it goes.
    const int columnWidth = std::max(gtk_tree_view_column_get_fixed_width(size), gtk_tree_view_column_get_min_width(size));
    // A layout made from the table uses the table's own font, so the measured pixels are those of
    // the cells. The caller owns it and must release it.
    PangoLayout* layout = gtk_widget_create_pango_layout(pane->table(), nullptr);
    // Starts at 1 because row 0 is the parent row, whose size is blank. The last entry is
    // therefore at listing.size(), not one less.
    for (int row = 1; row <= static_cast<int>(listing.size()); ++row) {
        const std::string text = pane->cellText(row, FileBrowserPane::ColSize);
        int width = 0;
        pango_layout_set_text(layout, text.c_str(), -1);
        pango_layout_get_pixel_size(layout, &width, nullptr);
        EXPECT_LT(width, gtk_tree_view_column_get_min_width(size)) << text << " in a column of " << columnWidth;
    }
    g_object_unref(layout);
    // Row 1 is "a": 200,000,000 / 1,048,576 = 190.73.
    EXPECT_EQ(pane->cellText(1, FileBrowserPane::ColSize), "190.73 MiB");
}

// At the window's default size both panes show every column whole in either language: the
// Type, Size and Modified columns are as wide as their widest text and title, and the four fit
// in the pane without scrolling sideways.
TEST_F(TransferPieces, AtItsDefaultSizeEveryColumnShowsItsTextsWhole) {
    platform::bindMainQueueToGLib(nullptr);
    // Both languages are tried because the titles and type names differ in length, and a column
    // must fit the wider of them.
    for (int32_t lang : {0, 1}) {
        SCOPED_TRACE(lang);
        auto window = ui::FileTransferWindow::create({});
        window->lang = lang;
        window->showWindow();
        // The local pane's own listing of its home folder comes first.
        ASSERT_TRUE(loopUntil([&] { return window->localListingsDone() >= 1; }));
        const int64_t december = 1798124700;  // 2026-12-24, a two-digit month and day
        const std::vector<Entry> listing = {{"slides.ppt", false, 1'073'741'823, december},
                                            {"sheet.xlsx", false, 8'000'000'000'000ull, december},
                                            {"setup.exe", false, 999'999, december},
                                            {"Folder", true, 0, december}};
        // Given only after the pane's own home listing has finished; one that arrived later would
        // replace these rows.
        window->localPane().navigateTo("/home/bob", listing);
        window->remotePane().navigateTo("/Users/bob", listing);
        // One more than the listing, for the parent row. Without this check the row numbers used
        // below could point past the end.
        ASSERT_EQ(window->remotePane().entries().size(), listing.size() + 1);
        auto width = [](GtkWidget* w) { return gtk_widget_get_allocated_width(w); };
        ASSERT_TRUE(loopUntil([&] {
            return width(window->localPane().widget()) == 440 && width(window->remotePane().widget()) == 440 &&
                   width(window->remotePane().table()) > 0;
        })) << width(window->localPane().widget());
        // And the tables have been laid out with their columns' widths.
        ASSERT_TRUE(loopUntil([&] {
            for (FileBrowserPane* pane : {&window->localPane(), &window->remotePane()})
                for (auto column : {FileBrowserPane::ColType, FileBrowserPane::ColSize, FileBrowserPane::ColDate}) {
                    GtkTreeViewColumn* c = pane->column(column);
                    // Until the table is laid out, a column's actual width can differ from its
                    // fixed one, and measuring too early would compare the texts with a stale
                    // value.
                    if (gtk_tree_view_column_get_width(c) != gtk_tree_view_column_get_fixed_width(c)) return false;
                }
            return true;
        }));
        for (FileBrowserPane* pane : {&window->localPane(), &window->remotePane()}) {
            GtkWidget* table = pane->table();
            PangoLayout* layout = gtk_widget_create_pango_layout(table, nullptr);
            auto textWidth = [&](const std::string& text) {
                int w = 0;
                pango_layout_set_text(layout, text.c_str(), -1);
                pango_layout_get_pixel_size(layout, &w, nullptr);
                return w;
            };
            int separator = 0;
            // The tree view takes this style value out of the cell's room, so it is added to the
            // text and its padding when the needed width is worked out.
            gtk_widget_style_get(table, "horizontal-separator", &separator, nullptr);
            int total = 0;
            for (auto column : {FileBrowserPane::ColName, FileBrowserPane::ColType, FileBrowserPane::ColSize,
                                FileBrowserPane::ColDate}) {
                GtkTreeViewColumn* c = pane->column(column);
                const int columnWidth = gtk_tree_view_column_get_width(c);
                total += columnWidth;
                // The name column counts towards the total, but its texts are not measured: a file
                // name has no fixed widest form.
                if (column == FileBrowserPane::ColName) continue;
                int xpad = 0;
                GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(c));
                g_object_get(cells->data, "xpad", &xpad, nullptr);
                // The list belongs to the caller, but the cell renderers in it still belong to the
                // column, so only the list is freed.
                g_list_free(cells);
                // The title is measured along with the cells, since in a column of short texts it
                // may be the widest.
                std::vector<std::string> texts = {gtk_tree_view_column_get_title(c)};
                for (int row = 1; row <= static_cast<int>(listing.size()); ++row) texts.push_back(pane->cellText(row, column));
                for (const std::string& text : texts)
                    EXPECT_LE(textWidth(text) + 2 * xpad + separator, columnWidth)
                        << "\"" << text << "\" in a column of " << columnWidth;
            }
            // Only the year and month are compared, because the day depends on the local time
            // zone.
            EXPECT_EQ(pane->cellText(1, FileBrowserPane::ColDate).substr(0, 8), "2026-12-");
            EXPECT_LE(total, width(table)) << "the table scrolls sideways";
            g_object_unref(layout);
        }
        // Each language gets its own window, which is closed before the next one is built.
        window->close();
    }
    loopUntil([] { return !g_main_context_pending(nullptr); });
    platform::unbindMainQueue();
}

// The window is dark on its own: with a light desktop theme and no dark preference in the
// process, its ground, tables, path boxes, buttons and transfer list are dark with light text.
TEST_F(TransferPieces, TheWindowIsDarkWhateverTheDesktopsTheme) {
    platform::bindMainQueueToGLib(nullptr);
    GtkSettings* settings = gtk_settings_get_default();
    gboolean preferDark = FALSE;
    gchar* theme = nullptr;
    // These settings hold for the whole process, so the old values are kept and put back at the
    // end; otherwise later tests would run under the theme set here. The theme name is a copy that
    // has to be freed.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
    // Adwaita without the dark preference is the light variant, so any dark colour found below
    // must come from the window's own styling.
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita", nullptr);
    {
        auto window = ui::FileTransferWindow::create({});
        window->lang = 1;
        window->showWindow();
        // The weights add up to 1, so black gives 0 and white gives 1, and one threshold serves
        // for any hue.
        const auto luminance = [](const GdkRGBA& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; };
        const std::pair<const char*, GtkWidget*> dark[] = {
            {"window", window->window()},
            {"local table", window->localPane().table()},
            {"remote table", window->remotePane().table()},
            {"path box entry", gtk_bin_get_child(GTK_BIN(window->remotePane().pathBox()))},
            {"upload button", window->uploadButton()},
            {"transfer list", window->transferList()},
        };
        for (const auto& [what, widget] : dark) {
            GtkStyleContext* context = gtk_widget_get_style_context(widget);
            // Reading this property returns a newly allocated colour, which is freed at the end of
            // each pass. The text colour is written into a local and needs no freeing.
            GdkRGBA* ground = nullptr;
            GdkRGBA ink{};
            gtk_style_context_get(context, gtk_style_context_get_state(context), "background-color", &ground, nullptr);
            gtk_style_context_get_color(context, gtk_style_context_get_state(context), &ink);
            ASSERT_NE(ground, nullptr) << what;
            // Without this check a fully transparent ground could pass as dark: its channels may
            // all be 0 although the light theme shows through.
            EXPECT_GT(ground->alpha, 0.9) << what;
            EXPECT_LT(luminance(*ground), 0.3) << what;
            EXPECT_GT(luminance(ink), 0.7) << what;
            gdk_rgba_free(ground);
        }
        window->close();
    }
    loopUntil([] { return !g_main_context_pending(nullptr); });
    // Restored after the window is closed and the loop is drained, so the theme change does not
    // reach a window still on show. The name is freed only after it has been set.
    g_object_set(settings, "gtk-application-prefer-dark-theme", preferDark, "gtk-theme-name", theme, nullptr);
    g_free(theme);
    platform::unbindMainQueue();
}

// ---- pure helpers of the actions -----------------------------------------------------------

TEST(FileTransferActions, RefusesHostNamesThatAreNotOnePlainComponent) {
    // The last name is built with an explicit length of 3 so that its zero byte survives. Built
    // from the literal alone it would end at "a", which is an accepted name.
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("../evil"),
                                   std::string("a/b"), std::string("/etc/passwd"), std::string("a\\b"),
                                   std::string("a\0b", 3)}) {
        EXPECT_FALSE(ui::IsSafeLocalName(bad)) << bad;
    }
    // Three dots are an ordinary name; only "." and ".." have a meaning of their own. A leading
    // dot, spaces and letters outside ASCII are accepted too.
    for (const char* good : {"a", "...", ".hidden", "report v2.pdf", "ünïcode.txt"})
        EXPECT_TRUE(ui::IsSafeLocalName(good)) << good;
}

TEST(FileTransferActions, ErrorCodesReadAsTheUsersTextInBothLanguages) {
    struct Case {
        const char* code;
        const char* turkish;
        const char* english;
    };
    // Keys must match exactly: "disk_too_slow" is about the local disk, while "Disk too slow" is
    // the host's report about its own. A text that is not in the table comes back unchanged in
    // both languages, so a new host message is still shown.
    const Case cases[] = {
        {"", "Transfer başarısız", "Transfer failed"},
        {"rejected_by_remote", "Uzak tarafça reddedildi", "Rejected by remote"},
        {"timed_out", "Zaman aşımı", "Timed out waiting for remote accept"},
        {"cannot_open_local", "Yerel dosya açılamadı", "Cannot open local file"},
        {"cannot_write_local", "Dosya yazılamadı", "Cannot write file"},
        {"cancelled_by_remote", "Uzak tarafça iptal edildi", "Cancelled by remote"},
        {"cancelled_by_local", "İptal edildi", "Cancelled"},
        {"File not found", "Dosya bulunamadı", "File not found"},
        {"a text the host made up", "a text the host made up", "a text the host made up"},
        {"Cannot write file", "Dosya yazılamadı", "Cannot write file"},
        {"Not a regular file", "Normal bir dosya değil", "Not a regular file"},
        {"Too many transfers", "Aynı anda çok fazla aktarım", "Too many transfers"},
        {"disk_too_slow", "Yerel disk yetişemiyor", "Local disk too slow"},
        // Why a transfer ended, as the host or the flow control saw it, and the session's end.
        {"Disk too slow", "Uzak bilgisayarın diski yetişemiyor", "Host's disk too slow"},
        {"Disk not responding", "Yerel sürücü bir dakikadır yanıt vermiyor", "Local disk not responding for a minute"},
        {"remote_disk_stalled", "Uzak bilgisayarın diski bir dakikadır yanıt vermiyor",
         "Host's disk not responding for a minute"},
        {"session_ended", "Oturum sona erdi", "Session ended"},
        {"host_not_confirmed", "Uzak bilgisayar dosyayı kaydettiğini onaylamadı", "The host did not confirm the file"},
    };
    for (const Case& c : cases) {
        // Language 0 is Turkish and 1 is English, as in the panes and cards.
        EXPECT_EQ(ui::TransferErrorText(c.code, 0), c.turkish) << c.code;
        EXPECT_EQ(ui::TransferErrorText(c.code, 1), c.english) << c.code;
    }
    // A listing's error: the client's own in both languages, the host's known texts in the
    // user's language, and one it made up as it came.
    EXPECT_EQ(ui::ListingErrorText("listing_too_large", 0), "Klasör listelenemeyecek kadar büyük");
    EXPECT_EQ(ui::ListingErrorText("listing_too_large", 1), "Folder too large to list");
    EXPECT_EQ(ui::ListingErrorText("Directory not found", 0), "Klasör bulunamadı");
    EXPECT_EQ(ui::ListingErrorText("Directory not found", 1), "Directory not found");
    EXPECT_EQ(ui::ListingErrorText("a text the host made up", 0), "a text the host made up");
}

TEST(FileTransferActions, TheComparisonMarksTheNewerAndTheLargerSide) {
    // A time of zero means the date is not known. The function takes no language, so this word is
    // the same in both.
    EXPECT_EQ(ui::FormatDateReadable(0), "Unknown");
    // A remote file that is later but smaller: "(newer)" on the source, "(larger)" on the
    // existing file.
    const std::string text = ui::ConflictComparison(1, "a.txt", 100, 2000000000, "a.txt", 2048, 1000000000);
    // The expected dates come from the same function as the text under test, so the comparison
    // holds in any time zone.
    const std::string newer = ui::FormatDateReadable(2000000000), older = ui::FormatDateReadable(1000000000);
    // The two marks are decided separately: 2000000000 is later than 1000000000, so the source is
    // newer, while 2048 bytes against 100 make the existing file larger.
    EXPECT_EQ(text, "Source file:\n  a.txt\n  " + newer + " (newer)  |  100 B\n\nExisting file:\n  a.txt\n  " + older +
                        "  |  2.00 KiB (larger)");
    // With equal times and equal sizes neither side gets a mark, so a tie must not count as newer
    // or larger.
    const std::string same = ui::ConflictComparison(0, "b", 5, 7, "b", 5, 7);
    EXPECT_EQ(same.find("(newer)"), std::string::npos);
    EXPECT_EQ(same.find("(larger)"), std::string::npos);
    // A search from the end limited to position 0 matches only at the very start, so this checks
    // that the text begins with the source's heading.
    EXPECT_EQ(same.rfind("Kaynak dosya:", 0), 0u);
    EXPECT_NE(same.find("Mevcut dosya:"), std::string::npos);
}

}  // namespace
}  // namespace quorvin::test
