/*
 * Builds one pane of a file browser, for this computer or for a remote host: a button bar with a
 * path box over a sortless table of rows. The pane reads no directory itself: buttons, the path
 * box and activated rows end in onNavigate or onRefresh, and the listing comes in through
 * navigateTo, which updates the history, the path box and entries_. fillStore then copies entries_
 * into the list store row for row, so a table row number is also an index into entries_; selection
 * and activation depend on that. Both a new listing and a language change pass through fillStore,
 * which refits the column widths at the end.
 */
#include "ui/file_browser_pane.h"

#include <algorithm>
#include <set>

#include "ui/theme.h"

namespace quorvin::ui {

using Theme::L;

namespace {

// The list store's columns: what each cell shows, and the row's index into the entries.
enum StoreColumn { SIcon = 0, SName, SType, SSize, SDate, SIndex, SCount };

// The tooltips given here are the English ones; setLang replaces them once a language is set.
GtkWidget* toolButton(const char* icon, const char* tooltip) {
    GtkWidget* b = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_size_request(b, 26, 26);
    gtk_widget_set_tooltip_text(b, tooltip);
    return b;
}

// One shared ".." entry that navigateTo copies to the top of a listing. Its parent flag makes
// activateRow go up instead of joining ".." to the path, and keeps the row out of
// selectedFilePaths.
const files::Entry& parentRow() {
    static const files::Entry row{"..", true, 0, 0, true};
    return row;
}

}  // namespace

FileBrowserPane::FileBrowserPane(bool isRemote, std::string localHome)
    : isRemote_(isRemote), localHome_(std::move(localHome)) {
    // The remote pane starts at "", since the host's home path is not known yet, while the local
    // one starts at a real path.
    currentPath_ = isRemote_ ? std::string() : localHome_;

    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    // A new widget's reference is floating; sinking it gives the pane a reference of its own, so
    // root_ outlives its removal from a container until the destructor lets go.
    g_object_ref_sink(root_);
    gtk_style_context_add_class(gtk_widget_get_style_context(root_), isRemote_ ? "ft-remote-pane" : "ft-local-pane");

    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
    gtk_widget_set_margin_start(bar, 4);
    gtk_widget_set_margin_end(bar, 4);
    gtk_widget_set_margin_top(bar, 2);
    backButton_ = toolButton("go-previous-symbolic", "Go back");
    upButton_ = toolButton("go-up-symbolic", "Go up one directory");
    homeButton_ = toolButton("go-home-symbolic", "Go to home directory");
    refreshButton_ = toolButton("view-refresh-symbolic", "Refresh");
    gtk_widget_set_sensitive(backButton_, FALSE);
    // A signal handler gets a single data pointer, and a pointer to a member function does not fit
    // into one, so each button gets a small heap object holding the pane and the action. GLib
    // calls the destroy notify when the handler is disconnected or the button goes away, which
    // frees it.
    auto onClick = [](GtkWidget* button, void (FileBrowserPane::*action)(), FileBrowserPane* self) {
        struct Bound {
            FileBrowserPane* self;
            void (FileBrowserPane::*action)();
        };
        g_signal_connect_data(
            button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                auto* b = static_cast<Bound*>(data);
                (b->self->*(b->action))();
            }),
            new Bound{self, action}, +[](gpointer data, GClosure*) { delete static_cast<Bound*>(data); },
            GConnectFlags(0));
    };
    onClick(backButton_, &FileBrowserPane::goBack, this);
    onClick(upButton_, &FileBrowserPane::goUp, this);
    onClick(homeButton_, &FileBrowserPane::goHome, this);
    onClick(refreshButton_, &FileBrowserPane::refresh, this);
    for (GtkWidget* b : {backButton_, upButton_, homeButton_, refreshButton_})
        gtk_box_pack_start(GTK_BOX(bar), b, FALSE, FALSE, 0);

    pathBox_ = gtk_combo_box_text_new_with_entry();
    gtk_combo_box_set_wrap_width(GTK_COMBO_BOX(pathBox_), 0);
    GtkWidget* entry = gtk_bin_get_child(GTK_BIN(pathBox_));
    // Set before the handlers below are connected, so the starting path causes no navigation
    // request.
    gtk_entry_set_text(GTK_ENTRY(entry), currentPath_.c_str());
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 8);
    // Enter in the path box hands over the text as typed; pathEntered drops an empty one.
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkEntry* e, gpointer self) {
                         static_cast<FileBrowserPane*>(self)->pathEntered(gtk_entry_get_text(e));
                     }),
                     this);
    g_signal_connect(pathBox_, "changed", G_CALLBACK(+[](GtkComboBox* box, gpointer data) {
                         auto* self = static_cast<FileBrowserPane*>(data);
                         // navigateTo and reset change the box themselves; this flag keeps those
                         // changes from being taken for the user's choice and asking for the same
                         // directory again.
                         if (self->updatingPathBox_) return;
                         // Only an item chosen from the list navigates; typing waits for Enter.
                         const int index = gtk_combo_box_get_active(box);
                         // While the user types, the box has no active item and the index is -1.
                         // pathItems_ is appended to together with the box's list, so an item's
                         // index names the same path in both; they must keep growing in step.
                         if (index < 0 || index >= static_cast<int>(self->pathItems_.size())) return;
                         if (self->onNavigate) self->onNavigate(self->pathItems_[static_cast<size_t>(index)]);
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(bar), pathBox_, TRUE, TRUE, 4);
    gtk_box_pack_start(GTK_BOX(root_), bar, FALSE, FALSE, 0);

    // The column types follow StoreColumn's order: five strings, then the integer index. A column
    // added to the enum needs its type here at the same place.
    store_ = gtk_list_store_new(SCount, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                G_TYPE_INT);
    tree_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_)), GTK_SELECTION_MULTIPLE);
    // Typing over the table finds a row by its name.
    gtk_tree_view_set_search_column(GTK_TREE_VIEW(tree_), SName);

    buildColumns();
    // The Type, Size and Modified columns are as wide as their widest text (and their title)
    // in the table's font, now, whenever the rows or the language change, and whenever the
    // font changes (a theme, a window's own look); the Name column takes the rest.
    fitColumns();
    g_signal_connect(tree_, "style-updated", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<FileBrowserPane*>(self)->fitColumns();
                     }),
                     this);
    g_signal_connect(tree_, "row-activated",
                     G_CALLBACK(+[](GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, gpointer self) {
                         // The model is a flat list, so a path has one index, and that is the row.
                         const int* indices = gtk_tree_path_get_indices(path);
                         if (indices) static_cast<FileBrowserPane*>(self)->activateRow(indices[0]);
                     }),
                     this);

    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroll), tree_);
    gtk_box_pack_start(GTK_BOX(root_), scroll, TRUE, TRUE, 0);
    // The table's natural width must not widen the pane: the window gives each pane half.
    gtk_widget_set_size_request(scroll, 100, -1);
    gtk_widget_show_all(root_);
}

