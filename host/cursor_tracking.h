// The host side of the remote cursor: per-display cursor state (position last reported, the
// committed bitmap with its revision, the semantic kind with its revision and resize detail),
// the latest sample of the system cursor, the table of standard cursors, and the helpers that
// build cursor state objects and send a committed bitmap as one begin-and-chunks sequence.
//
// The CursorTracker (host/cursor_tracker.h) owns one CursorTrackingState and runs the tracking
// poll, the sampler and the resynchronisation on it.
// Locks, in order: the session-table lock, then sampleMutex, then the family table's own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/cursor_classify.h"
#include "input/cursor_model.h"
#include "platform/dispatch.h"

class DataChannelManager;

namespace quorvin::host {

// One display's committed bitmap and last reported position.
struct DisplayCursorCacheEntry {
    uint64_t revision = 0;  // 0 before the first commit
    uint64_t hash = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hotspotX = 0;
    uint32_t hotspotY = 0;
    std::vector<uint8_t> bgra;
    float srcScale = 1.0f;
    bool valid = false;  // a bitmap is committed
    int32_t lastX = 0;
    int32_t lastY = 0;
    bool visible = false;
    bool known = false;  // lastX, lastY and visible were set at least once
};

// One display's semantic kind.
struct DisplayCursorKindEntry {
    uint8_t kind = 0;  // unknown
    uint64_t kindRevision = 0;
    cursor_shape::ResizeDetail detail;
};

// The latest sample of the system cursor.
struct CursorSample {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hotspotX = 0;
    uint32_t hotspotY = 0;
    std::vector<uint8_t> bgra;
    uint64_t hash = 0;
    bool valid = false;
    uint64_t sequence = 0;  // the request it answers
    float srcScale = 1.0f;
    std::string name;  // the window system's name of the cursor, when it has one
};

// The "cursor-shape" channel of one viewer.
class CursorShapeChannel {
public:
    virtual ~CursorShapeChannel() = default;
    // False when the channel is missing or not open.
    virtual bool sendShapeMessage(const nlohmann::json& message) = 0;
    virtual bool sendShapeData(const uint8_t* data, size_t length) = 0;
};

// A session's DataChannelManager as that channel.
class ManagerShapeChannel final : public CursorShapeChannel {
public:
    explicit ManagerShapeChannel(DataChannelManager& manager) : manager_(manager) {}
    bool sendShapeMessage(const nlohmann::json& message) override;
    bool sendShapeData(const uint8_t* data, size_t length) override;

private:
    DataChannelManager& manager_;
};

// The begin message, then each chunk header followed by its bytes. False, with nothing more
// sent, as soon as a send is refused, or at once when the entry holds no deliverable bitmap
// (revision 0, a side outside 1..512, or a byte count other than width x height x 4).
bool deliverCursorBitmap(CursorShapeChannel& channel, int32_t displayIndex, const DisplayCursorCacheEntry& entry);

// The cursor state object of one display. `cache` and `kind` may be null; a missing cache
// entry (or one whose position is not known) reads as 0, 0, not visible, no bitmap, and a
// missing kind entry as "unknown" with revision 0.
nlohmann::json cursorStateObject(int32_t displayIndex, const DisplayCursorCacheEntry* cache,
                                 const DisplayCursorKindEntry* kind);

// The bitmap-sampling switch: unset or empty is on; otherwise off for "0", "false", "off",
// "no", "n", "f", "disable" and "disabled" in any letter case once surrounding blanks are
// trimmed, on for anything else.
bool cursorShapeSwitchOn(const char* value);
// The switch of this process (QUORVIN_MACOS_CURSOR_SHAPE), read once.
bool cursorShapeSwitchOnForProcess();

// "%d:%llu" per display joined by commas, for the resynchronisation's log line.
std::string resyncDisplayList(const std::vector<std::pair<int, uint64_t>>& displays);

// Everything the cursor tracker keeps.
struct CursorTrackingState {
    // ---- under the session-table lock ----
    std::map<int, DisplayCursorCacheEntry> displayCursorCache;
    std::map<int, DisplayCursorKindEntry> displayCursorKinds;
    int32_t lastCursorX = 0;
    int32_t lastCursorY = 0;
    bool lastCursorVisible = false;
    int32_t lastCursorDisplay = -1;

    // ---- the tracking poll only ----
    std::vector<uint32_t> cursorDisplayIds;  // the active display list at the previous poll
    bool appearanceSeenValid = false;
    uint64_t appearanceSeen = 0;
    bool diagWritten = false;
    int diagDisplay = -1;
    int positionLogCounter = 0;

    // ---- the sample ----
    std::mutex sampleMutex;
    CursorSample sample;
    std::atomic<bool> sampleInFlight{false};
    std::atomic<uint64_t> sampleRequestSeq{0};
    std::atomic<uint64_t> sampleConsumedSeq{0};
    // The cursor source's change count at the sampler's last image read; a display-list change
    // clears sampledOnce so that the next sample reads the image again.
    std::atomic<bool> sampledOnce{false};
    std::atomic<uint64_t> sampledChange{0};

    SemanticFamilyTable family;

    // ---- lifecycle, under lifecycleMutex ----
    std::mutex lifecycleMutex;
    std::unique_ptr<platform::SerialQueue> queue;  // polls, samples and table rebuilds
    platform::RepeatingTimer timer;
    std::atomic<uint64_t> polls{0};
    // Set by a start: the next poll forgets the last position sent, so it sends in any case.
    std::atomic<bool> resetPositionPending{false};
};

}  // namespace quorvin::host
