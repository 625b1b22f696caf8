/*
 * Turns a tree of menu entries into what GTK needs to show and run it: a GMenu model,
 * accelerators, and a group of actions. The model holds labels, action names and targets, while
 * ticks and greying live in the actions, so a change of state needs only a sync and sameMenuShape
 * tells whether the model itself differs. Entries name actions in full, prefix included; the group
 * stores them without the prefix and puts it back when it reports an activation.
 */
#include "ui/menu_model_gtk.h"

#include <climits>
#include <map>
#include <set>

namespace quorvin::ui {

namespace {

// The state of a radio group none of whose items is marked: no target equals it.
constexpr int32_t kNoneMarked = INT32_MIN;

// What all entries naming one action ask of it together, as merged by collectActions.
struct ActionWanted {
    bool radio = false;
    bool checkable = false;
    bool checked = false;
    int32_t marked = kNoneMarked;
    bool enabled = true;
};

void appendTo(GMenu* menu, const std::vector<MenuEntry>& entries) {
    GMenu* section = g_menu_new();
    for (const auto& e : entries) {
        // GTK draws its dividing lines between sections, so a separator closes the current section
        // and opens a new one: Open, separator, Quit becomes two sections of one item each.
        if (e.separator) {
            g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
            // The menu took its own reference when the section was appended, so ours is given up;
            // the same holds for submenus and items below.
            g_object_unref(section);
            // An entry that is neither a separator nor has an action counts as a submenu, even
            // when its list is empty.
            section = g_menu_new();
        } else if (e.action.empty()) {
            GMenu* sub = toGMenu(e.submenu);
            g_menu_append_submenu(section, e.label.c_str(), G_MENU_MODEL(sub));
            g_object_unref(sub);
        } else {
            GMenuItem* item = g_menu_item_new(e.label.c_str(), nullptr);
            if (e.target) {
                // GTK shows the item as marked while the action's state equals this target, which
                // is how one action serves a whole radio group.
                g_menu_item_set_action_and_target_value(item, e.action.c_str(), g_variant_new_int32(*e.target));
            } else {
                g_menu_item_set_detailed_action(item, e.action.c_str());
            }
            if (!e.accel.empty()) g_menu_item_set_attribute(item, "accel", "s", e.accel.c_str());
            g_menu_append_item(section, item);
            g_object_unref(item);
        }
    }
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
}

void collectActions(const std::vector<MenuEntry>& entries, const std::string& prefix, std::map<std::string, ActionWanted>& out) {
    for (const auto& e : entries) {
        if (!e.submenu.empty()) collectActions(e.submenu, prefix, out);
        // The prefix comes with its dot and must stand at the very start: for "app." the entry
        // "app.open" yields "open", while "win.open" is skipped.
        if (e.separator || e.action.rfind(prefix, 0) != 0) continue;
        ActionWanted& want = out[e.action.substr(prefix.size())];
        want.radio = want.radio || e.target.has_value();
        want.checkable = want.checkable || e.checkable;
        if (e.checked) {
            want.checked = true;
            // If several entries of a group are checked, the last one in menu order wins.
            if (e.target) want.marked = *e.target;
        }
        // Items sharing an action share its usable state; any greyed item greys the group.
        want.enabled = want.enabled && e.enabled;
    }
}

// The kind an action must have for what its items want.
bool matches(GAction* action, const ActionWanted& want) {
    const GVariantType* param = g_action_get_parameter_type(action);
    const GVariantType* state = g_action_get_state_type(action);
    // An action's parameter and state types are fixed when it is created, so a mismatch here means
    // that sync has to replace it.
    if (want.radio) {
        return param && state && g_variant_type_equal(param, G_VARIANT_TYPE_INT32) &&
               g_variant_type_equal(state, G_VARIANT_TYPE_INT32);
    }
    if (param) return false;
    if (want.checkable) return state && g_variant_type_equal(state, G_VARIANT_TYPE_BOOLEAN);
    return state == nullptr;
}

}  // namespace

GMenu* toGMenu(const std::vector<MenuEntry>& entries) {
    GMenu* menu = g_menu_new();
    appendTo(menu, entries);
    return menu;
}

// Changes the contents but keeps the same model object, so whatever is bound to it follows along.
void refillGMenu(GMenu* model, const std::vector<MenuEntry>& entries) {
    GMenu* fresh = toGMenu(entries);
    g_menu_remove_all(model);
    const int n = g_menu_model_get_n_items(G_MENU_MODEL(fresh));
    for (int i = 0; i < n; ++i) {
        // The new item refers to the same section as the old one, and that reference keeps the
        // section alive after fresh is released.
        GMenuItem* item = g_menu_item_new_from_model(G_MENU_MODEL(fresh), i);
        g_menu_append_item(model, item);
        g_object_unref(item);
    }
    g_object_unref(fresh);
}

void setMenuAccels(GtkApplication* app, const std::vector<MenuEntry>& entries) {
    for (const auto& e : entries) {
        if (!e.submenu.empty()) setMenuAccels(app, e.submenu);
        // Entries without accelerators are passed over, leaving whatever the application has set
        // for their action.
        if (e.action.empty() || (e.accel.empty() && e.extraAccels.empty())) continue;
        std::vector<const char*> accels;
        if (!e.accel.empty()) accels.push_back(e.accel.c_str());
        for (const auto& extra : e.extraAccels) accels.push_back(extra.c_str());
        // GTK expects a null-terminated array. The pointers borrow from the entries' strings,
        // which outlive the call.
        accels.push_back(nullptr);
        gtk_application_set_accels_for_action(app, e.action.c_str(), accels.data());
    }
}

// Leaves out enabled and checked, which sync carries into the actions, and extraAccels, which
// never enter the model.
bool sameMenuShape(const std::vector<MenuEntry>& a, const std::vector<MenuEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const MenuEntry& x = a[i];
        const MenuEntry& y = b[i];
        if (x.label != y.label || x.action != y.action || x.accel != y.accel || x.separator != y.separator ||
            x.target != y.target || x.checkable != y.checkable || !sameMenuShape(x.submenu, y.submenu)) {
            return false;
        }
    }
    return true;
}