// Creates the four view columns and keeps them in columns_ by their Column value, so fitColumns
// and setLang can reach them later. The columns are appended in that enum's order, which makes it
// the order on screen.
void FileBrowserPane::buildColumns() {
    GtkTreeViewColumn* name = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(name, "Name");
    GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
    gtk_tree_view_column_pack_start(name, icon, FALSE);
    gtk_tree_view_column_add_attribute(name, icon, "icon-name", SIcon);
    GtkCellRenderer* nameText = gtk_cell_renderer_text_new();
    g_object_set(nameText, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    gtk_tree_view_column_pack_start(name, nameText, TRUE);
    gtk_tree_view_column_add_attribute(name, nameText, "text", SName);
    // The name takes what the fitted columns leave; at the window's default size in Turkish,
    // whose titles and types are longer, that is under 100 px.
    gtk_tree_view_column_set_min_width(name, 72);
    gtk_tree_view_column_set_fixed_width(name, 72);
    // With fixed sizing GTK does not measure the rows for this column; together with expand it
    // starts at 72 px and grows into the width left over.
    gtk_tree_view_column_set_sizing(name, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_resizable(name, TRUE);
    gtk_tree_view_column_set_expand(name, TRUE);
    columns_[ColName] = name;
    struct ColumnSpec {
        Column column;
        StoreColumn source;
        const char* title;
        int width, minWidth;
        float xalign;
    };
    // The widths here are only starting values: the constructor runs fitColumns right after this,
    // and its floors of 50, 60 and 80 repeat the minimum widths. Sizes are aligned right, so their
    // digits line up at the end.
    for (const ColumnSpec& s : {ColumnSpec{ColType, SType, "Type", 80, 50, 0.0f},
                                ColumnSpec{ColSize, SSize, "Size", 80, 60, 1.0f},
                                ColumnSpec{ColDate, SDate, "Modified", 120, 80, 0.0f}}) {
        GtkCellRenderer* r = gtk_cell_renderer_text_new();
        // A size is never cut short ("190.73 ..."): its column is fitted to the widest one.
        g_object_set(r, "ellipsize", s.column == ColSize ? PANGO_ELLIPSIZE_NONE : PANGO_ELLIPSIZE_END, "xalign",
                     s.xalign, nullptr);
        GtkTreeViewColumn* c = gtk_tree_view_column_new_with_attributes(s.title, r, "text", s.source, nullptr);
        gtk_tree_view_column_set_sizing(c, GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_column_set_fixed_width(c, s.width);
        gtk_tree_view_column_set_min_width(c, s.minWidth);
        gtk_tree_view_column_set_resizable(c, TRUE);
        columns_[s.column] = c;
    }
    // Type before Size, as the table reads left to right: name, type, size, modified.
    for (GtkTreeViewColumn* c : columns_) gtk_tree_view_append_column(GTK_TREE_VIEW(tree_), c);
}

// Measures with a layout made from the table, so the result follows the table's current font.
// Returns the widest text in pixels, or 0 for an empty list, as happens for the types when no
// entry is shown.
int FileBrowserPane::textWidth(const std::vector<std::string>& texts) const {
    PangoLayout* layout = gtk_widget_create_pango_layout(tree_, nullptr);
    int widest = 0;
    for (const std::string& text : texts) {
        int width = 0;
        pango_layout_set_text(layout, text.c_str(), -1);
        pango_layout_get_pixel_size(layout, &width, nullptr);
        widest = std::max(widest, width);
    }
    g_object_unref(layout);
    return widest;
}

void FileBrowserPane::fitColumns() {
    // Nothing to fit until buildColumns has created the columns.
    if (!columns_[ColSize]) return;
    // The widest texts a size takes below 10 000 GiB (four digits, two decimals, each unit),
    // and a date (every digit tried, as digits need not be equally wide).
    std::vector<std::string> size = {"1023 B", "1023.99 KiB", "1023.99 MiB", "9999.99 GiB", "8888.88 MiB",
                                     "0000.00 GiB"};
    std::vector<std::string> date;
    for (char d = '0'; d <= '9'; ++d) date.push_back(std::string(4, d) + "-" + std::string(2, d) + "-" +
                                                     std::string(2, d) + " " + std::string(2, d) + ":" +
                                                     std::string(2, d));
    // And every type the table shows now (each once).
    std::set<std::string> types;
    for (const files::Entry& e : entries_)
        if (!e.isParent) types.insert(files::TypeName(e.name, e.isDir, Theme::Lang(lang_)));
    std::vector<std::string> type(types.begin(), types.end());
    // The column's own spacing and the header's borders, with room to spare.
    constexpr int kColumnChrome = 16;
    // A type is at most this wide (an unknown extension may be long: it is cut at the end).
    constexpr int kMaxTypeWidth = 160;
    // Sets a column to its widest text or its title, whichever is wider, plus padding, kept
    // between floor and ceiling. With an xpad of 2, a widest text of 120 px gives 120 + 4 + 16 =
    // 140; a type of 200 px would give 220 and is cut to 160. As the minimum width is set too, the
    // user can drag the column wider but not narrower, and the next fit replaces a dragged width.
    const auto fit = [&](Column column, std::vector<std::string> texts, int floor, int ceiling) {
        GtkTreeViewColumn* c = columns_[column];
        int xpad = 0;
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(c));
        // The padding is read from the first renderer, the only one these three columns have.
        if (cells) g_object_get(cells->data, "xpad", &xpad, nullptr);
        // The list belongs to the caller, the renderers in it do not, so only the list is freed.
        g_list_free(cells);
        int width = textWidth(texts) + 2 * xpad + kColumnChrome;
        if (const char* title = gtk_tree_view_column_get_title(c))
            width = std::max(width, textWidth({title}) + kColumnChrome + 2 * xpad);
        width = std::clamp(width, floor, ceiling);
        gtk_tree_view_column_set_min_width(c, width);
        gtk_tree_view_column_set_fixed_width(c, width);
    };
    fit(ColType, std::move(type), 50, kMaxTypeWidth);
    fit(ColSize, std::move(size), 60, 1000);
    fit(ColDate, std::move(date), 80, 1000);
}

// Handlers go first, so that nothing emitted while the widgets are torn down reaches a pane that
// is half gone. The entry has to be fetched from the path box before root_ is destroyed, as its
// children go with it.
FileBrowserPane::~FileBrowserPane() {
    g_signal_handlers_disconnect_by_data(tree_, this);
    g_signal_handlers_disconnect_by_data(pathBox_, this);
    g_signal_handlers_disconnect_by_data(gtk_bin_get_child(GTK_BIN(pathBox_)), this);
    // The buttons' handlers carry their own Bound object as data, not the pane, so a match by data
    // would miss them. They are matched by the "clicked" signal instead, which removes every such
    // handler on the button and frees its Bound.
    for (GtkWidget* b : {backButton_, upButton_, homeButton_, refreshButton_})
        g_signal_handlers_disconnect_matched(b, G_SIGNAL_MATCH_ID, g_signal_lookup("clicked", GTK_TYPE_BUTTON), 0,
                                             nullptr, nullptr, nullptr);
    // Destroying takes the widget out of its container and breaks up its children; the unref then
    // drops the reference taken in the constructor. The store's creation reference is separate
    // from the one the tree view holds.
    gtk_widget_destroy(root_);
    g_object_unref(root_);
    g_object_unref(store_);
}

// The titles must be set before fillStore, because the fit at its end measures them. The rows are
// filled again because the type texts depend on the language; this also clears the selection.
void FileBrowserPane::setLang(int32_t lang) {
    lang_ = lang;
    gtk_tree_view_column_set_title(columns_[ColName], L(lang, "Ad", "Name"));
    gtk_tree_view_column_set_title(columns_[ColType], L(lang, "Tür", "Type"));
    gtk_tree_view_column_set_title(columns_[ColSize], L(lang, "Boyut", "Size"));
    gtk_tree_view_column_set_title(columns_[ColDate], L(lang, "Değiştirilme", "Modified"));
    gtk_widget_set_tooltip_text(backButton_, L(lang, "Geri git", "Go back"));
    gtk_widget_set_tooltip_text(upButton_, L(lang, "Bir üst dizine git", "Go up one directory"));
    gtk_widget_set_tooltip_text(homeButton_, L(lang, "Ana dizine git", "Go to home directory"));
    gtk_widget_set_tooltip_text(refreshButton_, L(lang, "Yenile", "Refresh"));
    fillStore();
}

// Starts over at a path with no history, without asking for a listing. The rows and the list of
// visited paths stay as they are until navigateTo brings new ones.
void FileBrowserPane::reset(const std::string& path) {
    currentPath_ = path;
    history_.clear();
    updatingPathBox_ = true;
    gtk_entry_set_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(pathBox_))), path.c_str());
    updatingPathBox_ = false;
    gtk_widget_set_sensitive(backButton_, FALSE);
}

