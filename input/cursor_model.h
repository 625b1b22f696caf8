// The remote cursor as host and viewer both see it: semantic kinds and resize details, the
// revisions that number bitmaps and classifications, the state object of "remote-cursor" and
// "cursor-state-sync", the chunked "bgra32-v1" bitmap of the "cursor-shape" channel with the
// viewer's assembler for it, and the pixel helpers both ends use on cursor images.
//
// Everything here is plain data and pure functions except the Assembler, which has no lock of
// its own: its one user calls it in message order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvin::cursor_shape {

using json = nlohmann::json;

// ---- kinds -------------------------------------------------------------------------------

enum class CursorKind : uint8_t {
    Unknown = 0,  // not classified yet
    Arrow = 1,
    IBeam = 2,
    PointingHand = 3,
    Crosshair = 4,
    ResizeEW = 5,
    ResizeNS = 6,
    ResizeNESW = 7,
    ResizeNWSE = 8,
    OpenHand = 9,
    ClosedHand = 10,
    Wait = 11,
    Progress = 12,
    NotAllowed = 13,
    Custom = 14,  // an image that matches no standard cursor
};
inline constexpr uint8_t kLastKind = 14;

// The wire name; a value above 14 is "custom".
const char* CursorKindName(uint8_t value);
inline const char* CursorKindName(CursorKind kind) { return CursorKindName(static_cast<uint8_t>(kind)); }
// The kind a wire name stands for; any other text ("custom" included) is Custom.
CursorKind ParseCursorKind(std::string_view name);

// ---- resize details ----------------------------------------------------------------------

inline constexpr uint8_t kRoleNone = 0, kRoleRow = 1, kRoleColumn = 2, kRoleFrame = 3;
inline constexpr uint8_t kPosNone = 0, kPosLeft = 1, kPosRight = 2, kPosTop = 3, kPosBottom = 4, kPosTopLeft = 5,
                         kPosTopRight = 6, kPosBottomLeft = 7, kPosBottomRight = 8;
inline constexpr uint8_t kDirLeft = 1, kDirRight = 2, kDirUp = 4, kDirDown = 8;

struct ResizeDetail {
    uint8_t role = kRoleNone;
    uint8_t position = kPosNone;
    uint8_t directions = 0;
    bool operator==(const ResizeDetail&) const = default;
};

// Row: only up/down; column: only left/right; frame: position 1-8 with the bits that position
// allows (edges their axis, corners all four); none: nothing set.
bool IsValid(const ResizeDetail& detail);
// "left", "right", "up", "down" for bits 1, 2, 4, 8, in that order.
json DirectionsToJsonArray(uint8_t directions);
// "none", "row", "column", "frame"; "none" for anything else.
const char* ResizeRoleName(uint8_t role);
// The position's wire name; "none" for 0 and values above 8.
const char* ResizePositionName(uint8_t position);
uint8_t ParseResizeRole(std::string_view name);
uint8_t ParseResizePosition(std::string_view name);
uint8_t ParseResizeDirectionBit(std::string_view name);
// The OR of the direction bits of the string elements; 0 unless `value` is an array.
uint8_t ParseDirectionsArray(const json& value);

// Adds the three resize keys to a state object when the detail is valid and names a role.
void WriteResizeKeys(json& state, const ResizeDetail& detail);
// The detail a state object carries; none when it has no role key or the combination is
// invalid.
ResizeDetail ReadResizeDetail(const json& state);

// ---- revisions ---------------------------------------------------------------------------

inline constexpr uint64_t kRevisionNone = 0;
// One step on, skipping 0 when the counter wraps.
inline uint64_t NextRevision(uint64_t revision) {
    const uint64_t next = revision + 1;
    return next == 0 ? 1 : next;
}

// ---- protocol constants ------------------------------------------------------------------

inline constexpr const char* kMsgRemoteCursor = "remote-cursor";
inline constexpr const char* kMsgStateSync = "cursor-state-sync";
inline constexpr const char* kMsgBegin = "cursor-shape-begin";
inline constexpr const char* kMsgChunk = "cursor-shape-chunk";
inline constexpr const char* kFormatBgra32V1 = "bgra32-v1";
inline constexpr const char* kOriginTopLeft = "top-left";
inline constexpr const char* kFieldCursorKind = "cursorKind";
inline constexpr const char* kFieldCursorKindRevision = "cursorKindRevision";
inline constexpr const char* kFieldCursorResizeRole = "cursorResizeRole";
inline constexpr const char* kFieldCursorResizePosition = "cursorResizePosition";
inline constexpr const char* kFieldCursorResizeDirections = "cursorResizeDirections";
inline constexpr const char* kCapabilityFieldV1 = "cursorShapeV1";

inline constexpr uint32_t kChunkBytes = 16384;
inline constexpr uint32_t kMaxChunks = 64;
inline constexpr uint32_t kMaxSide = 512;
inline constexpr uint32_t kMaxDataBytes = kMaxSide * kMaxSide * 4;
// Host display indexes a viewer keeps state for. Each may hold a committed bitmap of up to
// 1 MiB, so a host naming arbitrary indexes could otherwise fill the viewer's memory.
inline constexpr int32_t kMaxDisplayIndex = 31;

// (dataBytes + 16383) / 16384.
inline uint32_t ChunkCountFor(uint32_t dataBytes) { return (dataBytes + kChunkBytes - 1) / kChunkBytes; }

// ---- cursor state objects ----------------------------------------------------------------

