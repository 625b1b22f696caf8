// Blanking the host's screens so people in the room do not see what a viewer does, without
// touching what the viewers see: the screens are turned off through the display server's power
// control (X11: DPMS), so the framebuffer, and with it the capture, stays as it is. A server
// without power control (Xvfb, the dummy driver) cannot blank, and blanking is refused there.
// Headless: a recorded power control.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace quorvin::platform {

// The power levels of the X11 DPMS extension, in its order.
enum class PowerLevel : uint8_t { On, Standby, Suspend, Off };
const char* powerLevelName(PowerLevel level);

// What the server's power control stands at.
struct PowerSettings {
    bool enabled = false;  // power management on (a level can be forced only then)
    PowerLevel level = PowerLevel::On;
    bool operator==(const PowerSettings&) const = default;
};

// The display server's power control. Thread-safe.
class ScreenPower {
public:
    virtual ~ScreenPower() = default;
    // The settings now; nullopt when the server has no power control it will use.
    virtual std::optional<PowerSettings> query() = 0;
    // Power management on or off; false when the server did not take it.
    virtual bool setEnabled(bool enabled) = 0;
    // Every screen to `level` at once; false when the server did not take it.
    virtual bool forceLevel(PowerLevel level) = 0;
    // For log lines ("headless", "DPMS").
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<ScreenPower> screenPower();
// Null restores the headless backend.
void installScreenPower(std::shared_ptr<ScreenPower> backend);

// Keeps the screens off while blanked. Local input wakes a screen the server turned off (and so
// does input injected for a viewer), so the level is forced off again every kReassertMs; at the
// end the screens are turned on and power management is put back as it was found. Destroying a
// blanker that is still blanked restores too (the host stopping, the program exiting).
// Thread-safe; the re-assert runs on the queue given at construction.
class ScreenBlanker {
public:
    // Often enough that a screen woken by a mouse move goes dark again before anyone can read
    // it, rare enough that the server is not flooded with requests.
    static constexpr int64_t kReassertMs = 500;

    enum class Result : uint8_t {
        Blanked,      // the screens are off (or already were, by this blanker)
        Unsupported,  // the server has no power control: nothing was changed
        Failed,       // the server refused; what was changed is undone
    };

    ScreenBlanker(std::shared_ptr<ScreenPower> power, const Queue& reassertQueue);
    ~ScreenBlanker();
    ScreenBlanker(const ScreenBlanker&) = delete;
    ScreenBlanker& operator=(const ScreenBlanker&) = delete;

    Result blank();
    // Screens on and the settings found by blank() back; nothing when not blanked.
    void restore();
    bool blanked() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    const Queue& queue_;
    std::mutex timerMutex_;  // the timer's start and stop
    RepeatingTimer timer_;
};

namespace headless {

// A power control that records every call. It answers `supported` (default true) and starts
// at `initial`; a refused call changes nothing.
class RecordedScreenPower final : public ScreenPower {
public:
    explicit RecordedScreenPower(bool supported = true, PowerSettings initial = {true, PowerLevel::On});

    std::optional<PowerSettings> query() override;
    bool setEnabled(bool enabled) override;
    bool forceLevel(PowerLevel level) override;
    const char* sourceName() const override { return "headless"; }

    // Every call in order: "query", "enable", "disable", "force-on", "force-off", ...
    std::vector<std::string> calls() const;
    void clearCalls();
    PowerSettings settings() const;
    // Later forceLevel calls fail (a server that refuses).
    void refuseForce(bool refuse);
    // A screen woken by local input.
    void wake();

private:
    mutable std::mutex mutex_;
    const bool supported_;
    PowerSettings settings_;
    bool refuseForce_ = false;
    std::vector<std::string> calls_;
};

std::shared_ptr<ScreenPower> makeScreenPower();

}  // namespace headless
}  // namespace quorvin::platform