// Takes in a listing that has arrived and makes its directory the current one. The history is told
// first, while currentPath_ still holds the place being left.
void FileBrowserPane::navigateTo(const std::string& path, std::vector<files::Entry> entries) {
    // The remote pane's "" (the host's home before its real path is known) is a place too:
    // Back returns to it.
    history_.leave(currentPath_, path);
    currentPath_ = path;
    updatingPathBox_ = true;
    // Each path is listed once, in order of first visit; the empty path has no text to show and is
    // left out.
    if (std::find(pathItems_.begin(), pathItems_.end(), path) == pathItems_.end() && !path.empty()) {
        pathItems_.push_back(path);
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(pathBox_), path.c_str());
    }
    // Dropping the active item lets the same path be chosen again later, as the box reports no
    // change when its active item is picked once more. The entry's text is set separately for that
    // reason.
    gtk_combo_box_set_active(GTK_COMBO_BOX(pathBox_), -1);
    gtk_entry_set_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(pathBox_))), path.c_str());
    updatingPathBox_ = false;

    // Sorted before the parent row is added, so ".." stays on top whatever the sort order. A
    // listing of three entries below the root gives four rows, with ".." as row 0 and the entries
    // as rows 1 to 3; at a root they are rows 0 to 2.
    files::SortEntries(entries);
    entries_.clear();
    if (!files::IsRootPath(path)) entries_.push_back(parentRow());
    for (auto& e : entries) {
        // Only the row added above may count as the parent; an entry of the listing with this flag
        // set would go up when activated and be left out of the selected paths.
        e.isParent = false;
        entries_.push_back(std::move(e));
    }
    fillStore();
    gtk_widget_set_sensitive(backButton_, history_.empty() ? FALSE : TRUE);
}

