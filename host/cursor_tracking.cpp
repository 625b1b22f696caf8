// The remote cursor's building blocks: a committed bitmap delivered on a viewer's
// "cursor-shape" channel as one begin-and-chunks sequence, the cursor state object of one
// display, the bitmap-sampling switch and the resynchronisation's display list.
#include "host/cursor_tracking.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/logger.h"
#include "base/switches.h"
#include "signaling/datachannel_manager.h"

namespace cs = quorvin::cursor_shape;
using json = nlohmann::json;

namespace quorvin::host {

namespace {

// Trims the tail first, so a value of only blanks is already empty when the leading scan starts.
// "\tOff \n" becomes "off".
std::string trimmedLower(const char* value) {
    std::string s(value);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t start = 0;
    while (start < s.size() && blank(s[start])) ++start;
    s.erase(0, start);
    // std::tolower is defined only for unsigned char values and EOF, so a byte above 0x7F must not
    // reach it as a negative char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool ManagerShapeChannel::sendShapeMessage(const json& message) { return manager_.sendCursorShapeMessage(message); }

bool ManagerShapeChannel::sendShapeData(const uint8_t* data, size_t length) {
    return manager_.sendCursorShapeData(reinterpret_cast<const std::byte*>(data), length);
}

bool deliverCursorBitmap(CursorShapeChannel& channel, int32_t displayIndex, const DisplayCursorCacheEntry& e) {
    // All checks come before the first send, so a rejected entry leaves nothing on the channel.
    // The size_t cast widens the product compared with the byte count.
    if (e.revision == cs::kRevisionNone || e.width < 1 || e.width > cs::kMaxSide || e.height < 1 ||
        e.height > cs::kMaxSide || e.bgra.size() != size_t(e.width) * e.height * 4)
        return false;
    // With both sides at most 512 this is at most 1,048,576 bytes, so the 32-bit product cannot
    // overflow.
    const uint32_t dataBytes = e.width * e.height * 4;
    const uint32_t chunkCount = cs::ChunkCountFor(dataBytes);
    if (!channel.sendShapeMessage(
            cs::BuildBeginMessage(displayIndex, e.revision, e.width, e.height, e.hotspotX, e.hotspotY, e.srcScale)))
        return false;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < chunkCount; ++i) {
        // Every chunk but the last is full; the last takes what remains. The count from
        // ChunkCountFor must agree with kChunkBytes, or the tail would be left unsent.
        const uint32_t length = std::min(cs::kChunkBytes, dataBytes - offset);
        if (!channel.sendShapeMessage(cs::BuildChunkHeader(displayIndex, e.revision, i, length, chunkCount)))
            return false;
        if (!channel.sendShapeData(e.bgra.data() + offset, length)) return false;
        offset += length;
    }
    return true;
}

json cursorStateObject(int32_t displayIndex, const DisplayCursorCacheEntry* cache, const DisplayCursorKindEntry* kind) {
    cs::CursorState s;
    s.displayIndex = displayIndex;
    // Until a position is known, even a committed bitmap is reported as revision none.
    if (cache && cache->known) {
        s.x = cache->lastX;
        s.y = cache->lastY;
        s.visible = cache->visible;
        // A known position does not imply a bitmap: before the first commit the viewer gets the
        // position with no shape to draw.
        s.shapeRevision = cache->valid ? cache->revision : cs::kRevisionNone;
    }
    if (kind) {
        s.kind = kind->kind;
        s.kindRevision = kind->kindRevision;
        s.detail = kind->detail;
    }
    return cs::BuildCursorStateObject(s);
}

bool cursorShapeSwitchOn(const char* value) {
    if (value == nullptr || *value == '\0') return true;
    const std::string v = trimmedLower(value);
    // Only whole words match, so "offline" or "00" leaves sampling on.
    for (const char* off : {"0", "false", "off", "no", "n", "f", "disable", "disabled"}) {
        if (v == off) return false;
    }
    return true;
}

bool cursorShapeSwitchOnForProcess() {
    // Read on every cursor poll.
    static const switches::CachedReading<bool> on(
        [] { return cursorShapeSwitchOn(switches::read({}, "QUORVIN_MACOS_CURSOR_SHAPE")); });
    return on.get();
}

std::string resyncDisplayList(const std::vector<std::pair<int, uint64_t>>& displays) {
    std::string out;
    // Displays {0, 7} and {2, 3} give "0:7,2:3"; an empty list gives an empty string.
    for (const auto& [display, revision] : displays) {
        if (!out.empty()) out += ',';
        out += std::to_string(display) + ":" + std::to_string(revision);
    }
    return out;
}

}  // namespace quorvin::host
