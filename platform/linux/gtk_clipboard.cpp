// The GTK clipboard backend: the CLIPBOARD selection through GtkClipboard, used on the main
// queue (the GLib main context the program runs). Changes are counted from the clipboard's
// "owner-change" signal, which GTK raises from XFixes selection notifications for every new
// owner, this process included; the watchers' 500 ms poll reads only that count.
#include <gtk/gtk.h>

#include <atomic>
#include <memory>

#include "base/logger.h"
#include "platform/dispatch.h"
#include "platform/linux/linux_platform.h"

namespace quorvin::platform::linux_backend {
namespace {

// One CLIPBOARD selection per process, so one count for every backend object.
std::atomic<uint64_t> g_changes{0};
std::atomic<bool> g_signalConnected{false};

void onOwnerChange(GtkClipboard*, GdkEvent*, gpointer) { g_changes.fetch_add(1); }

// The selection's clipboard; connects the change signal the first time. Main queue only.
GtkClipboard* mainClipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return nullptr;  // GTK not initialised or no X display
    GtkClipboard* board = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (board != nullptr && !g_signalConnected.exchange(true)) {
        if (!gdk_display_supports_selection_notification(display))
            Logger::log(LogLevel::Basic, "Platform", "Clipboard: no selection notification; changes by others unseen");
        g_signal_connect(board, "owner-change", G_CALLBACK(onOwnerChange), nullptr);
    }
    return board;
}

void onText(GtkClipboard*, const gchar* text, gpointer data) {
    // Taken back from GLib: GTK calls this exactly once per request.
    std::unique_ptr<Clipboard::TextHandler> done(static_cast<Clipboard::TextHandler*>(data));
    std::optional<std::string> result;
    if (text != nullptr) result = std::string(text);
    try {
        if (*done) (*done)(std::move(result));
    } catch (...) {
        Logger::log(LogLevel::Basic, "Platform", "Clipboard text handler failed");
    }
}

class GtkClipboardBackend final : public Clipboard {
public:
    GtkClipboardBackend() {
        // Start counting as early as the main loop allows, so a change made before the first
        // read is seen.
        mainQueue().async([] { (void)mainClipboard(); });
    }

    void requestText(TextHandler done) override {
        GtkClipboard* board = mainClipboard();
        if (board == nullptr) {
            if (done) done(std::nullopt);
            return;
        }
        auto owned = std::make_unique<TextHandler>(std::move(done));
        gtk_clipboard_request_text(board, onText, owned.release());
    }

    void writeText(const std::string& text) override {
        GtkClipboard* board = mainClipboard();
        if (board == nullptr) return;
        gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
        g_changes.fetch_add(1);
    }

    uint64_t changeCount() const override { return g_changes.load(); }
    const char* sourceName() const override { return "GTK"; }
};

}  // namespace

std::shared_ptr<Clipboard> makeClipboard() { return std::make_shared<GtkClipboardBackend>(); }

}  // namespace quorvin::platform::linux_backend
