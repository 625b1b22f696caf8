// A menu bar's plain description (app/frame_services.h) as GTK draws it: a GMenu model, and
// the actions of one window kept in step with it (marks as action states, usable items as
// enabled actions).
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/frame_services.h"

namespace quorvin::ui {

// A new model of the entries; separators split it into sections, an entry without an action is
// a submenu. The caller owns the reference.
GMenu* toGMenu(const std::vector<MenuEntry>& entries);
// Replaces what `model` holds with the entries, so a menu bar bound to it follows.
void refillGMenu(GMenu* model, const std::vector<MenuEntry>& entries);
// The application's accelerators for the entries' actions.
void setMenuAccels(GtkApplication* app, const std::vector<MenuEntry>& entries);
// True when two menus differ at most in marks and usable state.
bool sameMenuShape(const std::vector<MenuEntry>& a, const std::vector<MenuEntry>& b);

// The actions of one window's menu under one prefix ("win"): an action whose items carry a
// target is a radio group (integer state: the marked item's target), a checkable one holds a
// boolean state, any other is plain. Main thread only.
class MenuActionGroup {
public:
    using Activate = std::function<void(const std::string& action, std::optional<int32_t> target)>;
    MenuActionGroup(std::string prefix, Activate activate);
    ~MenuActionGroup();
    MenuActionGroup(const MenuActionGroup&) = delete;
    MenuActionGroup& operator=(const MenuActionGroup&) = delete;

    GActionGroup* group() const { return G_ACTION_GROUP(group_); }
    // Adds the bar's actions under the prefix, sets their states and usable flags, and drops
    // those it no longer has.
    void sync(const std::vector<MenuEntry>& entries);

private:
    static void onActivate(GSimpleAction* action, GVariant* parameter, gpointer self);

    std::string prefix_;
    Activate activate_;
    GSimpleActionGroup* group_;
};

}  // namespace quorvin::ui
