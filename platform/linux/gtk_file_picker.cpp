// The file picker through GtkFileChooserNative: GTK's own dialog on a plain X11 desktop, the
// desktop portal's chooser where a portal is running.
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "platform/file_picker.h"

namespace quorvin::platform::linux_backend {
namespace {

// The window the chooser belongs to: the active toplevel, else the first one shown.
GtkWindow* activeToplevel() {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* chosen = nullptr;
    for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        // Hidden toplevels are passed over; with none visible the result is null and the chooser
        // opens without a parent.
        if (!gtk_widget_get_visible(GTK_WIDGET(w))) continue;
        if (gtk_window_is_active(w)) {
            chosen = w;
            break;
        }
        // Only a fallback: the loop goes on, since an active window later in the list still wins.
        if (!chosen) chosen = w;
    }
    // Frees the list's nodes only; the windows stay GTK's, so the returned pointer is borrowed.
    g_list_free(all);
    return chosen;
}

// Carries the callback through the signal's untyped data pointer, from pick() to the response
// handler that frees it.
struct PendingPick {
    FilePickDone done;
};

// Holds no state: what a pick needs lives in its own PendingPick, so the handler never touches the
// picker object.
class GtkFilePicker final : public FilePicker {
public:
    // Returns once the dialog is shown; `done` runs later from the GLib main loop, with no path
    // when the user cancels.
    void pick(const FilePickRequest& request, FilePickDone done) override {
        const bool folder = request.kind == PickKind::Folder;
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            request.title.c_str(), activeToplevel(),
            folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            request.acceptLabel.empty() ? nullptr : request.acceptLabel.c_str(), nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        // The answer is read as a filename, which only local files have.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        if (folder) gtk_file_chooser_set_create_folders(chooser, request.createFolders ? TRUE : FALSE);
        // Types and patterns go into one filter, where matching any rule is enough: "image/png"
        // with "*.txt" shows both kinds. A folder pick ignores them.
        if (!folder && (!request.mimeTypes.empty() || !request.patterns.empty())) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, request.title.c_str());
            for (const auto& m : request.mimeTypes) gtk_file_filter_add_mime_type(filter, m.c_str());
            for (const auto& p : request.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the floating ref
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        auto* pending = new PendingPick{std::move(done)};
        // Connected before the dialog is shown, so no response can be missed. GLib's C code calls
        // this, and an exception must not unwind through it.
        g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
                             std::unique_ptr<PendingPick> p(static_cast<PendingPick*>(data));
                             std::optional<std::string> path;
                             // Any other response, such as cancelling or closing, leaves `path`
                             // empty, as does an accepted choice without a filename.
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                     path = std::string(name);
                                     g_free(name);
                                 }
                             }
                             try {
                                 if (p->done) p->done(std::move(path));
                             } catch (...) {
                                 std::fprintf(stderr, "[UI] file chooser answer failed\n");
                             }
                             // The reference taken at creation, dropped once the answer is given.
                             g_object_unref(dialog);
                         }),
                         pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    }
};

}  // namespace

std::shared_ptr<FilePicker> makeGtkFilePicker() { return std::make_shared<GtkFilePicker>(); }

}  // namespace quorvin::platform::linux_backend
