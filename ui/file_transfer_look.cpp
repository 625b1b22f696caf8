// The file-transfer window's dark look; see file_transfer_look.h.
#include "ui/file_transfer_look.h"

namespace quorvin::ui {

namespace {

// Above the theme's rules (which a light desktop theme fills with light colours) and below the
// user's own gtk.css, as an application's look should be.
constexpr guint kPriority = GTK_STYLE_PROVIDER_PRIORITY_APPLICATION;

constexpr const char* kCss =
    // The window and everything it is made of: a dark ground, light text.
    "window, box, scrolledwindow, viewport, grid, paned, separator, label, image {"
    "  background-color: transparent; color: #f0f0f0; }\n"
    "window, scrolledwindow, viewport { background-color: rgb(30,30,30); }\n"
    // The tables, their headers and selection.
    "treeview.view { background-color: rgb(30,30,30); color: #f0f0f0; }\n"
    "treeview.view:selected, treeview.view:selected:focus { background-color: rgb(10,96,208); color: #ffffff; }\n"
    "treeview.view header button, treeview.view button { background-image: none; background-color: rgb(46,46,46);"
    "  color: #d0d0d0; border-color: rgba(128,128,128,0.4); box-shadow: none; text-shadow: none; }\n"
    // The path box and the buttons.
    "entry { background-image: none; background-color: rgb(50,50,50); color: #f0f0f0;"
    "  border-color: rgba(128,128,128,0.5); box-shadow: none; caret-color: #f0f0f0; }\n"
    "entry selection { background-color: rgb(10,96,208); color: #ffffff; }\n"
    "button { background-image: none; background-color: rgb(58,58,58); color: #f0f0f0;"
    "  border-color: rgba(128,128,128,0.5); box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; }\n"
    "button:hover { background-color: rgb(72,72,72); }\n"
    "button:active, button:checked { background-color: rgb(86,86,86); }\n"
    "button:disabled { background-color: rgb(44,44,44); color: rgba(240,240,240,0.4); }\n"
    "scrollbar { background-color: rgb(30,30,30); }\n"
    "scrollbar slider { background-color: rgba(200,200,200,0.45); }\n"
    // The header band, the cards, the pane separators and the status colours.
    ".ft-header { background-color: rgb(46,46,46); color: #f0f0f0; }\n"
    ".ft-card { background-color: rgb(38,38,38); border-radius: 6px; color: #f0f0f0; }\n"
    ".ft-card-name { font-weight: bold; font-size: 9pt; }\n"
    ".ft-card-size, .ft-card-status { font-size: 7.5pt; }\n"
    ".ft-local-pane { border-right: 1px solid rgba(128,128,128,0.5); }\n"
    ".ft-remote-pane { border-right: 1px solid rgba(128,128,128,0.5); }\n"
    ".ft-transfers-title { font-weight: bold; font-size: 9pt; opacity: 0.7; }\n"
    ".ft-status { font-size: 8pt; opacity: 0.75; }\n"
    ".ft-secondary { opacity: 0.75; }\n"
    ".ft-tertiary { opacity: 0.55; }\n"
    ".ft-red { color: #ff453a; }\n"
    ".ft-green { color: #32d74b; }\n"
    ".ft-blue { color: #0a84ff; }\n"
    ".ft-grey { color: #8e8e93; }\n";

// One provider for every window of the process; never freed (widgets may hold it to the end).
GtkStyleProvider* lookProvider() {
    static GtkStyleProvider* provider = [] {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
        return GTK_STYLE_PROVIDER(css);
    }();
    return provider;
}

void applyTo(GtkWidget* widget, gpointer) {
    // The context keeps one entry per provider: adding it twice does not stack.
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), lookProvider(), kPriority);
    if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), &applyTo, nullptr);
}

}  // namespace

void applyFileTransferLook(GtkWidget* root) {
    if (root) applyTo(root, nullptr);
}

}  // namespace quorvin::ui
