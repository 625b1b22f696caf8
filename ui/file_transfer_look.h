// The file-transfer window's own dark look: one style provider added to the style context of
// every widget of the window (and of each transfer card as it is added), so panes, tables, path
// box and buttons are dark whatever the desktop's theme or the process's GTK settings say.
// Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace quorvin::ui {

// Adds the look to `root` and to every widget below it, internal children included (a table's
// column headers, a combo box's entry). Adding it again changes nothing.
void applyFileTransferLook(GtkWidget* root);

}  // namespace quorvin::ui
