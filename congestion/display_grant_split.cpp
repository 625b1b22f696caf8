/*
 * Turns the state of each display into whole percentages, then scales the rate fields of the
 * session grant by them. Shares start from the primary's cut, shift towards one display under
 * repair, and get their rounding error corrected on a primary entry. The split relies on shares,
 * pressures and output using the same index, so inactive displays keep an entry with zero rates. A
 * last pass scales the results down if they add up to more than the session total. The switches
 * are parsed separately and cached for the process; the split itself does not consult them.
 */
#include "congestion/display_grant_split.h"

#include <array>

namespace quorvin {

namespace {

// The four fields that are divided; everything else travels with each display's grant as is.
constexpr std::array<uint32_t EncoderOutput::*, 4> kSplitFields = {
    &EncoderOutput::bitrate, &EncoderOutput::linkBitrate, &EncoderOutput::encoderCeiling,
    &EncoderOutput::containBudget};

// Share of 30 % a healthy secondary display gives up to the display being repaired.
constexpr int kFocusDonationPercent = 30;

}  // namespace

std::vector<int> displayGrantShares(const std::vector<DisplayRuntimePressure>& pressures) {
    std::vector<int> shares(pressures.size(), 0);
    int n = 0;
    int p = 0;
    for (const auto& d : pressures) {
        if (!d.active) continue;
        ++n;
        p += d.primary ? 1 : 0;
    }
    if (n == 0) return shares;
    // Integer division drops the fraction: three active displays with one primary get 33 each, and
    // the missing 1 is made up at the end. The check on the next line avoids dividing by zero when
    // every active display is primary.
    const int e = n == 1 ? 100 : 100 / n;
    const int s = n > p ? (100 - e) / (n - p) : 0;

    // The display being repaired: the primary when it is one of them, else the one whose
    // recovery was signalled last (the first of equals).
    int focus = -1;
    for (size_t i = 0; i < pressures.size(); ++i) {
        const auto& d = pressures[i];
        if (!d.active || !d.recovering) continue;
        if (d.primary) {
            focus = static_cast<int>(i);
            break;
        }
        if (focus < 0 || d.lastRecoverySignalMs > pressures[static_cast<size_t>(focus)].lastRecoverySignalMs)
            focus = static_cast<int>(i);
    }
    for (size_t i = 0; i < pressures.size(); ++i) {
        if (pressures[i].active) shares[i] = pressures[i].primary ? e : s;
    }
    if (focus >= 0) {
        int donated = 0;
        for (size_t i = 0; i < pressures.size(); ++i) {
            const auto& d = pressures[i];
            // The primary never donates, and neither does another recovering display. With a
            // recovering primary and two healthy secondaries at 33, each gives 30 * 33 / 100 = 9
            // and drops to 24, while the primary rises to 51.
            if (!d.active || d.primary || d.recovering || static_cast<int>(i) == focus) continue;
            const int give = kFocusDonationPercent * s / 100;
            shares[i] -= give;
            donated += give;
        }
        shares[static_cast<size_t>(focus)] += donated;
    }
    int sum = 0;
    for (int share : shares) sum += share;
    // The correction can be negative if several entries are marked primary: three primaries and
    // one secondary start at 25, 25, 25 and 75, so the first primary ends at -25.
    if (sum != 100) {
        for (size_t i = 0; i < pressures.size(); ++i) {
            if (pressures[i].active && pressures[i].primary) {
                shares[i] += 100 - sum;
                break;
            }
        }
    }
    return shares;
}

std::vector<DisplayGrant> splitSessionGrantAcrossDisplays(const EncoderOutput& grant,
                                                          const std::vector<DisplayRuntimePressure>& pressures) {
    std::vector<DisplayGrant> out;
    out.reserve(pressures.size());
    const std::vector<int> shares = displayGrantShares(pressures);
    for (size_t i = 0; i < pressures.size(); ++i) {
        DisplayGrant g{pressures[i].displayIndex, pressures[i].primary, grant};
        for (auto field : kSplitFields) {
            const uint32_t total = grant.*field;
            // A negative share must stop here, because the cast to unsigned would turn it into a
            // huge rate. The product needs 64 bits, since 100 times a 32-bit rate can overflow.
            g.grant.*field = shares[i] <= 0 || total == 0
                                 ? 0
                                 : static_cast<uint32_t>(static_cast<uint64_t>(shares[i]) * total / 100);
        }
        out.push_back(g);
    }
    // A negative leftover can push one display past its share; never hand out more than the
    // session has.
    for (auto field : kSplitFields) {
        const uint64_t total = grant.*field;
        if (total == 0) continue;
        uint64_t sum = 0;
        for (const auto& g : out) sum += g.grant.*field;
        if (sum <= total) continue;
        // Rounding down keeps the new sum within the total. For shares -25, 25, 25, 75 and a total
        // of 1000, the values 0, 250, 250, 750 sum to 1250 and become 0, 200, 200, 600.
        for (auto& g : out) g.grant.*field = static_cast<uint32_t>(total * (g.grant.*field) / sum);
    }
    return out;
}

DisplayGrantSwitches readDisplayGrantSwitches(const switches::EnvLookup& env) {
    using namespace switches;
    DisplayGrantSwitches s;
    const char* split = read(env, "QUORVIN_DISPLAY_GRANT_SPLIT");
    // A non-empty value here decides alone; the legacy switch is read only when this one is unset
    // or empty. The safe baseline is checked after both, so it can still force the split off.
    if (split != nullptr && *split != '\0') {
        s.split = optIn(split);
    } else {
        s.split = onUnlessOffWordOr(read(env, "QUORVIN_LEGACY_QUALITY_SPLIT"), false);
    }
    if (onlyForOne(read(env, "QUORVIN_SAFE_BASELINE"))) s.split = false;
    s.cadencePolicy = optIn(read(env, "QUORVIN_MM_CADENCE_POLICY"));
    s.activePriority = onUnlessZero(read(env, "QUORVIN_MM_ACTIVE_PRIORITY"));
    s.activeProtectFps =
        static_cast<uint32_t>(leadingInteger(read(env, "QUORVIN_MM_ACTIVE_PROTECT_FPS"), 0, 10, 240, Garbage::Fallback));
    s.lanInactiveFps =
        static_cast<uint32_t>(leadingInteger(read(env, "QUORVIN_MM_INACTIVE_FPS_LAN"), 30, 5, 240, Garbage::Fallback));
    s.wanInactiveFps =
        static_cast<uint32_t>(leadingInteger(read(env, "QUORVIN_MM_INACTIVE_FPS_WAN"), 15, 5, 240, Garbage::Fallback));
    return s;
}

const DisplayGrantSwitches& displayGrantSwitches() {
    // Initialised once, so later changes to the environment have no effect in a running process.
    static const DisplayGrantSwitches s = readDisplayGrantSwitches();
    return s;
}

bool displayGrantSplitEnabled() { return displayGrantSwitches().split; }
bool displayCadencePolicyEnabled() { return displayGrantSwitches().cadencePolicy; }
bool activePriorityEnabled() { return displayGrantSwitches().activePriority; }
uint32_t activeProtectFpsOrDefault() { return displayGrantSwitches().activeProtectFps; }
uint32_t cadenceLanInactiveFps() { return displayGrantSwitches().lanInactiveFps; }
uint32_t cadenceWanInactiveFps() { return displayGrantSwitches().wanInactiveFps; }

}  // namespace quorvin
