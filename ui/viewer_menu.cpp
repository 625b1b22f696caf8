/*
 * Builds the viewer window's menu bar as plain data from a snapshot of the session, without
 * calling a toolkit or keeping mutable state. buildViewerMenuBar assembles the top-level menus
 * from small entry factories and one builder per larger menu; a command entry carries an action
 * name, plus an integer target where several entries share one action. withDisplaysMenu swaps the
 * displays menu in a copy of an existing bar, findMenuEntry looks an entry up by action and
 * target, and sameMenuBar tells whether two bars are equal. The table of sendable keys lives here
 * too, and its row index is the target that sendKeyRow turns back into a row.
 */
#include "ui/viewer_menu.h"

#include <algorithm>

#include <utility>


namespace quorvin::ui {

namespace {

namespace act = menu_action;

// The menu's language rule: Turkish for 0, English for any other value.
const char* L(int lang, const char* turkish, const char* english) { return lang == 0 ? turkish : english; }

// Fields not set here keep MenuEntry's defaults, so callers that need a disabled item, a target or
// further accelerators set them on the returned entry.
MenuEntry item(std::string label, const char* action, std::string accel = {}) {
    MenuEntry e;
    e.label = std::move(label);
    e.action = action;
    e.accel = std::move(accel);
    return e;
}

MenuEntry separator() {
    MenuEntry e;
    e.separator = true;
    return e;
}

MenuEntry submenu(std::string label, std::vector<MenuEntry> entries) {
    MenuEntry e;
    e.label = std::move(label);
    e.submenu = std::move(entries);
    return e;
}

// The mark is the state passed in at build time; a later change of state shows only once the menu
// is built again.
MenuEntry check(std::string label, const char* action, bool checked, bool enabled = true) {
    MenuEntry e = item(std::move(label), action);
    e.checkable = true;
    e.checked = checked;
    e.enabled = enabled;
    return e;
}

// Entries of one group share an action and differ by target. Nothing here enforces a single mark:
// callers compare each target with one selected value, so a value outside the group marks none.
MenuEntry radio(std::string label, const char* action, int32_t target, bool checked, bool enabled = true) {
    MenuEntry e = check(std::move(label), action, checked, enabled);
    e.target = target;
    return e;
}

std::vector<MenuEntry> applicationMenu(int lang) {
    return {item(L(lang, "Quorvin Viewer Hakkında", "About Quorvin Viewer"), act::kAbout),
            separator(),
            item(L(lang, "Quorvin Viewer'ı Gizle", "Hide Quorvin Viewer"), act::kHide, "<Primary>h"),
            item(L(lang, "Diğerlerini Gizle", "Hide Others"), act::kHideOthers),
            item(L(lang, "Tümünü Göster", "Show All"), act::kShowAll),
            separator(),
            item(L(lang, "Çıkış", "Quit"), act::kQuit, "<Primary>q")};
}

std::vector<MenuEntry> sendKeyMenu(int lang, bool usable) {
    std::vector<MenuEntry> entries;
    const auto& rows = sendKeyRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].title == nullptr) {
            entries.push_back(separator());
            continue;
        }
        MenuEntry e = item(rows[i].turkishTitle ? L(lang, rows[i].turkishTitle, rows[i].title) : rows[i].title,
                           act::kSendKey);
        // The target counts separator rows as well: Num Lock, after three keys and a separator,
        // has target 4. Numbering only the visible keys would make sendKeyRow return the wrong
        // row.
        e.target = static_cast<int32_t>(i);
        // A toolkit cannot grey out a submenu, so its items carry its state.
        e.enabled = usable;
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<MenuEntry> audioMenu(const ViewerMenuState& s) {
    std::vector<MenuEntry> devices;
    // While audio is off this is the only marked entry, because the device entries below also
    // require audioActive.
    devices.push_back(check(L(s.lang, "Kapalı", "Disabled"), act::kAudioDisabled, !s.audioActive));
    devices.push_back(separator());
    for (size_t i = 0; i < s.audioDevices.size(); ++i) {
        const auto& d = s.audioDevices[i];
        std::string title = d.name;
        if (d.isDefault) title += L(s.lang, " (Varsayılan)", " (Default)");
        // The target is a position in this snapshot's device list, not the device's id, so it must
        // be resolved against the same list; a reordered list needs a new menu.
        devices.push_back(radio(std::move(title), act::kAudioSelectDevice, static_cast<int32_t>(i),
                                s.audioActive && d.id == s.selectedAudioDeviceId));
    }
    return {submenu(L(s.lang, "Ses Al", "Receive Audio"), std::move(devices))};
}

std::vector<MenuEntry> remoteMenu(const ViewerMenuState& s) {
    // Points into `s`, so it is valid only while the caller's state lives; null stands for no
    // engine.
    const ViewerMenuSession* e = s.engine ? &*s.engine : nullptr;
    // Without an engine every item is usable and nothing of the session is marked.
    const bool tools = e == nullptr || e->remoteToolsUsable;
    const bool files = e == nullptr || e->fileTransferAllowed;
    std::vector<MenuEntry> m;
    if (!s.isSubViewer) {
        MenuEntry ft = item(L(s.lang, "Dosya Transferi", "File Transfer"), act::kFileTransfer, "<Primary>t");
        ft.enabled = files;
        m.push_back(std::move(ft));
        m.push_back(separator());
    }
    m.push_back(item(L(s.lang, "Bağlantıyı Kes", "Disconnect"), act::kDisconnect, "<Primary>w"));
    m.push_back(separator());
    m.push_back(submenu(L(s.lang, "Tuş Gönder", "Send Key"), sendKeyMenu(s.lang, tools)));
    MenuEntry cad = item(L(s.lang, "Ctrl+Alt+Del Gönder", "Send Ctrl+Alt+Del"), act::kSendCtrlAltDel);
    cad.enabled = tools;
    m.push_back(std::move(cad));
    m.push_back(separator());
    // This entry and the clipboard one take no `tools` flag: they stay enabled while the remote
    // tools are unusable, unlike the two between them.
    m.push_back(check(L(s.lang, "Uzak İmleci Göster", "Show Remote Cursor"), act::kToggleRemoteCursor,
                      e != nullptr && e->showRemoteCursor));
    m.push_back(check(L(s.lang, "Uzak Girişi Engelle", "Block Remote Input"), act::kToggleBlockInput,
                      e != nullptr && e->blockRemoteInput, tools));
    m.push_back(check(L(s.lang, "Uzak Ekranı Kapat", "Blank Remote Screen"), act::kToggleBlankScreen,
                      e != nullptr && e->blankRemoteScreen, tools));
    m.push_back(check(L(s.lang, "Pano Senkronizasyonu", "Clipboard Sync"), act::kToggleClipboardSync,
                      e != nullptr && e->clipboardSync));
    m.push_back(separator());
    m.push_back(submenu(L(s.lang, "Ses", "Audio"), audioMenu(s)));
    m.push_back(submenu(L(s.lang, "Klavye Modu", "Keyboard Mode"),
                        {radio(L(s.lang, "Tuşları Çevir", "Translate Keys"), act::kKeyboardMode, 0, s.keyboardMode == 0),
                         radio(L(s.lang, "Tuş Kombinasyonlarını Gönder", "Send Key Combinations"), act::kKeyboardMode, 1,
                               s.keyboardMode == 1)}));
    return m;
}

// Requires s.engine to be set; buildDisplaysMenu returns early without it.
MenuEntry resolutionItem(const ViewerMenuState& s) {
    const ViewerMenuSession& e = *s.engine;
    const MenuResolutionState& r = e.resolution;
    const std::string title = menuMatchResolutionTitle(s.lang);
    // With an empty owner name this case is skipped and the entry falls through to the ordinary
    // one below.
    if (r.currentWidth > 0 && !r.ownerSession && r.enabled && !r.ownerViewerName.empty()) {
        // Another viewer holds the host's resolution: shown, marked, not for this one to change.
        return check(title + " (" + r.ownerViewerName + ")", menu_action::kResolutionHeld, true, false);
    }
    // The mark needs the match both enabled and applied; being allowed to restore is enough to
    // keep the entry usable, even without control.
    if (r.currentWidth > 0) {
        return check(title, menu_action::kMatchResolution, r.enabled && r.applied,
                     r.canControlResolution || r.canRestoreResolution);
    }
    // No current size is known yet, so the mark shows what was requested and the entry stays
    // enabled.
    return check(title, menu_action::kMatchResolution, e.matchRequested);
}

// Depth-first in menu order, an entry before its submenu; without a target the first entry with
// the action wins. The result points into `entries`.
const MenuEntry* findIn(const std::vector<MenuEntry>& entries, const std::string& action, std::optional<int32_t> target) {
    for (const auto& e : entries) {
        if (!e.separator && e.action == action && (!target || e.target == target)) return &e;
        if (const MenuEntry* inner = findIn(e.submenu, action, target)) return inner;
    }
    return nullptr;
}

}  // namespace

