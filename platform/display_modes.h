// The modes of the host's displays and switching between them: what a viewer-requested
// resolution change reads and applies, and how the host's own modes are put back.
// Linux: the RandR output behind each monitor, switched through its CRTC configuration.
// Headless: scripted modes per display that record every change (and, when given the scripted
// inventory, resize that display there too, which raises its "set mode" event).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::platform {

// One mode of a display, sizes in the inventory's units (pixels; points at scale 1 here).
struct DisplayMode {
    uint64_t id = 0;  // the backend's handle of the mode (a RandR mode id)
    int32_t width = 0;
    int32_t height = 0;
    double refreshHz = 0.0;
    // False for modes a desktop cannot use (interlaced, doublescan): never chosen.
    bool usableForDesktop = true;
};

// Where switching a mode failed: starting the change, naming the display's new mode, or
// committing it.
enum class ModeChangeStage { NoFailure, Begin, Configure, Complete };

struct ModeChangeResult {
    ModeChangeStage failedAt = ModeChangeStage::NoFailure;
    int error = 0;  // the backend's error code when failedAt is not NoFailure
    bool ok() const { return failedAt == ModeChangeStage::NoFailure; }
};

// Called by one thread at a time (the host's mode changer keeps its callers apart).
class DisplayModes {
public:
    virtual ~DisplayModes() = default;
    // The display's current mode; nullopt when it cannot be read (no such display, no CRTC).
    virtual std::optional<DisplayMode> currentMode(uint32_t displayId) = 0;
    // Every mode the display offers, in the backend's order; nullopt when they cannot be listed.
    virtual std::optional<std::vector<DisplayMode>> allModes(uint32_t displayId) = 0;
    // Switches the display to `mode` (one of allModes or a remembered current mode) and returns
    // once the system has it.
    virtual ModeChangeResult setMode(uint32_t displayId, const DisplayMode& mode) = 0;
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<DisplayModes> displayModes();
// Null restores the headless backend.
void installDisplayModes(std::shared_ptr<DisplayModes> backend);

namespace headless {

class ScriptedDisplays;

// Scripted displays and their modes. Every successful setMode is recorded; a failure can be
// scripted per display and stage.
class ScriptedDisplayModes final : public DisplayModes {
public:
    struct Change {
        uint32_t displayId = 0;
        int32_t width = 0;
        int32_t height = 0;
    };

    // With `inventory`, a mode change also resizes that display in it (raising its event).
    explicit ScriptedDisplayModes(std::shared_ptr<ScriptedDisplays> inventory = nullptr)
        : inventory_(std::move(inventory)) {}

    // The display's modes and the index of the current one (-1: the current mode cannot be
    // read).
    void script(uint32_t displayId, std::vector<DisplayMode> modes, int currentIndex);
    // The next setMode calls on the display fail at `stage` (NoFailure: they succeed again).
    void failSetMode(uint32_t displayId, ModeChangeStage stage, int error = -1);
    // Listing the display's modes fails.
    void failListing(uint32_t displayId, bool fail = true);

    std::vector<Change> changes() const;
    void clearChanges();

    std::optional<DisplayMode> currentMode(uint32_t displayId) override;
    std::optional<std::vector<DisplayMode>> allModes(uint32_t displayId) override;
    ModeChangeResult setMode(uint32_t displayId, const DisplayMode& mode) override;
    const char* sourceName() const override { return "headless"; }

private:
    struct Scripted {
        std::vector<DisplayMode> modes;
        std::optional<DisplayMode> current;
        ModeChangeStage failAt = ModeChangeStage::NoFailure;
        int failError = 0;
        bool failListing = false;
    };
    const std::shared_ptr<ScriptedDisplays> inventory_;
    mutable std::mutex mutex_;
    std::map<uint32_t, Scripted> displays_;
    std::vector<Change> changes_;
};

// The default: no display has modes.
std::shared_ptr<DisplayModes> makeDisplayModes();

// A desktop-usable mode of that size (its id is made from the size).
DisplayMode makeMode(int32_t width, int32_t height, bool usable = true);

}  // namespace headless
}  // namespace quorvin::platform