// Rebuilds all rows from entries_ in the same order. The parent row shows only its icon and name,
// and a directory shows no size.
void FileBrowserPane::fillStore() {
    gtk_list_store_clear(store_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const files::Entry& e = entries_[i];
        const char* icon = e.isParent ? "go-up-symbolic" : e.isDir ? "folder" : "text-x-generic";
        const std::string type = e.isParent ? std::string() : files::TypeName(e.name, e.isDir, Theme::Lang(lang_));
        const std::string size = e.isParent || e.isDir ? std::string() : files::FormatFileSize(e.size);
        const std::string date = e.isParent ? std::string() : files::FormatDate(e.modified);
        GtkTreeIter it;
        gtk_list_store_insert_with_values(store_, &it, -1, SIcon, icon, SName, e.name.c_str(), SType, type.c_str(),
                                          SSize, size.c_str(), SDate, date.c_str(), SIndex, static_cast<int>(i), -1);
    }
    fitColumns();
}

// Gives null for a row outside the entries, which callers use as their range check. The pointer is
// into entries_ and is no longer valid after the next navigateTo.
const files::Entry* FileBrowserPane::entryAt(int row) const {
    if (row < 0 || row >= static_cast<int>(entries_.size())) return nullptr;
    return &entries_[static_cast<size_t>(row)];
}

