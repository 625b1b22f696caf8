#include "ui/quorvin_main_view.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/address_book.h"
#include "app/app_settings.h"
#include "app/connection_history.h"
#include "base/paths.h"

namespace quorvin {

namespace {

gboolean onDraw(GtkWidget* w, cairo_t* cr, gpointer) {
    QuorvinMainView::paint(cr, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
    return FALSE;
}

}  // namespace

QuorvinMainView::QuorvinMainView(int width, int height) {
    paths::migrateOldDataDir();
    paths::makeDirs(paths::getUserDataDir(), 0700, true);
    AppSettings settings;  // reads the file
    AddressBook book;
    book.load();
    ConnectionHistory history;
    history.load();

    widget_ = gtk_drawing_area_new();
    g_object_ref_sink(widget_);
    gtk_widget_set_size_request(widget_, width, height);
    gtk_widget_set_hexpand(widget_, TRUE);
    gtk_widget_set_vexpand(widget_, TRUE);
    gtk_widget_set_can_focus(widget_, TRUE);
    g_signal_connect(widget_, "draw", G_CALLBACK(onDraw), nullptr);
}

QuorvinMainView::~QuorvinMainView() {
    if (widget_) g_object_unref(widget_);
}

void QuorvinMainView::paint(cairo_t* cr, int width, int height) {
    // The window's background colour, and a slightly lighter band where a title bar would be,
    // so the content can reach under the title area.
    cairo_set_source_rgb(cr, 0.118, 0.118, 0.18);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.145, 0.145, 0.22);
    cairo_rectangle(cr, 0, 0, width, kTitleBandHeight);
    cairo_fill(cr);

    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_cairo_context_set_resolution(pango_layout_get_context(layout), 72.0);
    PangoFontDescription* font = pango_font_description_from_string("Inter SemiBold 13px");
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, "Quorvin Viewer", -1);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.9);
    cairo_move_to(cr, (width - tw) / 2.0, (kTitleBandHeight - th) / 2.0);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
}

}  // namespace quorvin
