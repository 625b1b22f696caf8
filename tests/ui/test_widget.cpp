// The view inside a real GTK window (under the test X server): the band as the window's title
// bar, painting, and keys and clicks as GTK delivers them, through the input-method context.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "ui/main_view_widget.h"
#include "gtk_support.h"
#include "ui_support.h"

namespace quorvin::test {
namespace {

bool gtkReady() {
    static const bool ready = [] {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return false;
        // The plain input method of GTK itself: dead keys and compose, nothing from the desktop.
        ::setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ready;
}

// Runs the main loop until `done` holds, bounded.
bool waitFor(const std::function<bool()>& done) { return loopUntil(done); }

class Widget : public ViewTest {
protected:
    void SetUp() override {
        if (!gtkReady()) GTEST_SKIP() << "no X display";
        ViewTest::SetUp();
        toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        widget = std::make_unique<MainViewWidget>(*view, GTK_WINDOW(toplevel));
        gtk_window_set_default_size(GTK_WINDOW(toplevel), 1000, 800 - MainViewWidget::kBandHeight);
        gtk_widget_show_all(toplevel);
        ASSERT_TRUE(waitFor([&] { return widget->paintCount() > 0; })) << "the window was never painted";
    }
    void TearDown() override {
        if (!toplevel) return;
        widget.reset();
        gtk_widget_destroy(toplevel);
        while (gtk_events_pending()) gtk_main_iteration();
        ViewTest::TearDown();
    }

    void sendKey(guint keyval, guint16 keycode = 0, GdkModifierType state = GdkModifierType(0)) {
        for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* e = gdk_event_new(type);
            e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget->content())));
            e->key.send_event = TRUE;
            e->key.keyval = keyval;
            e->key.state = state;
            e->key.hardware_keycode = keycode;
            e->key.time = GDK_CURRENT_TIME;
            gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
            gtk_widget_event(widget->content(), e);
            gdk_event_free(e);
        }
    }
    void press(GtkWidget* w, double x, double y, GdkEventType type = GDK_BUTTON_PRESS) {
        GdkEvent* e = gdk_event_new(type);
        e->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
        e->button.send_event = TRUE;
        e->button.button = 1;
        e->button.x = x;
        e->button.y = y;
        e->button.time = GDK_CURRENT_TIME;
        gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(w, e);
        gdk_event_free(e);
    }
    const std::string& field(HitId id) { return view->inputTextFor(id).text(); }

    GtkWidget* toplevel = nullptr;
    std::unique_ptr<MainViewWidget> widget;
};

TEST_F(Widget, TheBandIsTheWindowsTitleBarAndBothPartsPaintTheOneView) {
    EXPECT_EQ(gtk_window_get_titlebar(GTK_WINDOW(toplevel)), widget->band());
    EXPECT_EQ(gtk_widget_get_allocated_height(widget->band()), MainViewWidget::kBandHeight);
    // The painting from GTK filled the view's hit list: the window's own buttons sit in the band.
    const auto close = view->hitRects().rectOf(HitID::WindowClose);
    ASSERT_TRUE(close);
    EXPECT_LT(close->maxY(), MainViewWidget::kBandHeight);
    EXPECT_TRUE(view->hitRects().rectOf(HitID::LanguageToggle));
}

TEST_F(Widget, TypedKeysCommittedByTheInputMethodFollowTheFieldsRules) {
    view->state().focusedInput = HitID::InputNickname;
    sendKey(GDK_KEY_a);
    sendKey(GDK_KEY_scedilla);  // a key of its own for a letter outside ASCII: not typed
    EXPECT_EQ(field(HitID::InputNickname), "a");
    // A dead key composes: the accented letter is text the input method inserts.
    sendKey(GDK_KEY_dead_acute);
    EXPECT_EQ(field(HitID::InputNickname), "a");
    sendKey(GDK_KEY_e);
    EXPECT_EQ(field(HitID::InputNickname), "a\xc3\xa9");
    sendKey(GDK_KEY_BackSpace);
    EXPECT_EQ(field(HitID::InputNickname), "a") << "the accented letter goes whole";

    view->state().focusedInput = HitID::InputPartnerCode;
    for (guint k : {GDK_KEY_4, GDK_KEY_x, GDK_KEY_2}) sendKey(k);
    EXPECT_EQ(field(HitID::InputPartnerCode), "42");
    sendKey(GDK_KEY_Return);
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(view->state().focusedInput, HitID::None);
    // Without a focused field a key is not the view's and goes on to the window.
    sendKey(GDK_KEY_q);
    EXPECT_EQ(field(HitID::InputPartnerCode), "42");
}

TEST_F(Widget, CtrlOnTheVKeyPastesTheClipboard) {
    // A selection of this process's own, so that other programs on the display cannot change
    // it under the test.
    const std::string selection = "QUORVIN_UI_TEST_" + std::to_string(::getpid());
    widget->setClipboardSelectionForTesting(selection.c_str());
    gtk_clipboard_set_text(gtk_clipboard_get(gdk_atom_intern(selection.c_str(), FALSE)), "12-34 56", -1);
    view->state().focusedInput = HitID::InputPartnerCode;
    sendKey(GDK_KEY_v, 55, GDK_CONTROL_MASK);
    ASSERT_TRUE(waitFor([&] { return !field(HitID::InputPartnerCode).empty(); }));
    EXPECT_EQ(field(HitID::InputPartnerCode), "123456");
    // Ctrl with the A key empties the field.
    sendKey(GDK_KEY_a, 38, GDK_CONTROL_MASK);
    EXPECT_EQ(field(HitID::InputPartnerCode), "");
}

