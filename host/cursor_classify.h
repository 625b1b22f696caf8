// Turning the host's current cursor into a semantic kind a viewer can show with a cursor of its
// own: the standard X cursor names (legacy font names and the CSS names of current themes) with
// their kind and resize detail, the table of fingerprints of the theme's standard cursors at
// every display scale, and a shape test that recognises diagonal resize arrows in images that
// match neither.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "input/cursor_model.h"

namespace quorvin::platform {
class CursorSource;
}

namespace quorvin::host {

// A kind with its resize detail.
struct FamilyEntry {
    uint8_t kind = 0;
    uint8_t role = 0;
    uint8_t position = 0;
    uint8_t directions = 0;
    bool operator==(const FamilyEntry&) const = default;
    cursor_shape::ResizeDetail detail() const { return {role, position, directions}; }
};

struct StandardCursorName {
    const char* name;
    FamilyEntry entry;
};
// Every standard cursor name, in the order the fingerprint table is built (a bitmap two names
// share keeps the entry of the first).
const std::vector<StandardCursorName>& standardCursorNames();
// The entry of a standard cursor name; nullopt for other names.
std::optional<FamilyEntry> familyForCursorName(std::string_view name);

// Diagonal double arrow with its hot spot near the middle: ResizeNWSE or ResizeNESW; anything
// else (and anything smaller than 8 x 8) Custom.
cursor_shape::CursorKind classifyDiagonalShape(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t hotspotX,
                                               uint32_t hotspotY);

// Fingerprint to entry, replaced as a whole by every rebuild. Thread-safe.
class SemanticFamilyTable {
public:
    using Map = std::unordered_map<uint64_t, FamilyEntry>;

    // Fingerprints of every standard cursor of the theme at the nominal size times each scale.
    // Logs collisions (two different entries, one bitmap) and the result under "Host".
    static Map build(platform::CursorSource& source, const std::vector<double>& scales);
    void replace(Map table);
    std::optional<FamilyEntry> lookup(uint64_t hash) const;
    size_t size() const;

private:
    mutable std::mutex mutex_;
    Map table_;
};

// The kind of a sample: by its name when that is a standard one, else by its fingerprint, else
// by the diagonal test (which gives no detail), else Custom. `detail` is written in every case.
cursor_shape::CursorKind classifyCursorSample(const SemanticFamilyTable& table, uint64_t hash, std::string_view name,
                                             const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t hotspotX,
                                             uint32_t hotspotY, cursor_shape::ResizeDetail& detail);

}  // namespace quorvin::host
