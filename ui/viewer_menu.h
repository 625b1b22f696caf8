// The menu bar of a viewer connection window, as plain data: what it lists, which items carry
// a mark and which are usable, from the window's values and its session engine's. The window
// builds it whole on every change it shows; the toolkit only draws it. Also the engine as the
// menu's commands reach it, so the commands' rules run against a fake in tests.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/frame_services.h"
#include "viewer/host_audio.h"

namespace quorvin::ui {

// The tag of the Displays menu on the bar.
inline constexpr int32_t kDisplaysMenuTag = 9001;

// The menu's action names; "app." ones go to the application, "win." ones to the window.
namespace menu_action {
inline constexpr const char* kAbout = "app.about";
inline constexpr const char* kHide = "app.hide";
inline constexpr const char* kHideOthers = "app.hide-others";
inline constexpr const char* kShowAll = "app.show-all";
inline constexpr const char* kQuit = "app.quit";
inline constexpr const char* kSwitchDisplay = "win.switch-display";
inline constexpr const char* kMatchResolution = "win.match-resolution";
// The resolution item while another viewer holds the host's resolution: marked, never usable.
inline constexpr const char* kResolutionHeld = "win.resolution-held";
inline constexpr const char* kFullscreen = "win.fullscreen";
inline constexpr const char* kFileTransfer = "win.file-transfer";
inline constexpr const char* kDisconnect = "win.disconnect";
inline constexpr const char* kSendKey = "win.send-key";
inline constexpr const char* kSendCtrlAltDel = "win.send-ctrl-alt-del";
inline constexpr const char* kToggleRemoteCursor = "win.toggle-remote-cursor";
inline constexpr const char* kToggleBlockInput = "win.toggle-block-input";
inline constexpr const char* kToggleBlankScreen = "win.toggle-blank-screen";
inline constexpr const char* kToggleClipboardSync = "win.toggle-clipboard-sync";
inline constexpr const char* kAudioDisabled = "win.audio-disabled";
inline constexpr const char* kAudioSelectDevice = "win.audio-select-device";
inline constexpr const char* kKeyboardMode = "win.keyboard-mode";
inline constexpr const char* kReportProblem = "win.report-problem";
// Ask the host for a window per extra display, and give those windows up again.
inline constexpr const char* kShowExtraDisplays = "win.show-extra-displays";
inline constexpr const char* kCloseExtraDisplays = "win.close-extra-displays";
}  // namespace menu_action

// One row of the Send Key menu; a separator row has no title. Key caps read the same in both
// languages; a key named in words has its Turkish title beside the English one.
struct SendKeyRow {
    const char* title = nullptr;
    int legacyCode = 0;
    const char* webKey = nullptr;
    const char* turkishTitle = nullptr;  // null: the title in both languages
};
// Rows 0 to 17; the tag of an item is its row.
const std::vector<SendKeyRow>& sendKeyRows();
// The row of a tag that holds a key, or nullptr (a separator or out of range).
const SendKeyRow* sendKeyRow(int tag);

struct MenuDisplay {
    std::string name;
    int32_t width = 0;
    int32_t height = 0;
};

// The fields of the host's last "resolution-state" the menu reads.
struct MenuResolutionState {
    bool enabled = false;
    bool applied = false;
    bool ownerSession = false;
    bool canControlResolution = false;
    bool canRestoreResolution = false;
    std::string ownerViewerName;
    int32_t currentWidth = 0;
};

// What the engine holds that the menu shows.
struct ViewerMenuSession {
    bool connected = false;
    bool showRemoteCursor = false;
    bool blockRemoteInput = false;
    bool blankRemoteScreen = false;
    bool clipboardSync = false;
    bool matchRequested = false;
    std::vector<MenuDisplay> displays;
    int activeDisplayIndex = 0;
    MenuResolutionState resolution;  // currentWidth 0: none arrived yet
    bool remoteToolsUsable = true;
    bool fileTransferAllowed = true;
    // The last "profile-info" and the media route, for a problem report.
    int32_t profileTier = 0;
    int32_t bitrateKbps = 0;
    int32_t rttMs = 0;
    bool viaRelay = false;
};

// Everything the bar is built from.
struct ViewerMenuState {
    int lang = 0;  // 0 Turkish, anything else English
    int keyboardMode = 0;
    bool isSubViewer = false;
    bool hasExtraDisplayWindows = false;
    std::vector<AudioDeviceInfo> audioDevices;
    std::string selectedAudioDeviceId;
    bool audioActive = false;
    std::optional<ViewerMenuSession> engine;  // nullopt: no engine (before open, after the close)
};

// "Match Display Resolution" in the language.
std::string menuMatchResolutionTitle(int lang);

// The whole bar, the Displays menu filled.
MenuBar buildViewerMenuBar(const ViewerMenuState& state);
// The items of the Displays menu.
std::vector<MenuEntry> buildDisplaysMenu(const ViewerMenuState& state);
// The bar with its Displays menu (tag kDisplaysMenuTag) refilled; nullopt when the bar has none.
std::optional<MenuBar> withDisplaysMenu(const MenuBar& bar, const ViewerMenuState& state);

// Whether two bars show the same: every entry's label, action, marks, usable state and
// accelerators alike, in the same order.
bool sameMenuBar(const MenuBar& a, const MenuBar& b);

// Finds an entry by action (and target) anywhere in the bar; nullptr when absent.
const MenuEntry* findMenuEntry(const MenuBar& bar, const std::string& action,
                               std::optional<int32_t> target = std::nullopt);

// What "Report Problem" hands on: the connection's figures.
struct ProblemReportRequest {
    std::string route;  // "Relay", "Direct", or empty without an engine
    int32_t profileTier = 0;
    double bitrateMbps = 0;
    int32_t rttMs = 0;
};

// The session engine as the menu's commands reach it.
class ViewerMenuEngine {
public:
    virtual ~ViewerMenuEngine() = default;
    virtual ViewerMenuSession session() const = 0;
    virtual void switchDisplay(int index) = 0;
    virtual void toggleMatchResolution(bool on) = 0;
    virtual void toggleShowRemoteCursor(bool show) = 0;
    virtual void toggleBlockInput(bool block) = 0;
    virtual void toggleBlankScreen(bool blank) = 0;
    virtual void toggleClipboardSync(bool sync) = 0;
    // One key on the "input" channel, with no text, no modifiers and no display.
    virtual void sendKey(bool down, int legacyCode, const std::string& webKey) = 0;
    virtual void sendSpecialKey(const std::string& key) = 0;
    virtual void sendDataChannelMessage(const nlohmann::json& message) = 0;
};

}  // namespace quorvin::ui