TEST_F(Widget, APressOnTheContentReachesTheViewInViewCoordinates) {
    // Address Book's entry, 36 below its position in the content area.
    const Rect box = *QuorvinMainView::sidebarEntryBox(3);
    press(widget->content(), 60, box.y + 10 - MainViewWidget::kBandHeight);
    EXPECT_EQ(view->state().currentPage, 3);
    // A press and a double press on an empty spot of the band leave the view as it was.
    press(widget->band(), 500, 10);
    press(widget->band(), 500, 10, GDK_2BUTTON_PRESS);
    EXPECT_EQ(view->state().currentPage, 3);
}

// The preference pages in the real window: each is reached from the sidebar, and a click on its
// controls reaches the settings file.
TEST_F(Widget, ThePreferencePagesChangeTheSettingsFileThroughTheWindow) {
    view->actions().saveSettingsFromUI = [this] { view->saveSettingsFromUI(); };
    const double band = MainViewWidget::kBandHeight;
    const auto repainted = [&](int before) { return waitFor([&] { return widget->paintCount() > before; }); };
    const auto openPage = [&](int32_t page) {
        const Rect box = *QuorvinMainView::sidebarEntryBox(page);
        const int before = widget->paintCount();
        press(widget->content(), 60, box.y + 10 - band);
        EXPECT_EQ(view->state().currentPage, page);
        EXPECT_TRUE(repainted(before)) << "page " << page << " was not painted";
    };
    const auto clickControl = [&](HitId id) {
        const auto r = view->hitRects().rectOf(id);
        ASSERT_TRUE(r) << "control " << id << " is not in the window's last painting";
        const int before = widget->paintCount();
        press(widget->content(), r->x + r->width / 2, r->y + r->height / 2 - band);
        EXPECT_TRUE(repainted(before));
    };

    openPage(5);
    clickControl(HitID::ToggleShowCursor);
    EXPECT_TRUE(AppSettings().showRemoteCursor);
    openPage(4);
    clickControl(HitID::ToggleLockOnDisc);
    EXPECT_TRUE(AppSettings().autoLockOnDisconnect);
    openPage(6);
    clickControl(HitID::DropdownDisplayNameMode);
    clickControl(dropdownItemId(1));
    EXPECT_EQ(AppSettings().displayNameMode, 1);
    EXPECT_TRUE(view->hitRects().rectOf(HitID::InputNickname)) << "the nickname field is shown";
    // About has nothing to change: a click on its cards leaves the file as it was.
    std::string before;
    ASSERT_TRUE(paths::readFile(path("settings.json"), before));
    openPage(9);
    press(widget->content(), 500, 250 - band);
    std::string after;
    ASSERT_TRUE(paths::readFile(path("settings.json"), after));
    EXPECT_EQ(after, before);
}

// Connect on a Recent entry and on an Address book entry, pressed in the real window, opens the
// connecting dialog for that entry's code.
TEST_F(Widget, ConnectOnTheHistoryPagesOpensTheConnectingDialog) {
    view->actions().connectToCode = [this](const std::string& code) { view->connectToCode(code); };
    {
        auto& h = view->connectionHistory();
        std::lock_guard<std::mutex> lock(h.mutex);
        ConnectionRecord r;
        r.partnerId = "123456789";
        r.computerName = "Studio";
        r.timestamp = ConnectionHistory::formatTimestamp(1'700'000'000);
        h.records.push_back(r);
    }
    {
        auto& b = view->addressBook();
        std::lock_guard<std::mutex> lock(b.mutex);
        b.entries.push_back({"Office", "987654321", ""});
    }
    const double band = MainViewWidget::kBandHeight;
    const auto show = [&](int32_t page) {
        const Rect box = *QuorvinMainView::sidebarEntryBox(page);
        const int before = widget->paintCount();
        press(widget->content(), 60, box.y + 10 - band);
        return waitFor([&] { return widget->paintCount() > before; });
    };
    const auto connectVia = [&](HitId id) {
        const auto r = view->hitRects().rectOf(id);
        ASSERT_TRUE(r);
        press(widget->content(), r->x + r->width / 2, r->y + r->height / 2 - band);
    };
    ASSERT_TRUE(show(1));
    connectVia(recentConnectId(0));
    EXPECT_TRUE(view->state().showConnecting);
    EXPECT_EQ(view->state().connectingRoomCode, "123456789");
    view->cancelConnecting();
    ASSERT_TRUE(show(3));
    connectVia(addressBookConnectId(0));
    EXPECT_TRUE(view->state().showConnecting);
    EXPECT_EQ(view->state().connectingRoomCode, "987654321");
    view->cancelConnecting();
}

}  // namespace
}  // namespace quorvin::test