// Built once on first use, so references and row pointers stay valid. Row order is part of the
// contract, since targets are indexes: inserting a row renumbers those after it. Pause and Break
// share a code name and differ only in their number.
const std::vector<SendKeyRow>& sendKeyRows() {
    static const std::vector<SendKeyRow> rows = {
        {"Home", 36, "Home"},
        {"End", 35, "End"},
        {"Forward Delete", 46, "Delete", "İleri Sil"},
        {},
        {"Num Lock", 144, "NumLock"},
        {"Scroll Lock", 145, "ScrollLock"},
        {"Print Scrn", 44, "PrintScreen"},
        {"Pause", 19, "Pause"},
        {"Break", 3, "Pause"},
        {"Insert", 45, "Insert"},
        {},
        {"F10", 121, "F10"},
        {"F11", 122, "F11"},
        {"F12", 123, "F12"},
        {"F13", 124, "F13"},
        {"F14", 125, "F14"},
        {"F15", 126, "F15"},
        {"F16", 127, "F16"},
    };
    return rows;
}

// Null for a tag outside the table or on a separator: 4 gives Num Lock, 3 and 18 give null. The
// range checks must come before the indexing.
const SendKeyRow* sendKeyRow(int tag) {
    const auto& rows = sendKeyRows();
    if (tag < 0 || static_cast<size_t>(tag) >= rows.size() || rows[tag].title == nullptr) return nullptr;
    return &rows[tag];
}