// What one display's state says, as written into "remote-cursor" and each sync element.
struct CursorState {
    int32_t displayIndex = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool visible = false;
    uint64_t shapeRevision = 0;
    uint8_t kind = 0;
    uint64_t kindRevision = 0;
    ResizeDetail detail;
};
// The state object (no "type"); resize keys only for a valid detail with a role.
json BuildCursorStateObject(const CursorState& state);
// The same with "type": "remote-cursor".
json BuildRemoteCursorMessage(const CursorState& state);

// One state as a viewer reads it. Missing keys take the defaults given; a key of the wrong
// type, a number out of range, or a display index outside 0..kMaxDisplayIndex rejects the
// whole element (nullopt).
struct ParsedCursorState {
    int32_t displayIndex = -1;
    int32_t x = 0;
    int32_t y = 0;
    bool visible = false;
    uint64_t shapeRevision = 0;
    bool hasKind = false;
    CursorKind kind = CursorKind::Unknown;
    uint64_t kindRevision = 0;
    ResizeDetail detail;
};
struct StateDefaults {
    int32_t displayIndex = -1;
    bool visible = false;
};
std::optional<ParsedCursorState> ParseCursorState(const json& element, const StateDefaults& defaults);

// ---- bitmaps -----------------------------------------------------------------------------

// A finished bitmap: straight-alpha BGRA rows from the top, width x height x 4 bytes.
struct CommittedShape {
    uint64_t revision = 0;  // 0: no shape
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hotspotX = 0;
    uint32_t hotspotY = 0;
    std::vector<uint8_t> pixels;
    float srcScale = 1.0f;  // bitmap pixels per host point
};

// 64-bit FNV-1a over width, height, hot spot (32-bit little endian each) and the bytes.
uint64_t Fingerprint(uint32_t width, uint32_t height, uint32_t hotspotX, uint32_t hotspotY, const uint8_t* bgra,
                     size_t length);

// Straight colour from a colour premultiplied by `alpha`, rounded and clamped to 255: images
// from the window system may carry a colour above its alpha, which the plain formula would
// carry past a byte.
inline uint8_t Unpremultiply(uint8_t colour, uint8_t alpha) {
    if (alpha == 0 || alpha == 255) return colour;
    const unsigned v = (static_cast<unsigned>(colour) * 255u + alpha / 2u) / alpha;
    return static_cast<uint8_t>(v > 255u ? 255u : v);
}
// Premultiplied 0xAARRGGBB pixels to straight "bgra32-v1" bytes.
std::vector<uint8_t> BgraFromPremultipliedArgb(const uint32_t* argb, size_t count);

// The begin message of one bitmap ("srcScale" only when above 0.1 and not exactly 1).
json BuildBeginMessage(int32_t displayIndex, uint64_t revision, uint32_t width, uint32_t height, uint32_t hotspotX,
                       uint32_t hotspotY, float srcScale);
json BuildChunkHeader(int32_t displayIndex, uint64_t revision, uint32_t chunkIndex, uint32_t chunkBytes,
                      uint32_t chunkCount);

// Premultiplied BGRA of `dst` size from straight BGRA of `src` size (bilinear when they differ).
std::vector<uint8_t> RasterizeCursorToPremult(const uint8_t* pixels, uint32_t srcWidth, uint32_t srcHeight,
                                              uint32_t dstWidth, uint32_t dstHeight);
// Corner-aligned bilinear resampling of premultiplied BGRA into `dst` (dstWidth x dstHeight x 4).
void BilinearResamplePremultBGRA(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dst,
                                 uint32_t dstWidth, uint32_t dstHeight);

// ---- the viewer's assembler --------------------------------------------------------------

enum AssemblerResult : int32_t { kNotShape = 0, kAccepted = 1, kComplete = 2, kRejected = 3 };

// Collects one bitmap from its begin message, chunk headers and binary chunks, strictly in
// order. A rejected header or chunk drops everything, the finished shape included; a rejected
// begin leaves the finished shape alone; a new begin abandons a shape in progress.
class Assembler {
public:
    int32_t onJsonMessage(const json& message);
    int32_t onBinaryMessage(const uint8_t* data, size_t length);
    // Everything back to the initial state; the buffer keeps its capacity.
    void reset();

    bool complete() const { return complete_; }
    // Moves the finished shape out and clears it.
    CommittedShape takeCompleted();

    // The shape being collected (cleared when it completes).
    bool active() const { return active_; }
    bool awaitingBinary() const { return awaitingBinary_; }
    int32_t displayIndex() const { return displayIndex_; }
    uint64_t revision() const { return revision_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    size_t bufferCapacity() const { return buffer_.capacity(); }

private:
    int32_t onBegin(const json& message);
    int32_t onChunkHeader(const json& message);
    void clearCollecting();

    bool active_ = false;
    bool awaitingBinary_ = false;
    bool complete_ = false;
    int32_t displayIndex_ = -1;
    uint64_t revision_ = 0;
    uint32_t width_ = 0, height_ = 0;
    uint32_t hotspotX_ = 0, hotspotY_ = 0;
    float srcScale_ = 1.0f;
    uint32_t dataBytes_ = 0;
    uint32_t chunkBytes_ = 0;
    uint32_t chunkCount_ = 0;
    uint32_t chunksReceived_ = 0;
    uint32_t expectedLength_ = 0;
    std::vector<uint8_t> buffer_;
    CommittedShape completed_;
};

}  // namespace quorvin::cursor_shape