// Returns the selected rows in ascending order, the ".." row included if it is selected.
std::vector<int> FileBrowserPane::selectedRows() const {
    std::vector<int> rows;
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    GList* paths = gtk_tree_selection_get_selected_rows(selection, nullptr);
    for (GList* p = paths; p; p = p->next) {
        const int* indices = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(p->data));
        if (indices) rows.push_back(indices[0]);
    }
    // Both the list and the paths in it belong to the caller.
    g_list_free_full(paths, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Replaces the selection with the given rows; numbers outside the entries are skipped.
void FileBrowserPane::selectRows(const std::vector<int>& rows) {
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    gtk_tree_selection_unselect_all(selection);
    for (int row : rows) {
        if (!entryAt(row)) continue;
        GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
        gtk_tree_selection_select_path(selection, path);
        gtk_tree_path_free(path);
    }
}

// Full paths of the selected files and directories, in table order. With "..", "a" and "b"
// selected, only the paths of "a" and "b" are returned.
std::vector<std::string> FileBrowserPane::selectedFilePaths() const {
    std::vector<std::string> paths;
    for (int row : selectedRows()) {
        const files::Entry* e = entryAt(row);
        if (!e || e->isParent) continue;
        paths.push_back(files::JoinPath(currentPath_, e->name));
    }
    return paths;
}

std::vector<std::string> FileBrowserPane::pathItems() const { return pathItems_; }

std::string FileBrowserPane::pathText() const {
    return gtk_entry_get_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(pathBox_))));
}

