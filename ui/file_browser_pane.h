// One half of the file-transfer window: a folder shown as a four-column table (name with icon,
// type, size, modified) under a toolbar (back, up, home, refresh) and an editable path box with
// the folders seen. The same pane serves this computer and the host; Windows-style host paths
// are recognised from the path itself. The pane reads no disk and no network: it reports the
// user's navigation through its two blocks and shows the entries it is given.
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/file_transfer_format.h"

namespace quorvin::ui {

class FileBrowserPane {
public:
    enum Column { ColName = 0, ColType, ColSize, ColDate };

    // `localHome` is the local pane's home folder; the remote pane's home is "" (the host
    // user's home, which the host resolves).
    FileBrowserPane(bool isRemote, std::string localHome);
    ~FileBrowserPane();
    FileBrowserPane(const FileBrowserPane&) = delete;
    FileBrowserPane& operator=(const FileBrowserPane&) = delete;

    GtkWidget* widget() const { return root_; }
    bool isRemote() const { return isRemote_; }

    // Shows `entries` of `path`: folders first, then by name case-insensitively, a parent row
    // on top unless the path is a root; the folder left goes onto the history.
    void navigateTo(const std::string& path, std::vector<files::Entry> entries);
    // The column titles, the type texts and the tooltips in `lang`.
    void setLang(int32_t lang);

    const std::string& currentPath() const { return currentPath_; }
    // The window's reset on showing: a folder to start from and no history.
    void reset(const std::string& path);
    const files::PathHistory& history() const { return history_; }
    const std::vector<files::Entry>& entries() const { return entries_; }
    // Null below 0 or past the end.
    const files::Entry* entryAt(int row) const;
    // The selected rows, ascending.
    std::vector<int> selectedRows() const;
    void selectRows(const std::vector<int>& rows);
    // The selected rows' paths (the parent row left out, folders kept), ascending.
    std::vector<std::string> selectedFilePaths() const;
    // The items of the path box's list, oldest first, and the text it shows.
    std::vector<std::string> pathItems() const;
    std::string pathText() const;
    // The text of one cell, as the table shows it.
    std::string cellText(int row, Column column) const;
    std::string iconName(int row) const;
    bool backEnabled() const;

    // The toolbar, the path box and a double click (the table's row activation).
    void goBack();
    void goUp();
    void goHome();
    void refresh();
    void pathEntered(const std::string& text);
    void activateRow(int row);

    std::function<void(const std::string& path)> onNavigate;
    std::function<void()> onRefresh;

    // The table, one of its columns and the path box (the window's look, tests).
    GtkWidget* table() const { return tree_; }
    GtkTreeViewColumn* column(Column c) const { return columns_[c]; }
    GtkWidget* pathBox() const { return pathBox_; }

private:
    void buildColumns();
    // The widest of `texts` in the table's font, in pixels.
    int textWidth(const std::vector<std::string>& texts) const;
    void fitColumns();
    void fillStore();
    void navigate(const std::string& path);

    bool isRemote_ = false;
    std::string localHome_;
    std::string currentPath_;
    files::PathHistory history_;
    std::vector<files::Entry> entries_;
    std::vector<std::string> pathItems_;
    int32_t lang_ = 0;
    // Set while the pane itself changes the path box, whose change signals then mean nothing.
    bool updatingPathBox_ = false;

    GtkWidget* root_ = nullptr;
    GtkWidget* backButton_ = nullptr;
    GtkWidget* upButton_ = nullptr;
    GtkWidget* homeButton_ = nullptr;
    GtkWidget* refreshButton_ = nullptr;
    GtkWidget* pathBox_ = nullptr;
    GtkWidget* tree_ = nullptr;
    GtkListStore* store_ = nullptr;
    GtkTreeViewColumn* columns_[4] = {};
};

}  // namespace quorvin::ui