std::string menuMatchResolutionTitle(int lang) {
    return L(lang, "Ekran Çözünürlüğünü Eşle", "Match Display Resolution");
}

// Empty without an engine. For a connection window with two displays and no extra windows it gives
// two radios, a separator, the resolution entry, a separator and the entry that opens the windows;
// once those are open, only the resolution entry, a separator and the closing entry remain.
std::vector<MenuEntry> buildDisplaysMenu(const ViewerMenuState& s) {
    std::vector<MenuEntry> m;
    if (!s.engine) return m;
    const ViewerMenuSession& e = *s.engine;
    // With a window per display, the windows are the choice.
    if (!s.hasExtraDisplayWindows && e.displays.size() > 1) {
        for (size_t i = 0; i < e.displays.size(); ++i) {
            const auto& d = e.displays[i];
            // Labels count from 1, targets from 0: a second display of 1920 by 1080 reads "Screen
            // 2 (1920x1080)" and carries target 1.
            std::string title = std::string(L(s.lang, "Ekran", "Screen")) + " " + std::to_string(i + 1) + " (" +
                                std::to_string(d.width) + "x" + std::to_string(d.height) + ")";
            m.push_back(radio(std::move(title), menu_action::kSwitchDisplay, static_cast<int32_t>(i),
                              static_cast<int>(i) == e.activeDisplayIndex));
        }
        m.push_back(separator());
    }
    m.push_back(resolutionItem(s));
    // The host's other displays in windows of their own: offered while the host has more than
    // one display, and given up again while those windows are open.
    if (!s.isSubViewer && (s.hasExtraDisplayWindows || e.displays.size() > 1)) {
        // Open extra windows keep this section even if the host now reports a single display, so
        // they can still be closed.
        m.push_back(separator());
        m.push_back(s.hasExtraDisplayWindows
                        ? item(L(s.lang, "Diğer Ekranların Pencerelerini Kapat", "Close Other Displays' Windows"),
                               act::kCloseExtraDisplays)
                        : item(L(s.lang, "Diğer Ekranları Ayrı Pencerelerde Göster", "Show Other Displays in Windows"),
                               act::kShowExtraDisplays));
    }
    return m;
}

