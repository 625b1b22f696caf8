// The cursor model and protocol helpers; see cursor_model.h.
#include "input/cursor_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/checked_json.h"

namespace quorvin::cursor_shape {

namespace {

// Turns cursor state and cursor bitmaps into protocol messages and back, and converts, scales and
// hashes the pixels. On the state side, the builders write kinds and resize details as names, and
// the parsers map those names back through the same tables, with IsValid gating details in both
// directions. A bitmap travels as one begin message followed by pairs of a chunk header and a
// binary message. The Assembler checks each step against the values stored by the begin message,
// gathers the bytes in a buffer, and publishes a finished shape that stays until it is taken,
// replaced or reset.
constexpr std::array<const char*, 15> kKindNames = {
    "unknown",     "arrow",     "ibeam",     "pointing-hand", "crosshair",  "resize-ew",   "resize-ns",  "resize-nesw",
    "resize-nwse", "open-hand", "closed-hand", "wait",        "progress",   "not-allowed", "custom"};

// Indexed by the kPos constants, so the order here must follow their values 0 to 8.
constexpr std::array<const char*, 9> kPositionNames = {"none",   "left",     "right",       "top",         "bottom",
                                                       "top-left", "top-right", "bottom-left", "bottom-right"};

// The direction bits each frame position allows, by position 0..8 (0: none is valid).
constexpr std::array<uint8_t, 9> kFrameAllowed = {0,
                                                  kDirLeft | kDirRight,
                                                  kDirLeft | kDirRight,
                                                  kDirUp | kDirDown,
                                                  kDirUp | kDirDown,
                                                  0x0F,
                                                  0x0F,
                                                  0x0F,
                                                  0x0F};

// A member that is present must read; one that is absent takes the fallback. nullopt: present
// but unreadable (wrong type, out of range, not finite).
template <class T>
std::optional<T> presentOr(const json& object, const char* key, T fallback) {
    // A key holding JSON null counts as present, so it goes to the checked read instead of taking
    // the fallback.
    if (!object.contains(key)) return fallback;
    return checked::number<T>(object, key);
}

std::optional<bool> presentFlagOr(const json& object, const char* key, bool fallback) {
    if (!object.contains(key)) return fallback;
    return checked::flag(object, key);
}

}  // namespace

const char* CursorKindName(uint8_t value) { return value > kLastKind ? kKindNames[kLastKind] : kKindNames[value]; }

CursorKind ParseCursorKind(std::string_view name) {
    // The index found is cast straight to the enum, so kKindNames must stay in the order of
    // CursorKind's values: "wait" sits at index 11, which is CursorKind::Wait.
    for (uint8_t i = 0; i < kKindNames.size(); ++i) {
        if (name == kKindNames[i]) return static_cast<CursorKind>(i);
    }
    return CursorKind::Custom;
}

bool IsValid(const ResizeDetail& d) {
    switch (d.role) {
    case kRoleNone:
        return d.position == 0 && d.directions == 0;
    case kRoleRow:
        // The mask test leaves any bit outside the permitted axis standing. Left plus up is 5, and
        // 5 & ~12 is 1, so a row with that value is invalid.
        return d.position == 0 && d.directions != 0 && (d.directions & ~(kDirUp | kDirDown)) == 0;
    case kRoleColumn:
        return d.position == 0 && d.directions != 0 && (d.directions & ~(kDirLeft | kDirRight)) == 0;
    case kRoleFrame:
        // The position must be checked before it indexes kFrameAllowed, which has just nine
        // entries.
        if (d.position < kPosLeft || d.position > kPosBottomRight || d.directions == 0) return false;
        // A subset of the allowed bits is enough: a left edge may carry left alone (1), but up (4)
        // leaves 4 & ~3 = 4 and fails.
        return (d.directions & ~kFrameAllowed[d.position]) == 0;
    default:
        return false;
    }
}

// The names come out in a fixed order whatever the source of the bits, and bits above kDirDown are
// ignored.
json DirectionsToJsonArray(uint8_t directions) {
    json out = json::array();
    if (directions & kDirLeft) out.push_back("left");
    if (directions & kDirRight) out.push_back("right");
    if (directions & kDirUp) out.push_back("up");
    if (directions & kDirDown) out.push_back("down");
    return out;
}

const char* ResizeRoleName(uint8_t role) {
    switch (role) {
    case kRoleRow: return "row";
    case kRoleColumn: return "column";
    case kRoleFrame: return "frame";
    default: return "none";
    }
}

const char* ResizePositionName(uint8_t position) {
    return position < kPositionNames.size() ? kPositionNames[position] : "none";
}

uint8_t ParseResizeRole(std::string_view name) {
    if (name == "row") return kRoleRow;
    if (name == "column") return kRoleColumn;
    if (name == "frame") return kRoleFrame;
    return kRoleNone;
}

uint8_t ParseResizePosition(std::string_view name) {
    // Starts at 1 because "none" and unknown text both end in the kPosNone return below.
    for (uint8_t i = 1; i < kPositionNames.size(); ++i) {
        if (name == kPositionNames[i]) return i;
    }
    return kPosNone;
}

uint8_t ParseResizeDirectionBit(std::string_view name) {
    if (name == "left") return kDirLeft;
    if (name == "right") return kDirRight;
    if (name == "up") return kDirUp;
    if (name == "down") return kDirDown;
    return 0;
}

// Unknown names and elements that are not strings add nothing, and repeats are harmless because
// the bits are ORed: ["left", "left", "foo", 3] gives 1.
uint8_t ParseDirectionsArray(const json& value) {
    if (!value.is_array()) return 0;
    uint8_t bits = 0;
    for (const auto& element : value) {
        if (element.is_string()) bits |= ParseResizeDirectionBit(element.get_ref<const std::string&>());
    }
    return bits;
}

void WriteResizeKeys(json& state, const ResizeDetail& detail) {
    // An empty detail passes IsValid, so the role needs its own test to keep the keys out of
    // states that have no resize information.
    if (!IsValid(detail) || detail.role == kRoleNone) return;
    state[kFieldCursorResizeRole] = ResizeRoleName(detail.role);
    // Rows and columns have no position, so the key is left out for them; ReadResizeDetail then
    // keeps its default of kPosNone and the detail survives the round trip.
    if (detail.position != kPosNone) state[kFieldCursorResizePosition] = ResizePositionName(detail.position);
    state[kFieldCursorResizeDirections] = DirectionsToJsonArray(detail.directions);
}

ResizeDetail ReadResizeDetail(const json& state) {
    if (!state.is_object() || !state.contains(kFieldCursorResizeRole)) return {};
    ResizeDetail d;
    d.role = ParseResizeRole(checked::textOr(state, kFieldCursorResizeRole, ""));
    if (state.contains(kFieldCursorResizePosition))
        d.position = ParseResizePosition(checked::textOr(state, kFieldCursorResizePosition, ""));
    if (auto it = state.find(kFieldCursorResizeDirections); it != state.end()) d.directions = ParseDirectionsArray(*it);
    // The detail is taken whole or not at all. A frame with an unknown position name parses to
    // position 0, fails IsValid and comes back empty instead of half filled.
    return IsValid(d) ? d : ResizeDetail{};
}

json BuildCursorStateObject(const CursorState& s) {
    json state = {{"displayIndex", s.displayIndex},
                  {"x", s.x},
                  {"y", s.y},
                  {"visible", s.visible},
                  {"shapeRevision", s.shapeRevision},
                  {kFieldCursorKind, CursorKindName(s.kind)},
                  {kFieldCursorKindRevision, s.kindRevision}};
    WriteResizeKeys(state, s.detail);
    return state;
}

json BuildRemoteCursorMessage(const CursorState& s) {
    json message = BuildCursorStateObject(s);
    message["type"] = kMsgRemoteCursor;
    return message;
}

// Reads all the plain fields first and gives up on the first group that fails, so the caller gets
// either a complete state or nullopt. Resize keys are the exception: a bad combination only
// empties the detail and the rest of the state is kept.
std::optional<ParsedCursorState> ParseCursorState(const json& element, const StateDefaults& defaults) {
    if (!element.is_object()) return std::nullopt;
    ParsedCursorState out;
    const auto display = presentOr<int32_t>(element, "displayIndex", defaults.displayIndex);
    const auto x = presentOr<int32_t>(element, "x", 0);
    const auto y = presentOr<int32_t>(element, "y", 0);
    const auto visible = presentFlagOr(element, "visible", defaults.visible);
    const auto shapeRevision = presentOr<uint64_t>(element, "shapeRevision", 0);
    if (!display || !x || !y || !visible || !shapeRevision) return std::nullopt;
    // This also covers the default: with a default of -1, an element that lacks displayIndex is
    // rejected, which makes the key mandatory for such callers.
    if (*display < 0 || *display > kMaxDisplayIndex) return std::nullopt;
    out.displayIndex = *display;
    out.x = *x;
    out.y = *y;
    out.visible = *visible;
    out.shapeRevision = *shapeRevision;
    // Without a kind name, hasKind stays false and a kind revision or resize keys in the element
    // are ignored. An unknown name still counts as a kind and reads as Custom, while a name of the
    // wrong type rejects the element.
    if (element.contains(kFieldCursorKind)) {
        const auto kindName = checked::text(element, kFieldCursorKind);
        const auto kindRevision = presentOr<uint64_t>(element, kFieldCursorKindRevision, 0);
        if (!kindName || !kindRevision) return std::nullopt;
        out.hasKind = true;
        out.kind = ParseCursorKind(*kindName);
        out.kindRevision = *kindRevision;
        out.detail = ReadResizeDetail(element);
    }
    return out;
}

uint64_t Fingerprint(uint32_t width, uint32_t height, uint32_t hotspotX, uint32_t hotspotY, const uint8_t* bgra,
                     size_t length) {
    uint64_t hash = 14695981039346656037ull;
    // The FNV-1a step: XOR first, then multiply, with the product wrapping modulo 2^64. Swapping
    // the two would give different fingerprints.
    auto mix = [&hash](uint8_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    // The dimensions are mixed in so that 16x32 and 32x16 images with equal bytes feed different
    // input to the hash. Shifting out the low byte first makes the result independent of the
    // machine's byte order.
    for (uint32_t v : {width, height, hotspotX, hotspotY}) {
        for (int shift = 0; shift < 32; shift += 8) mix(static_cast<uint8_t>(v >> shift));
    }
    for (size_t i = 0; i < length; ++i) mix(bgra[i]);
    return hash;
}

// Each pixel is split by shifts, so the output is B, G, R, A on any byte order. For example
// 0x80402010 has alpha 128 and becomes the bytes 32, 64, 128, 128.
std::vector<uint8_t> BgraFromPremultipliedArgb(const uint32_t* argb, size_t count) {
    std::vector<uint8_t> out(count * 4);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t p = argb[i];
        const uint8_t a = static_cast<uint8_t>(p >> 24);
        out[i * 4 + 0] = Unpremultiply(static_cast<uint8_t>(p), a);
        out[i * 4 + 1] = Unpremultiply(static_cast<uint8_t>(p >> 8), a);
        out[i * 4 + 2] = Unpremultiply(static_cast<uint8_t>(p >> 16), a);
        out[i * 4 + 3] = a;
    }
    return out;
}

json BuildBeginMessage(int32_t displayIndex, uint64_t revision, uint32_t width, uint32_t height, uint32_t hotspotX,
                       uint32_t hotspotY, float srcScale) {
    // The caller must keep both sides within 1..kMaxSide, as onBegin refuses others; at 512x512
    // the product is 1,048,576 bytes.
    const uint32_t dataBytes = width * height * 4;
    json m = {{"type", kMsgBegin},         {"displayIndex", displayIndex}, {"revision", revision},
              {"format", kFormatBgra32V1}, {"origin", kOriginTopLeft},     {"width", width},
              {"height", height},          {"hotspotX", hotspotX},         {"hotspotY", hotspotY}};
    // Leaving the key out is equivalent to sending 1, because onBegin falls back to 1.0 when it is
    // absent.
    if (srcScale > 0.1f && srcScale != 1.0f) m["srcScale"] = static_cast<double>(srcScale);
    m["dataBytes"] = dataBytes;
    m["chunkBytes"] = kChunkBytes;
    // A 100x100 image has 40000 bytes and needs 3 chunks: two of 16384 and a last one of 7232.
    // onBegin repeats this calculation and rejects a count that differs.
    m["chunkCount"] = ChunkCountFor(dataBytes);
    return m;
}

// Here chunkBytes is the length of the one binary message that follows, whereas in the begin
// message it is the nominal size that every chunk but the last must have.
json BuildChunkHeader(int32_t displayIndex, uint64_t revision, uint32_t chunkIndex, uint32_t chunkBytes,
                      uint32_t chunkCount) {
    return {{"type", kMsgChunk},         {"displayIndex", displayIndex}, {"revision", revision},
            {"chunkIndex", chunkIndex}, {"chunkBytes", chunkBytes},     {"chunkCount", chunkCount}};
}

void BilinearResamplePremultBGRA(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dst,
                                 uint32_t dstWidth, uint32_t dstHeight) {
    if (srcWidth == 0 || srcHeight == 0 || dstWidth == 0 || dstHeight == 0) return;
    // Maps the first and last destination samples onto the first and last source samples: 3 rows
    // to 5 gives a step of 0.5 and positions 0, 0.5, 1, 1.5, 2. The max avoids dividing by zero
    // for a single destination row, which then samples source row 0.
    const double vstep = srcHeight <= 1 ? 0.0 : double(srcHeight - 1) / double(std::max<uint32_t>(1, dstHeight - 1));
    const double hstep = srcWidth <= 1 ? 0.0 : double(srcWidth - 1) / double(std::max<uint32_t>(1, dstWidth - 1));
    auto px = [&](uint32_t y, uint32_t x, int c) { return double(src[(size_t(y) * srcWidth + x) * 4 + c]); };
    for (uint32_t i = 0; i < dstHeight; ++i) {
        const double fy = i * vstep;
        const double floorY = std::floor(fy);
        const uint32_t y0 = std::min<uint32_t>(static_cast<uint32_t>(floorY), srcHeight - 1);
        // At the last source row the neighbour below would lie outside the image, so it is clamped
        // to the same row.
        const uint32_t y1 = std::min<uint32_t>(static_cast<uint32_t>(floorY) + 1, srcHeight - 1);
        const double wy = fy - floorY;
        for (uint32_t j = 0; j < dstWidth; ++j) {
            const double fx = j * hstep;
            const double floorX = std::floor(fx);
            const uint32_t x0 = std::min<uint32_t>(static_cast<uint32_t>(floorX), srcWidth - 1);
            const uint32_t x1 = std::min<uint32_t>(static_cast<uint32_t>(floorX) + 1, srcWidth - 1);
            const double wx = fx - floorX;
            for (int c = 0; c < 4; ++c) {
                double v = (1 - wy) * (1 - wx) * px(y0, x0, c) + (1 - wy) * wx * px(y0, x1, c) +
                           wy * (1 - wx) * px(y1, x0, c) + wy * wx * px(y1, x1, c);
                v = std::clamp(v, 0.0, 255.0);
                // Adding 0.5 before truncation rounds to nearest; after the clamp the sum is at
                // most 255.5, which still fits a byte.
                dst[(size_t(i) * dstWidth + j) * 4 + c] = static_cast<uint8_t>(v + 0.5);
            }
        }
    }
}

// Premultiplies before scaling, so that the hidden colour of transparent pixels does not bleed
// into the edges during interpolation. It works on a copy and leaves the input unchanged; `pixels`
// must hold srcWidth x srcHeight x 4 bytes.
std::vector<uint8_t> RasterizeCursorToPremult(const uint8_t* pixels, uint32_t srcWidth, uint32_t srcHeight,
                                              uint32_t dstWidth, uint32_t dstHeight) {
    std::vector<uint8_t> premult(pixels, pixels + size_t(srcWidth) * srcHeight * 4);
    for (size_t i = 0; i + 3 < premult.size(); i += 4) {
        const unsigned a = premult[i + 3];
        if (a == 255) continue;
        // The division truncates: a colour of 200 at alpha 128 gives 25600 / 255 = 100.
        for (int c = 0; c < 3; ++c) premult[i + c] = a == 0 ? 0 : static_cast<uint8_t>(premult[i + c] * a / 255);
    }
    if (srcWidth == dstWidth && srcHeight == dstHeight) return premult;
    std::vector<uint8_t> out(size_t(dstWidth) * dstHeight * 4, 0);
    BilinearResamplePremultBGRA(premult.data(), srcWidth, srcHeight, out.data(), dstWidth, dstHeight);
    return out;
}

// ---- Assembler -----------------------------------------------------------------------------

void Assembler::clearCollecting() {
    // Touches only the shape in progress. complete_ and completed_ are left alone, so a finished
    // shape can wait while the next one is started.
    active_ = false;
    awaitingBinary_ = false;
    displayIndex_ = -1;
    revision_ = 0;
    width_ = height_ = 0;
    hotspotX_ = hotspotY_ = 0;
    dataBytes_ = chunkBytes_ = chunkCount_ = chunksReceived_ = expectedLength_ = 0;
    srcScale_ = 1.0f;
    buffer_.clear();
}

void Assembler::reset() {
    clearCollecting();
    complete_ = false;
    completed_ = CommittedShape{};
}

// The explicit reassignment is needed because moving empties the vector but leaves the plain
// numbers in place. With nothing finished, the result has revision 0.
CommittedShape Assembler::takeCompleted() {
    CommittedShape out = std::move(completed_);
    completed_ = CommittedShape{};
    complete_ = false;
    return out;
}

int32_t Assembler::onJsonMessage(const json& message) {
    const std::string type = checked::textOr(message, "type", "");
    if (type == kMsgBegin) return onBegin(message);
    if (type == kMsgChunk) return onChunkHeader(message);
    // Other message types leave the state untouched, so they may arrive even between a chunk
    // header and its binary data.
    return kNotShape;
}

int32_t Assembler::onBegin(const json& m) {
    // Runs before any check, so even a begin that is then rejected ends the shape in progress. The
    // members are filled only after every check has passed.
    clearCollecting();
    if (!m.is_object()) return kRejected;
    for (const char* key : {"displayIndex", "revision", "width", "height", "dataBytes", "chunkBytes", "chunkCount"}) {
        if (!m.contains(key)) return kRejected;
    }
    if (checked::textOr(m, "format", "") != kFormatBgra32V1 || checked::textOr(m, "origin", "") != kOriginTopLeft)
        return kRejected;
    const auto display = checked::number<int32_t>(m, "displayIndex");
    const auto revision = checked::number<uint64_t>(m, "revision");
    const auto width = checked::number<uint32_t>(m, "width");
    const auto height = checked::number<uint32_t>(m, "height");
    const auto dataBytes = checked::number<uint32_t>(m, "dataBytes");
    const auto chunkBytes = checked::number<uint32_t>(m, "chunkBytes");
    const auto chunkCount = checked::number<uint32_t>(m, "chunkCount");
    const auto hotspotX = presentOr<uint32_t>(m, "hotspotX", 0);
    const auto hotspotY = presentOr<uint32_t>(m, "hotspotY", 0);
    const auto srcScale = presentOr<float>(m, "srcScale", 1.0f);
    // The hot spot and scale may be absent, but a present value that cannot be read still rejects
    // the message.
    if (!display || !revision || !width || !height || !dataBytes || !chunkBytes || !chunkCount || !hotspotX ||
        !hotspotY || !srcScale)
        return kRejected;
    if (*display < 0 || *display > kMaxDisplayIndex) return kRejected;
    if (*width < 1 || *width > kMaxSide || *height < 1 || *height > kMaxSide) return kRejected;
    // Must come after the side limits: they cap the product at 1 MiB, so it cannot overflow 32
    // bits, and they also bound the reserve below.
    if (*dataBytes != *width * *height * 4) return kRejected;
    if (*chunkCount < 1 || *chunkCount > kMaxChunks || *chunkBytes < 1 || *chunkBytes > kChunkBytes) return kRejected;
    if (*chunkCount != (*dataBytes + *chunkBytes - 1) / *chunkBytes) return kRejected;

    displayIndex_ = *display;
    revision_ = *revision;
    width_ = *width;
    height_ = *height;
    hotspotX_ = *hotspotX;
    hotspotY_ = *hotspotY;
    srcScale_ = *srcScale;
    dataBytes_ = *dataBytes;
    chunkBytes_ = *chunkBytes;
    chunkCount_ = *chunkCount;
    buffer_.reserve(dataBytes_);
    active_ = true;
    awaitingBinary_ = false;
    expectedLength_ = 0;
    return kAccepted;
}

int32_t Assembler::onChunkHeader(const json& m) {
    // With no shape in progress the header is refused without a reset, so a finished shape that
    // has not been taken survives.
    if (!active_) return kRejected;
    // Two headers in a row mean the binary message between them is missing; the order is lost, so
    // everything is dropped.
    if (awaitingBinary_) {
        reset();
        return kRejected;
    }
    // The fallbacks for display, byte length and count can never match an accepted begin, so
    // leaving out one of those keys fails the test below. A missing index reads as 0 and fits only
    // the first chunk.
    const auto display = presentOr<int32_t>(m, "displayIndex", -1);
    const auto revision = presentOr<uint64_t>(m, "revision", 0);
    const auto index = presentOr<uint32_t>(m, "chunkIndex", 0);
    const auto bytes = presentOr<uint32_t>(m, "chunkBytes", 0);
    const auto count = presentOr<uint32_t>(m, "chunkCount", 0);
    // Chunks must arrive in sequence, since the index has to equal the number already received.
    // The last may be shorter than the nominal size. The subtraction cannot wrap because the
    // buffer never grows past dataBytes_.
    const bool ok = display && revision && index && bytes && count && *display == displayIndex_ &&
                    *revision == revision_ && *count == chunkCount_ && *index == chunksReceived_ && *bytes >= 1 &&
                    *bytes <= kChunkBytes && (*index + 1 == chunkCount_ || *bytes == chunkBytes_) &&
                    *bytes <= dataBytes_ - buffer_.size();
    if (!ok) {
        reset();
        return kRejected;
    }
    awaitingBinary_ = true;
    expectedLength_ = *bytes;
    return kAccepted;
}

int32_t Assembler::onBinaryMessage(const uint8_t* data, size_t length) {
    // A binary message without a preceding header, or of another length than announced, resets
    // everything, the finished shape included.
    if (!active_ || !awaitingBinary_ || length != expectedLength_ || buffer_.size() + length > dataBytes_ ||
        (length > 0 && data == nullptr)) {
        reset();
        return kRejected;
    }
    buffer_.insert(buffer_.end(), data, data + length);
    awaitingBinary_ = false;
    expectedLength_ = 0;
    ++chunksReceived_;
    // Completion needs both the chunk count and the byte total to match.
    if (chunksReceived_ != chunkCount_ || buffer_.size() != dataBytes_) return kAccepted;

    completed_.revision = revision_;
    completed_.width = width_;
    completed_.height = height_;
    completed_.hotspotX = hotspotX_;
    completed_.hotspotY = hotspotY_;
    // Copies instead of moving, so buffer_ keeps its allocation for the next shape.
    completed_.pixels.assign(buffer_.begin(), buffer_.end());
    completed_.srcScale = (srcScale_ > 0.1f && srcScale_ < 10.0f) ? srcScale_ : 1.0f;
    // Must follow the copies above, as it wipes their sources. It also sets displayIndex_ to -1,
    // and CommittedShape carries no display, so a caller that needs it must read displayIndex()
    // before passing in the last chunk.
    clearCollecting();
    complete_ = true;
    return kComplete;
}

}  // namespace quorvin::cursor_shape