// Reads the text from the store, so it is what the table shows, and gives an empty string past the
// last row. The column is translated because the store has the icon ahead of the name and so
// numbers its columns differently.
std::string FileBrowserPane::cellText(int row, Column column) const {
    GtkTreeIter it;
    if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store_), &it, nullptr, row)) return {};
    const int source = column == ColName ? SName : column == ColType ? SType : column == ColSize ? SSize : SDate;
    gchar* text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(store_), &it, source, &text, -1);
    std::string out = text ? text : "";
    // The model hands out a copy of the string, which has to be freed here.
    g_free(text);
    return out;
}

std::string FileBrowserPane::iconName(int row) const {
    GtkTreeIter it;
    if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store_), &it, nullptr, row)) return {};
    gchar* text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(store_), &it, SIcon, &text, -1);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

bool FileBrowserPane::backEnabled() const { return gtk_widget_get_sensitive(backButton_); }

void FileBrowserPane::navigate(const std::string& path) {
    if (onNavigate) onNavigate(path);
}

void FileBrowserPane::goBack() {
    // Without a listener nothing may change: taking the step would move currentPath_ with no
    // listing to follow.
    if (history_.empty() || !onNavigate) return;
    // The path becomes current at once, so its listing pushes nothing: Back walks backwards.
    currentPath_ = history_.back();
    gtk_widget_set_sensitive(backButton_, history_.empty() ? FALSE : TRUE);
    navigate(currentPath_);
}

// The remote pane cannot go up from "", as no real path is known to take a parent of. When
// ParentPath gives nothing, the local pane asks for "/" and the remote pane asks for nothing.
void FileBrowserPane::goUp() {
    if (!onNavigate) return;
    if (isRemote_ && currentPath_.empty()) return;
    if (files::IsRootPath(currentPath_)) return;
    const std::string parent = files::ParentPath(currentPath_);
    if (!parent.empty()) {
        navigate(parent);
    } else if (!isRemote_) {
        // This computer's paths all end at its root.
        navigate(std::string(1, '/'));
    }
}

// For the remote pane the empty path is the request for the host's home.
void FileBrowserPane::goHome() { navigate(isRemote_ ? std::string() : localHome_); }

void FileBrowserPane::refresh() {
    if (onRefresh) onRefresh();
}

// An emptied box does nothing on Enter, although "" means home in the remote pane; home is reached
// by its button.
void FileBrowserPane::pathEntered(const std::string& text) {
    if (!text.empty()) navigate(text);
}

// The parent row goes up, a directory is opened below the current path, and a plain file does
// nothing.
void FileBrowserPane::activateRow(int row) {
    const files::Entry* e = entryAt(row);
    if (!e) return;
    if (e->isParent) {
        goUp();
    } else if (e->isDir) {
        navigate(files::JoinPath(currentPath_, e->name));
    }
}

}  // namespace quorvin::ui