MenuActionGroup::MenuActionGroup(std::string prefix, Activate activate)
    : prefix_(std::move(prefix)), activate_(std::move(activate)), group_(g_simple_action_group_new()) {}

MenuActionGroup::~MenuActionGroup() {
    gchar** names = g_action_group_list_actions(G_ACTION_GROUP(group_));
    for (gchar** n = names; n && *n; ++n) {
        // Others may still hold the group or its actions; disconnecting keeps a later activation
        // from reaching this destroyed object.
        if (GAction* a = g_action_map_lookup_action(G_ACTION_MAP(group_), *n)) g_signal_handlers_disconnect_by_data(a, this);
    }
    g_strfreev(names);
    g_object_unref(group_);
}

void MenuActionGroup::sync(const std::vector<MenuEntry>& entries) {
    std::map<std::string, ActionWanted> wanted;
    collectActions(entries, prefix_ + ".", wanted);

    gchar** names = g_action_group_list_actions(G_ACTION_GROUP(group_));
    // The name list is a copy, so actions can be removed while it is walked.
    for (gchar** n = names; n && *n; ++n) {
        GAction* existing = g_action_map_lookup_action(G_ACTION_MAP(group_), *n);
        auto it = wanted.find(*n);
        // An action of the wrong kind is removed just like an unwanted one; the loop below then
        // creates it anew under the same name.
        if (it == wanted.end() || !matches(existing, it->second)) {
            g_signal_handlers_disconnect_by_data(existing, this);
            g_action_map_remove_action(G_ACTION_MAP(group_), *n);
        }
    }
    g_strfreev(names);

    for (const auto& [name, want] : wanted) {
        GAction* found = g_action_map_lookup_action(G_ACTION_MAP(group_), name.c_str());
        GSimpleAction* action = found ? G_SIMPLE_ACTION(found) : nullptr;
        if (action == nullptr) {
            if (want.radio) {
                action = g_simple_action_new_stateful(name.c_str(), G_VARIANT_TYPE_INT32, g_variant_new_int32(want.marked));
            } else if (want.checkable) {
                action = g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(want.checked));
            } else {
                action = g_simple_action_new(name.c_str(), nullptr);
            }
            // With a handler the action never changes its own state: the bar's next sync does.
            g_signal_connect(action, "activate", G_CALLBACK(onActivate), this);
            g_action_map_add_action(G_ACTION_MAP(group_), G_ACTION(action));
            // The group now holds the reference that keeps the action valid for the lines below.
            g_object_unref(action);
        }
        if (want.radio) {
            // With no item marked this sets kNoneMarked, so that no item of the group shows a
            // mark.
            g_simple_action_set_state(action, g_variant_new_int32(want.marked));
        } else if (want.checkable) {
            g_simple_action_set_state(action, g_variant_new_boolean(want.checked));
        }
        g_simple_action_set_enabled(action, want.enabled);
    }
}

void MenuActionGroup::onActivate(GSimpleAction* action, GVariant* parameter, gpointer data) {
    auto* self = static_cast<MenuActionGroup*>(data);
    std::optional<int32_t> target;
    // Only radio items send a number; for all other items the handler gets an empty target.
    if (parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE_INT32)) target = g_variant_get_int32(parameter);
    const std::string name = self->prefix_ + "." + g_action_get_name(G_ACTION(action));
    // A copy: the handler may sync the group, which may drop this action.
    auto activate = self->activate_;
    if (activate) activate(name, target);
}

}  // namespace quorvin::ui
