/*
 * Stateless arithmetic and comparisons behind the extra windows: out-of-range sizes and indices
 * are clamped rather than refused, so callers get a usable result without an error path.
 */
#include "ui/extra_display_plan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorvin::ui {

namespace {
constexpr int kMinWidth = 640, kMinHeight = 480;
constexpr int kStaggerPoints = 30;
constexpr int kMaxDimension = 16384;
}  // namespace

bool validExtraDisplayIndex(int displayIndex) { return displayIndex >= 0 && displayIndex <= kMaxHostDisplayIndex; }
int clampExtraDisplayDimension(int pixels) { return std::clamp(pixels, 1, kMaxDimension); }

ExtraWindowSize extraWindowContentSize(int pictureWidth, int pictureHeight) {
    // The minimum applies per side after halving, so proportions can change: 1920 x 1080 gives 960
    // x 540, but 1000 x 1000 gives 640 x 500.
    return {std::max(clampExtraDisplayDimension(pictureWidth) / 2, kMinWidth),
            std::max(clampExtraDisplayDimension(pictureHeight) / 2, kMinHeight)};
}

std::string extraWindowTitle(const std::string& hostName, int displayIndex, int lang) {
    // Clamped before adding one, so the largest int cannot overflow; index 0 reads as 1.
    const std::string label =
        std::string(lang != 0 ? "Screen" : "Ekran") + " " + std::to_string(std::clamp(displayIndex, 0, kMaxHostDisplayIndex) + 1);
    return hostName.empty() ? "Quorvin Viewer - " + label : "Quorvin Viewer - " + hostName + " - " + label;
}

ExtraWindowFrame extraWindowFrame(const ExtraWindowFrame& workArea, int displayIndex) {
    // Display 31 asks for 930 points; a 1280 x 720 area caps that at 719, leaving 561 x 1.
    const int room = std::max(std::min(workArea.width, workArea.height) - 1, 0);
    const int k = std::min(kStaggerPoints * std::clamp(displayIndex, 0, kMaxHostDisplayIndex), room);
    return {workArea.x + k, workArea.y + k, std::max(workArea.width - k, 1), std::max(workArea.height - k, 1)};
}

ExtraWindowsChange planExtraWindows(const std::set<int>& open, const std::vector<RemoteDisplayDescription>& announced) {
    std::set<int> wanted;
    for (const auto& d : announced) wanted.insert(d.displayIndex);
    // Sets ignore order and repeats. Nothing open means Rebuild, even when nothing is announced.
    return !open.empty() && open == wanted ? ExtraWindowsChange::RefreshOnly : ExtraWindowsChange::Rebuild;
}

bool envFlagDefaultOff(const char* name) {
    const char* v = std::getenv(name);
    // Only the exact text "0" turns it off; "00" and "false" count as on.
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace quorvin::ui