MenuBar buildViewerMenuBar(const ViewerMenuState& s) {
    MenuBar bar;
    bar.menus.push_back(submenu("Quorvin Viewer", applicationMenu(s.lang)));
    MenuEntry displays = submenu(L(s.lang, "Ekranlar", "Displays"), buildDisplaysMenu(s));
    // withDisplaysMenu finds the menu by this tag, as its title changes with the language.
    displays.tag = kDisplaysMenuTag;
    bar.menus.push_back(std::move(displays));
    MenuEntry fullscreen = item(L(s.lang, "Tam Ekran", "Fullscreen"), menu_action::kFullscreen, "<Primary><Super>f");
    // F11 is where this desktop's users look for full screen.
    fullscreen.extraAccels = {"F11"};
    bar.menus.push_back(submenu(L(s.lang, "Görünüm", "View"), {std::move(fullscreen)}));
    bar.menus.push_back(submenu(L(s.lang, "Uzak", "Remote"), remoteMenu(s)));
    bar.menus.push_back(
        submenu(L(s.lang, "Yardım", "Help"), {item(L(s.lang, "Hata Bildir", "Report Problem"), menu_action::kReportProblem)}));
    return bar;
}

// `bar` itself is left untouched, and nullopt means it has no tagged menu. Only the entries are
// rebuilt: the menu's title and the other menus keep their old text and state, so a change of
// language needs buildViewerMenuBar.
std::optional<MenuBar> withDisplaysMenu(const MenuBar& bar, const ViewerMenuState& s) {
    MenuBar copy = bar;
    for (auto& menu : copy.menus) {
        if (menu.tag != kDisplaysMenuTag) continue;
        menu.submenu = buildDisplaysMenu(s);
        return copy;
    }
    return std::nullopt;
}

namespace {

// Declared ahead because sameEntry and sameEntries call each other to compare nested submenus.
bool sameEntries(const std::vector<MenuEntry>& a, const std::vector<MenuEntry>& b);

// A field added to MenuEntry must be compared here too, or bars differing only in it count as the
// same.
bool sameEntry(const MenuEntry& x, const MenuEntry& y) {
    return x.label == y.label && x.action == y.action && x.accel == y.accel && x.separator == y.separator &&
           x.target == y.target && x.enabled == y.enabled && x.checkable == y.checkable && x.checked == y.checked &&
           x.tag == y.tag && x.extraAccels == y.extraAccels && sameEntries(x.submenu, y.submenu);
}

// Passing both end iterators makes lists of different length unequal instead of reading past the
// shorter one.
bool sameEntries(const std::vector<MenuEntry>& a, const std::vector<MenuEntry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameEntry);
}

}  // namespace

bool sameMenuBar(const MenuBar& a, const MenuBar& b) { return sameEntries(a.menus, b.menus); }

// The pointer refers into `bar` and dies with it or with a change to its entries; null when
// nothing matches. For kSendKey, target 8 finds Break, while no target finds Home, the first row.
const MenuEntry* findMenuEntry(const MenuBar& bar, const std::string& action, std::optional<int32_t> target) {
    return findIn(bar.menus, action, target);
}

}  // namespace quorvin::ui
