// What lies under the pointer. The main view draws its controls itself, so while it paints every
// clickable or focusable control registers a rectangle with its identifier; the pointer handlers
// ask the list of the last painting which control is under the pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ui/geometry.h"

namespace quorvin {

using HitId = int32_t;

// The identifiers of the main window's controls. Values are fixed; a range carries an index
// (a row, card or entry number) added to its base. 0 means no control.
namespace HitID {
inline constexpr HitId None = 0;
inline constexpr HitId CopyDeviceCode = 1;
inline constexpr HitId ConnectPartner = 2;
inline constexpr HitId ToggleShowCursor = 4;
inline constexpr HitId ToggleMatchRes = 5;
inline constexpr HitId ToggleMultiMon = 6;
inline constexpr HitId ToggleAllowResChange = 7;
inline constexpr HitId ToggleClipboard = 8;
inline constexpr HitId ToggleBlockInput = 9;
inline constexpr HitId ToggleAudio = 10;
inline constexpr HitId ToggleLaunchLogin = 11;
inline constexpr HitId ToggleAutoRecord = 13;
inline constexpr HitId ToggleUnattended = 14;
inline constexpr HitId ToggleLockOnDisc = 15;
inline constexpr HitId ToggleBlankScreen = 16;
inline constexpr HitId ToggleBetaChannel = 17;
inline constexpr HitId UpdateAction = 18;
inline constexpr HitId AddDevice = 21;
inline constexpr HitId ChangePhoto = 22;
inline constexpr HitId RemovePhoto = 23;
inline constexpr HitId InputPartnerCode = 24;
inline constexpr HitId InputServerHost = 25;
inline constexpr HitId InputServerPort = 26;
inline constexpr HitId InputProxyHost = 27;
inline constexpr HitId InputProxyPort = 28;
inline constexpr HitId InputIpWhitelist = 29;
inline constexpr HitId InputRecordingPath = 30;
inline constexpr HitId InputNickname = 31;
inline constexpr HitId InputAccessPassword = 32;
inline constexpr HitId DropdownKeyboardMode = 33;
inline constexpr HitId DropdownLanguage = 34;
inline constexpr HitId DropdownLoggingLevel = 35;
inline constexpr HitId DropdownDisplayNameMode = 36;
inline constexpr HitId DropdownRecordingDisplay = 37;
inline constexpr HitId BrowseSavePath = 46;
inline constexpr HitId OpenLogFolder = 47;
inline constexpr HitId SendDiagnostics = 48;
inline constexpr HitId LanguageToggle = 49;
inline constexpr HitId ModalDeviceName = 50;
inline constexpr HitId ModalDeviceId = 51;
inline constexpr HitId ModalUnattendedPassword = 54;
inline constexpr HitId ModalSave = 55;
inline constexpr HitId ModalCancel = 56;
inline constexpr HitId ModalDelete = 57;
inline constexpr HitId AddressBookConnect = 200;  // + entry, entries 0 to 49
inline constexpr HitId AddressBookEdit = 250;     // + entry, entries 0 to 49
inline constexpr HitId RecentViewToggle = 300;
inline constexpr HitId ApprovalAccept = 400;
inline constexpr HitId ApprovalReject = 401;
inline constexpr HitId ApprovalAdClick = 402;
inline constexpr HitId ConnectingCancel = 405;
inline constexpr HitId InputConnectingPassword = 406;
inline constexpr HitId ConnectingSubmit = 407;
inline constexpr HitId SessionDisconnect = 410;   // + card, cards 0 to 9
inline constexpr HitId SessionInputControl = 420;
inline constexpr HitId SessionVideoPause = 430;
inline constexpr HitId SessionAudioMute = 440;
inline constexpr HitId SessionFileTransfer = 450;
inline constexpr HitId ApprovalToggleAudio = 460;
inline constexpr HitId ApprovalToggleInput = 461;
inline constexpr HitId ApprovalToggleVideo = 462;
inline constexpr HitId ApprovalToggleFileTransfer = 463;
inline constexpr HitId RecentConnect = 700;  // + entry, entries 0 to 99
inline constexpr HitId RecentRemove = 800;   // + entry, entries 0 to 99
// The window's own buttons in the title band (the band is the window's title bar).
inline constexpr HitId WindowClose = 901;
inline constexpr HitId WindowMinimize = 902;
inline constexpr HitId WindowZoom = 903;
inline constexpr HitId ApplicationMenu = 904;
// Rows of the open drop-down menu, in a range of their own: a menu of the displays can be
// longer than the gap between the drop-downs' and the next controls' numbers.
inline constexpr HitId DropdownItem = 1000;  // + row
// Address-book entries from 50 on, each range as long as the book may grow.
inline constexpr HitId AddressBookConnectMore = 1'000'000;  // + entry
inline constexpr HitId AddressBookEditMore = 2'000'000;     // + entry
// Session cards from the tenth on: base + card * 8 + the button (0 disconnect, 1 input control,
// 2 video, 3 audio, 4 file transfer), so every connected viewer's card has its buttons.
inline constexpr HitId SessionCardMore = 3'000'000;
}  // namespace HitID

inline constexpr int kMaxDropdownRows = 16;
inline constexpr int kSessionCardIds = 10;
inline constexpr int kSessionCardsMax = 100'000;
inline constexpr int kRecentEntryIds = 100;
inline constexpr int kAddressBookFirstRange = 50;
inline constexpr int kAddressBookMaxEntries = 1'000'000;

// Identifier of an indexed control, or None when the index has no identifier.
HitId addressBookConnectId(int entry);
HitId addressBookEditId(int entry);
HitId dropdownItemId(int row);
HitId sessionCardId(HitId base, int card);
HitId recentConnectId(int entry);
HitId recentRemoveId(int entry);

// The index carried by an identifier of that range, or nullopt when it is not one.
std::optional<int> addressBookConnectEntry(HitId id);
std::optional<int> addressBookEditEntry(HitId id);
std::optional<int> dropdownItemRow(HitId id);
std::optional<int> recentConnectEntry(HitId id);
std::optional<int> recentRemoveEntry(HitId id);
// For a session-card button: the card and the base of its range.
std::optional<int> sessionCardOf(HitId id, HitId* base);

bool isPageTextField(HitId id);    // 24 to 32 and 406
bool isDialogTextField(HitId id);  // 50, 51, 54
bool isDropdown(HitId id);         // 33 to 37

enum class HitKind : int32_t { Passive = 0, Action = 1, Input = 2 };

struct HitRect {
    HitId identifier = HitID::None;
    Rect rect;
    HitKind kind = HitKind::Passive;
};

// The hit list of one painting, in drawing order.
class HitRects {
public:
    void clear() { rects_.clear(); }
    void add(HitId id, const Rect& r, HitKind kind) { rects_.push_back({id, r, kind}); }
    void addAction(HitId id, const Rect& r) { add(id, r, HitKind::Action); }
    void addInput(HitId id, const Rect& r) { add(id, r, HitKind::Input); }

    // The identifier of the last-registered rectangle containing the point (later-drawn
    // controls lie on top); None when there is none.
    HitId hitTest(Point p) const;
    // The same rectangle's kind; nullopt when there is none.
    std::optional<HitKind> kindAt(Point p) const;
    // The rectangle of an identifier in the last painting (the last one registered).
    std::optional<Rect> rectOf(HitId id) const;

    const std::vector<HitRect>& rects() const { return rects_; }
    size_t size() const { return rects_.size(); }

private:
    const HitRect* topmostAt(Point p) const;
    std::vector<HitRect> rects_;
};

}  // namespace quorvin
