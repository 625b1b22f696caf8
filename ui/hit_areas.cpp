/*
 * Converts between list positions (address book entries, dropdown rows, session cards, recent
 * entries) and flat hit ids, and finds which recorded rectangle lies under a point. Encoders turn
 * an index into an id, or HitID::None when it is out of range; decoders reverse that and return
 * nullopt for ids outside their blocks. Both directions rely on the same bases and limits, so a
 * change to one side must be mirrored in the other.
 */
#include "ui/hit_areas.h"

namespace quorvin {

namespace {

std::optional<int> indexIn(HitId id, HitId base, int count) {
    if (id < base || id >= base + count) return std::nullopt;
    return id - base;
}

}  // namespace

HitId addressBookConnectId(int entry) {
    if (entry < 0 || entry >= kAddressBookMaxEntries) return HitID::None;
    // The second block is offset by the full entry number, not by entry minus
    // kAddressBookFirstRange, so its first kAddressBookFirstRange ids are never produced here.
    return entry < kAddressBookFirstRange ? HitID::AddressBookConnect + entry : HitID::AddressBookConnectMore + entry;
}

HitId addressBookEditId(int entry) {
    if (entry < 0 || entry >= kAddressBookMaxEntries) return HitID::None;
    return entry < kAddressBookFirstRange ? HitID::AddressBookEdit + entry : HitID::AddressBookEditMore + entry;
}

HitId dropdownItemId(int row) {
    return row >= 0 && row < kMaxDropdownRows ? HitID::DropdownItem + row : HitID::None;
}

namespace {

// Position in this table is the operation number encoded in SessionCardMore ids, so reordering it
// changes those ids. The loop bound 5 and the op > 4 check must match its length.
constexpr HitId kSessionBases[] = {HitID::SessionDisconnect, HitID::SessionInputControl, HitID::SessionVideoPause,
                                   HitID::SessionAudioMute, HitID::SessionFileTransfer};

}  // namespace

HitId sessionCardId(HitId base, int card) {
    if (card < 0 || card >= kSessionCardsMax) return HitID::None;
    for (int op = 0; op < 5; ++op) {
        if (kSessionBases[op] != base) continue;
        // Later cards take a stride of 8 ids each, of which five are used: card 20 with op 2 gives
        // offset 162, which decodes as 162 / 8 = 20 and 162 % 8 = 2.
        return card < kSessionCardIds ? base + card : HitID::SessionCardMore + card * 8 + op;
    }
    return HitID::None;
}

HitId recentConnectId(int entry) {
    return entry >= 0 && entry < kRecentEntryIds ? HitID::RecentConnect + entry : HitID::None;
}

HitId recentRemoveId(int entry) {
    return entry >= 0 && entry < kRecentEntryIds ? HitID::RecentRemove + entry : HitID::None;
}

std::optional<int> addressBookConnectEntry(HitId id) {
    if (auto i = indexIn(id, HitID::AddressBookConnect, kAddressBookFirstRange)) return i;
    auto i = indexIn(id, HitID::AddressBookConnectMore, kAddressBookMaxEntries);
    // Lower offsets belong to entries encoded in the first block, so they are rejected to keep one
    // id per entry.
    if (i && *i >= kAddressBookFirstRange) return i;
    return std::nullopt;
}

std::optional<int> addressBookEditEntry(HitId id) {
    if (auto i = indexIn(id, HitID::AddressBookEdit, kAddressBookFirstRange)) return i;
    auto i = indexIn(id, HitID::AddressBookEditMore, kAddressBookMaxEntries);
    if (i && *i >= kAddressBookFirstRange) return i;
    return std::nullopt;
}

std::optional<int> dropdownItemRow(HitId id) { return indexIn(id, HitID::DropdownItem, kMaxDropdownRows); }
std::optional<int> recentConnectEntry(HitId id) { return indexIn(id, HitID::RecentConnect, kRecentEntryIds); }
std::optional<int> recentRemoveEntry(HitId id) { return indexIn(id, HitID::RecentRemove, kRecentEntryIds); }

// Writes base only on a match, and accepts null when the caller needs just the card.
std::optional<int> sessionCardOf(HitId id, HitId* base) {
    for (HitId b : kSessionBases) {
        if (auto k = indexIn(id, b, kSessionCardIds)) {
            if (base) *base = b;
            return k;
        }
    }
    if (auto i = indexIn(id, HitID::SessionCardMore, kSessionCardsMax * 8)) {
        const int card = *i / 8, op = *i % 8;
        if (card < kSessionCardIds || op > 4) return std::nullopt;
        if (base) *base = kSessionBases[op];
        return card;
    }
    return std::nullopt;
}

bool isPageTextField(HitId id) {
    // Range test, so it depends on the numeric order of the ids between the two ends.
    return (id >= HitID::InputPartnerCode && id <= HitID::InputAccessPassword) || id == HitID::InputConnectingPassword;
}

bool isDialogTextField(HitId id) {
    return id == HitID::ModalDeviceName || id == HitID::ModalDeviceId || id == HitID::ModalUnattendedPassword;
}

bool isDropdown(HitId id) { return id >= HitID::DropdownKeyboardMode && id <= HitID::DropdownRecordingDisplay; }

const HitRect* HitRects::topmostAt(Point p) const {
    // Walks backwards so that, where rectangles overlap, the one later in the list wins.
    for (auto it = rects_.rbegin(); it != rects_.rend(); ++it) {
        if (it->rect.contains(p)) return &*it;
    }
    return nullptr;
}

HitId HitRects::hitTest(Point p) const {
    const HitRect* r = topmostAt(p);
    return r ? r->identifier : HitID::None;
}

std::optional<HitKind> HitRects::kindAt(Point p) const {
    const HitRect* r = topmostAt(p);
    if (!r) return std::nullopt;
    return r->kind;
}

std::optional<Rect> HitRects::rectOf(HitId id) const {
    for (auto it = rects_.rbegin(); it != rects_.rend(); ++it) {
        if (it->identifier == id) return it->rect;
    }
    return std::nullopt;
}

}  // namespace quorvin
