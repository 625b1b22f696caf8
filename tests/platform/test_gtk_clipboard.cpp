// The GTK clipboard backend against a real X server (a private Xvfb): text the program writes
// reads back, a copy made by another X client moves the change count and reads as that client's
// text, and a selection whose bytes are not UTF-8 never reaches the program raw.
//
// The other client is a plain Xlib connection of this test that owns CLIPBOARD and answers the
// conversion requests itself, so the test decides exactly which targets and bytes are offered.
// It is served from the same GLib loop the backend runs on, so nothing here needs a thread.
#include <gtest/gtest.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "platform/linux/linux_platform.h"
#include "support/private_xserver.h"

// After gtest, whose "None" the X headers' macro would break.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvin::test {
namespace {

// GTK with the private server as its default display; false when that cannot be had.
bool gtkOnPrivateServer(const PrivateXServer& server) {
    static const bool ready = [&] {
        std::string arg0 = "quorvin_platform_tests", flag = "--display", name = server.name();
        char* argv[] = {arg0.data(), flag.data(), name.data(), nullptr};
        char** argvp = argv;
        int argc = 3;
        if (!gtk_init_check(&argc, &argvp)) return false;
        GdkDisplay* current = gdk_display_get_default();
        if (current != nullptr && server.name() == gdk_display_get_name(current)) return true;
        // GTK was already running on another display: make the private one the default.
        GdkDisplay* display = gdk_display_open(server.name().c_str());
        if (display == nullptr) return false;
        gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
        return true;
    }();
    return ready;
}

// Another program's copy: owns CLIPBOARD over its own connection and answers each conversion
// with the bytes it was given for that target, under the property type given for it.
class OtherClient {
public:
    struct Offer {
        std::string target;
        std::string type;
        std::string bytes;
    };

    explicit OtherClient(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
        if (display_ == nullptr) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        XFlush(display_);
        // Woken as soon as a request arrives; drained in full on every wake.
        watch_ = g_unix_fd_add(ConnectionNumber(display_), G_IO_IN, &OtherClient::onReadable, this);
    }
    ~OtherClient() {
        if (display_ == nullptr) return;
        g_source_remove(watch_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    bool ok() const { return display_ != nullptr; }
    bool owns() const { return owning_; }

    // Takes the selection with these contents, as a user copying in that program.
    void copy(std::vector<Offer> offers) {
        offers_ = std::move(offers);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        owning_ = XGetSelectionOwner(display_, clipboard_) == window_;
        XFlush(display_);
    }

    // Answers every request waiting on the connection.
    void serve() {
        while (display_ != nullptr && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == SelectionClear) owning_ = false;
            if (event.type == SelectionRequest) answer(event.xselectionrequest);
        }
    }

private:
    static gboolean onReadable(int, GIOCondition, gpointer self) {
        static_cast<OtherClient*>(self)->serve();
        return G_SOURCE_CONTINUE;
    }

    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        const Atom property = request.property == None ? request.target : request.property;
        if (request.target == targets_) {
            std::vector<Atom> atoms{targets_};
            for (const auto& offer : offers_) atoms.push_back(XInternAtom(display_, offer.target.c_str(), False));
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
            reply.property = property;
        } else {
            for (const auto& offer : offers_) {
                if (request.target != XInternAtom(display_, offer.target.c_str(), False)) continue;
                XChangeProperty(display_, request.requestor, property, XInternAtom(display_, offer.type.c_str(), False),
                                8, PropModeReplace, reinterpret_cast<const unsigned char*>(offer.bytes.data()),
                                static_cast<int>(offer.bytes.size()));
                reply.property = property;
                break;
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0;
    Atom targets_ = 0;
    guint watch_ = 0;
    bool owning_ = false;
    std::vector<Offer> offers_;
};

class GtkClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        PrivateXServer& server = PrivateXServer::shared();
        if (!server.ok()) GTEST_SKIP() << server.startError();
        if (!gtkOnPrivateServer(server)) GTEST_SKIP() << "GTK does not start on the private server";
        platform::bindMainQueueToGLib(nullptr);
        bound_ = true;
        board = platform::linux_backend::makeClipboard();
        other = std::make_unique<OtherClient>(server.name());
        ASSERT_TRUE(other->ok());
        // The backend starts counting from the main loop; let it get there.
        ASSERT_TRUE(loopUntil([] { return !g_main_context_pending(nullptr); }));
    }
    void TearDown() override {
        other.reset();
        board.reset();
        if (!bound_) return;
        loopUntil([] { return !g_main_context_pending(nullptr); });
        platform::unbindMainQueue();
    }

    // Runs the GLib main loop (the backend's main queue and the other client) until `done`,
    // for at most 30 s. The tick only keeps the wait bounded when nothing else wakes the loop.
    bool loopUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // At a low priority: a tick that is always due when `done` is slow would keep GLib from
        // running anything less urgent than itself.
        const guint tick =
            g_timeout_add_full(G_PRIORITY_LOW, 20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
                               nullptr);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (other) other->serve();
            g_main_context_iteration(nullptr, TRUE);
        }
        g_source_remove(tick);
        return done();
    }

    // The clipboard's text through the backend, as the watchers read it.
    std::optional<std::string> read() {
        bool answered = false;
        std::optional<std::string> text;
        board->requestText([&](std::optional<std::string> t) {
            text = std::move(t);
            answered = true;
        });
        EXPECT_TRUE(loopUntil([&] { return answered; })) << "no answer to the text request";
        return text;
    }

    std::shared_ptr<platform::Clipboard> board;
    std::unique_ptr<OtherClient> other;

private:
    bool bound_ = false;
};

TEST_F(GtkClipboardTest, TextWrittenReadsBackAndEachWriteMovesTheCount) {
    EXPECT_STREQ(board->sourceName(), "GTK");
    const std::vector<std::string> texts{
        "plain words",
        "Grüße, naïve café — 日本語 🙂",
        "two\nlines\tand a tab",
        std::string(100000, 'x'),  // beyond one X request: GTK moves it incrementally
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const uint64_t before = board->changeCount();
        board->writeText(text);
        EXPECT_GT(board->changeCount(), before);
        EXPECT_EQ(read(), text);
    }
}

TEST_F(GtkClipboardTest, AnotherClientsCopyMovesTheCountAndIsRead) {
    board->writeText("ours");
    ASSERT_EQ(read(), "ours");

    // Twice: a program replacing its own copy is a change as much as a new owner is.
    for (const std::string text : {"theirs", "theirs again, Grüße"}) {
        SCOPED_TRACE(text);
        const uint64_t before = board->changeCount();
        other->copy({{"UTF8_STRING", "UTF8_STRING", text}});
        ASSERT_TRUE(other->owns());
        ASSERT_TRUE(loopUntil([&] { return board->changeCount() > before; })) << "the other client's copy went unseen";
        EXPECT_EQ(read(), text);
    }

    // And back: our write takes the selection from the other program.
    board->writeText("ours again");
    EXPECT_TRUE(loopUntil([&] { return !other->owns(); }));
    EXPECT_EQ(read(), "ours again");
}

TEST_F(GtkClipboardTest, AClipboardWithoutTextReadsAsNone) {
    const uint64_t before = board->changeCount();
    other->copy({{"image/png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8)}});
    ASSERT_TRUE(loopUntil([&] { return board->changeCount() > before; }));
    EXPECT_EQ(read(), std::nullopt);
}

// Bytes that are not UTF-8 under a text target: what reaches the program is valid UTF-8 or
// nothing, never the raw bytes (they would break every JSON message the text is put into).
struct ForeignSelection {
    const char* name;
    std::vector<OtherClient::Offer> offers;
    std::optional<std::string> expected;  // nullopt: any valid UTF-8, or no text
};
void PrintTo(const ForeignSelection& selection, std::ostream* os) { *os << selection.name; }

class GtkClipboardForeignText : public GtkClipboardTest,
                                public ::testing::WithParamInterface<ForeignSelection> {};

TEST_P(GtkClipboardForeignText, NeverReachesTheProgramRaw) {
    const uint64_t before = board->changeCount();
    other->copy(GetParam().offers);
    ASSERT_TRUE(other->owns());
    ASSERT_TRUE(loopUntil([&] { return board->changeCount() > before; }));
    const std::optional<std::string> text = read();
    if (text) {
        EXPECT_TRUE(g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) << *text;
    }
    if (GetParam().expected) {
        EXPECT_EQ(text, GetParam().expected);
    }
}

const std::string kLatin1 = "caf\xE9 na\xEFve";  // "café naïve" in ISO 8859-1
const std::string kBroken = "caf\xE9 \xFF\xFE \xC3";

INSTANTIATE_TEST_SUITE_P(
    Selections, GtkClipboardForeignText,
    ::testing::Values(
        ForeignSelection{"BrokenUtf8", {{"UTF8_STRING", "UTF8_STRING", kBroken}}, std::nullopt},
        ForeignSelection{"Latin1String", {{"STRING", "STRING", kLatin1}}, std::string("café naïve")},
        ForeignSelection{"BrokenUtf8BesideLatin1",
                         {{"UTF8_STRING", "UTF8_STRING", kBroken}, {"STRING", "STRING", kLatin1}},
                         std::nullopt},
        // An owner that answers the UTF-8 request with bytes of another type.
        ForeignSelection{"Latin1UnderTheUtf8Target", {{"UTF8_STRING", "STRING", kLatin1}}, std::string("café naïve")},
        ForeignSelection{"BrokenUnderMimeUtf8Type", {{"UTF8_STRING", "text/plain;charset=utf-8", kBroken}}, std::nullopt},
        ForeignSelection{"BrokenUnderPlainMimeType", {{"UTF8_STRING", "text/plain", kBroken}}, std::nullopt},
        ForeignSelection{"BrokenCompoundText", {{"COMPOUND_TEXT", "COMPOUND_TEXT", kBroken}}, std::nullopt},
        ForeignSelection{"BrokenUnderTextType", {{"UTF8_STRING", "TEXT", kBroken}}, std::nullopt},
        ForeignSelection{"Surrogate", {{"UTF8_STRING", "UTF8_STRING", "a\xED\xA0\x80" "b"}}, std::nullopt},
        ForeignSelection{"Overlong", {{"UTF8_STRING", "UTF8_STRING", "a\xC0\xAF" "b"}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvin::test
