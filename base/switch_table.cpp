// Every QUORVIN_* environment switch the program reads, in name order: how its value reads,
// what applies when it is unset, and what it does. A test compares this list with the names
// quoted in the sources, so a switch cannot be added or dropped without its row.
#include "base/switches.h"

#include <array>

namespace quorvin::switches {

namespace {

// How the values read, one wording per rule family (see switches.h).
constexpr std::string_view kOnUnlessZero = "on/off: off only for exactly \"0\"; unset and empty are on";
// Reads a set value as kOnUnlessZero does, but unset and empty take the row's default instead of
// on. Both rows that use it, QUORVIN_RF_CAP_STABLE_PRESSURE_GATE and QUORVIN_RF_CAP_UI_COALESCE,
// name another switch as that default: QUORVIN_DUAL_BUDGET_SHARPNESS, itself off when unset. So
// with nothing set both are off, and with the dual budget at "1" both are on. Setting the gate to
// "0" as well turns off the gate alone, while the gate at "1" is on even without the dual budget.
// Since only exactly "0" is off, "false" and "00" turn such a row on.
constexpr std::string_view kOnUnlessZeroOr =
    "on/off: off only for exactly \"0\"; unset and empty give the default";
// The first character alone decides here, which is the whole difference from kOnUnlessZero: "01"
// and "0x1" are off under this rule and on under that one. "10" stays on because its zero does not
// come first, and so do "false" and "off", which start with a letter. Every row with this wording
// has the default "on", as the text itself promises for unset and empty. A row whose reader
// compares the whole value with "0" belongs to kOnUnlessZero instead; the two agree on "0", "1"
// and the empty value, so a quick trial with those does not tell them apart.
constexpr std::string_view kOnUnlessLeadingZero =
    "on/off: off when the value starts with '0' (\"01\" too); unset and empty are on";
// The mirror of kOnUnlessZero: the two differ only for an unset or empty value, which is off here
// and on there. Any other text except exactly "0" turns the switch on, so "1", "00", "false" and
// "off" all do. Clearing a switch therefore means unsetting it, emptying it or writing "0", not
// writing a word. The rows that use it all show "off" as their default, and
// QUORVIN_DUAL_BUDGET_SHARPNESS among them passes its state on to the two kOnUnlessZeroOr rows, so
// turning it on with "false" by mistake moves three switches at once.
constexpr std::string_view kOptIn = "on/off: on when set, not empty and not exactly \"0\"";
// The opt-in counterpart of kOnUnlessLeadingZero: the first character decides, and unset or empty
// is off. "1", "yes" and "false" are on; "0", "01" and "0x1" are off, whereas kOptIn would take
// the last two as on. The value must be non-empty as well as free of a leading zero.
// QUORVIN_WAN_DEADLINE_PACING_SHADOW looks like a member of this family but spells out its own
// rule, because there a variable that is set and empty counts as on; giving that row this constant
// would make its description wrong for exactly that case.
constexpr std::string_view kOptInUnlessLeadingZero =
    "on/off: on when set, not empty and not starting with '0'";
// The strictest of the on/off rules: one spelling turns the switch on and everything else,
// including "true", "on", "01" and "2", leaves it off, as do unset and empty. That is the reverse
// of kOptIn, where all four of those values would be on. QUORVIN_SAFE_BASELINE is the one row that
// uses it, and the row of QUORVIN_DISPLAY_GRANT_SPLIT depends on the same spelling: its text says
// that QUORVIN_SAFE_BASELINE=1 keeps the grant split off. If the accepted values ever widen, both
// texts have to change together.
constexpr std::string_view kOnlyForOne = "on/off: on only for exactly \"1\"";
// Three exact spellings turn the switch off, and the match is case-sensitive: "false" is off, but
// "False", "OFF" and "no" leave it on. Most recovery rows use this wording, yet
// QUORVIN_RECOVERY_STORM_GUARD uses kOnUnlessZero, so "false" disables its neighbours and leaves
// the storm guard on; "0" is the value that turns off both kinds. QUORVIN_MACOS_CURSOR_SHAPE and
// QUORVIN_HOST_LOCAL_INPUT_PRIORITY also know off words, but with other lists and in any letter
// case, which is why they carry wordings of their own.
constexpr std::string_view kOffWordDefaultOn =
    "on/off: off only for exactly \"0\", \"false\" or \"off\"; unset and empty are on";
// The same three off words as kOffWordDefaultOn, with unset and empty turned round to off. Any
// other text is on, so "no" and "False" both enable the switch. QUORVIN_LEGACY_QUALITY_SPLIT uses
// it, while the newer QUORVIN_DISPLAY_GRANT_SPLIT treats only exactly "0" as off: "false" under
// the older name means no split, and the same "false" under the newer name turns the split on. The
// older name counts only while the newer one is unset or empty, so a value moved from one to the
// other can change its meaning.
constexpr std::string_view kOffWordDefaultOff =
    "on/off: on unless exactly \"0\", \"false\" or \"off\"; unset and empty are off";
// Text without a number becomes 0 first and is clamped afterwards, so a typing mistake gives the
// low end of the range and not the default. For QUORVIN_VISUAL_CRF, "26 (18..29)", the value "abc"
// reads as 0 and ends at 18, "40" ends at 29, "24.9" reads as 24, and only unset or empty gives
// 26. Where the range starts at 0 the effect is larger: "none" for QUORVIN_DYNAMIC_FPS_IDLE_FPS
// reads as 0, which sends no keepalive frames. Compare kLeadingIntegerFallback, where the same
// text gives the default.
constexpr std::string_view kLeadingIntegerZero =
    "integer: leading decimal number, text without one reads as 0, clamped to the range; unset and "
    "empty give the default";
// The decimal twin of kLeadingIntegerZero: a value that cannot be read ends at the low end of the
// range. For QUORVIN_DYNAMIC_DIRTY_DEMAND_ALPHA, "0.3 (0.01..1)", the value "0.5x" reads as 0.5,
// "7" is clamped to 1, and "abc" becomes 0 and then 0.01. NaN needs its own mention because strtod
// accepts the text "nan" as a number, and every ordered comparison with NaN is false, so a plain
// clamp would let it through; read as 0 it ends at 0.01 too. "inf" is also accepted by strtod and
// ends at the upper limit.
constexpr std::string_view kLeadingDecimalZero =
    "decimal: leading number (strtod), text without one and NaN read as 0, clamped to the range; "
    "unset and empty give the default";
// Differs from kLeadingIntegerZero only for text without a number, which gives the default here
// and not a clamped 0. For QUORVIN_CONNECTING_TIMEOUT_SEC, "30 (5..600)", the value "abc" gives
// 30, "45s" gives 45, "2" is raised to 5 and "900" is lowered to 600. A written 0 is still a
// number: for QUORVIN_PEER_SILENCE_GRACE_MS, whose range starts at 0, "0" ends the session as soon
// as the silence is noticed, while "off" keeps the 30000 ms wait. QUORVIN_MM_ACTIVE_PROTECT_FPS
// states its rule separately, with a default of 0 that lies outside its range 10..240.
constexpr std::string_view kLeadingIntegerFallback =
    "integer: leading decimal number clamped to the range; unset, empty or text without a number "
    "give the default";
constexpr std::string_view kLeadingDecimalFallback =
    "decimal: leading number (strtod) clamped to the range; unset, empty, NaN or text without a "
    "number give the default";
// Sits between the two integer families: a number below 1 is treated like missing text and gives
// the default, and only numbers from 1 up are clamped. For
// QUORVIN_LOSS_CONTAINMENT_EXTREME_EVENTS, "16 (4..300)", the values "0" and "-3" give 16, "1" is
// raised to 4 and "500" is lowered to 300; kLeadingIntegerFallback would turn "0" into 4. Writing
// 0 therefore does not disable a threshold or a hold time. The containment as a whole is switched
// off by QUORVIN_LOSS_CONTAINMENT, whose own rule takes 0, and even an empty value, as off.
constexpr std::string_view kLossContainmentCount =
    "integer: leading decimal number clamped to the range; unset, below 1 or text without a number "
    "give the default";

// Each row gives the name, how the value reads, what applies when it is unset, and the effect. The
// third text carries the limits that the shared wordings call "the range": "30 (5..600)" means 30
// by default, clamped to 5..600. The rows are only text, and nothing here reads a variable, so a
// changed default, limit or rule must be changed in its row too. Keep the name order by character
// code, where '_' follows the capitals and a name precedes its own extensions. The element type
// and count are deduced, so every row must spell out SwitchInfo and no size needs updating.
constexpr std::array kTable = {
    // WAN tier path and deadline pacing (congestion/wan_switches.cpp).
    SwitchInfo{"QUORVIN_ADAPTIVE_WAN_DEADLINE_PACING", kOnUnlessLeadingZero, "on",
               "Lets the two best WAN tiers pace each frame against a share of the frame interval."},
    SwitchInfo{"QUORVIN_BOUNDED_REFRESH_ON_NACK_ONLY", kOffWordDefaultOff, "off",
               "Limits the bounded integrity refresh to streams the viewer has NACKed."},
    // Fixed-quality governor (congestion/fixed_quality_governor.cpp).
    SwitchInfo{"QUORVIN_CLEAN_UPGRADE_FPS_REBASE", kOnUnlessZero, "on",
               "A strictly clean runtime upgrade also raises the frame rate to the new tier's."},
    SwitchInfo{"QUORVIN_CONGCTRL_CONTENT_FPS_POLICY", kOptIn, "off",
               "Lets the LAN controller cap the frame rate by screen content."},
    // The main window's connecting dialog (ui/main_view_flows.cpp).
    SwitchInfo{"QUORVIN_CONNECTING_TIMEOUT_SEC", kLeadingIntegerFallback, "30 (5..600)",
               "How long the connecting dialog waits for the session to open before it gives up, in seconds."},
    SwitchInfo{"QUORVIN_CURSOR_GATE_LOG", "on/off: on when set (any value)", "off",
               "Logs every decision of the host's cursor gates."},
    // A stuck main thread made on purpose (app/gtk/app_delegate.cpp).
    SwitchInfo{"QUORVIN_DEBUG_HOLD_MAIN_THREAD", kOptIn, "off",
               "Once the main window is up, the main thread runs a task that never returns, as a stuck one "
               "would: a termination signal then ends the program by its deadline."},
    SwitchInfo{"QUORVIN_DEBUG_START_FRAMESEQ",
               "integer: the whole text as a decimal number 1..65535, anything else is ignored", "0 (no seed)",
               "Starts the sender's frame sequence numbers at this value, to test their wrap."},
    // The signaling server of a copy whose settings name none (app/app_settings.cpp).
    SwitchInfo{"QUORVIN_DEFAULT_SERVER",
               "server: \"host:port\", a host of letters, digits, dots and hyphens and a decimal port "
               "1..65535; any other value reads as unset",
               "signal.quorvin.io:443",
               "The server a copy dials and asks for updates while its settings name no server (neither "
               "serverHost nor serverPort); scripts/run sets it to the local server it starts."},
    SwitchInfo{"QUORVIN_DIAG_REPORT_ENDPOINT", "text: a URL; empty or unset reads as unset",
               "<scheme>://<serverHost>:<serverPort>/api/diagnostics/reports from the settings (https for port 443)",
               "Where problem reports go; a plain-http endpoint elsewhere than this machine gets the upload "
               "token only when named here."},
    SwitchInfo{"QUORVIN_DIAG_UPLOAD_TOKEN", "text; empty or unset reads as unset",
               "diagnosticsUploadToken of deployment.json in the data folder",
               "The upload token sent with problem reports."},
    // Multi-display grant split (congestion/display_grant_split.cpp).
    SwitchInfo{"QUORVIN_DISPLAY_GRANT_SPLIT", "on/off: when set and not empty, on unless exactly \"0\"; overrides "
               "QUORVIN_LEGACY_QUALITY_SPLIT", "off",
               "Divides a session's grant between its displays instead of giving each the whole grant; "
               "QUORVIN_SAFE_BASELINE=1 keeps it off."},
    SwitchInfo{"QUORVIN_DUAL_BUDGET_SHARPNESS", kOptIn, "off",
               "Dual-budget variant of the rate-factor caps (only with QUORVIN_RF_CAP_POLICY on); also the "
               "default of user-interface coalescing and the stable pressure gate."},
    SwitchInfo{"QUORVIN_DYNAMIC_DIRTY_CONTENT_CHANGED_PIXELS", kLeadingIntegerZero, "32 (0..1048576)",
               "Changed pixels from which a frame counts as new content."},
    SwitchInfo{"QUORVIN_DYNAMIC_DIRTY_CONTROLLER", kOnUnlessZero, "on",
               "Frame-rate demand from the dirty area of the screen."},
    SwitchInfo{"QUORVIN_DYNAMIC_DIRTY_DEMAND_ALPHA", kLeadingDecimalZero, "0.3 (0.01..1)",
               "Smoothing weight of the dirty-area frame-rate demand."},
    SwitchInfo{"QUORVIN_DYNAMIC_DIRTY_EMA_ALPHA", kLeadingDecimalZero, "0.25 (0.01..1)",
               "Smoothing weight of the dirty-area fraction."},
    SwitchInfo{"QUORVIN_DYNAMIC_DIRTY_FULL_MOTION", kLeadingDecimalZero, "0.18 (0.01..1)",
               "Dirty fraction that asks for the full frame rate."},
    SwitchInfo{"QUORVIN_DYNAMIC_DIRTY_IDLE_HOLD_MS", kLeadingIntegerZero, "500 (0..5000)",
               "How long the demand holds before dropping to the idle rate, in ms."},
    SwitchInfo{"QUORVIN_DYNAMIC_DIRTY_INTERACTIVE_FPS", kLeadingIntegerZero, "30 (1..240)",
               "Frame rate asked for while the user interacts."},
    SwitchInfo{"QUORVIN_DYNAMIC_DIRTY_MAX_FPS", kLeadingIntegerZero, "60 (5..240)",
               "Highest frame rate the dirty-area demand asks for."},
    SwitchInfo{"QUORVIN_DYNAMIC_DIRTY_MIN_FPS", kLeadingIntegerZero, "3 (1..30)",
               "Lowest frame rate the dirty-area demand asks for."},
    SwitchInfo{"QUORVIN_DYNAMIC_DIRTY_NOISE_FLOOR", kLeadingDecimalZero, "0.003 (0..0.5)",
               "Dirty fraction below which a change counts as noise."},
    SwitchInfo{"QUORVIN_DYNAMIC_FPS_DEBUG_1S", kOptIn, "off", "Logs the frame-rate policy once a second."},
    SwitchInfo{"QUORVIN_DYNAMIC_FPS_IDLE_FPS", kLeadingIntegerZero, "3 (0..30)",
               "Keepalive frame rate of a still screen; 0 sends no keepalive frames."},
    SwitchInfo{"QUORVIN_DYNAMIC_FPS_POLICY", kOnUnlessZero, "on",
               "Per-viewer frame-rate thinning by screen content."},
    SwitchInfo{"QUORVIN_ENC_DIAG", kOptIn, "off", "Logs the encoders' rate-factor decisions."},
    // Fixed-quality governor (congestion/fixed_quality_governor.cpp).
    SwitchInfo{"QUORVIN_FAST_CLEAN_TIER_UPGRADE", kOnUnlessZero, "on",
               "A strictly clean path may move a settled session up a tier after 5 s instead of 8 s."},
    SwitchInfo{"QUORVIN_FORCE_TIER",
               "integer: the whole text as a decimal number 1..10, anything else reads as 0", "0 (no pin)",
               "Pins the WAN tier to \"WAN-N\"."},
    SwitchInfo{"QUORVIN_FRAME_LIFECYCLE_DIRTY_MIN", kLeadingDecimalFallback, "0.05 (0..1)",
               "Dirty fraction from which the lifecycle trace follows a frame."},
    SwitchInfo{"QUORVIN_FRAME_LIFECYCLE_LARGE_BYTES", kLeadingIntegerFallback, "20000 (4096..1048576)",
               "Frame size from which the lifecycle trace follows a frame, in bytes."},
    SwitchInfo{"QUORVIN_FRAME_LIFECYCLE_QAGE_MS", kLeadingIntegerFallback, "30 (1..10000)",
               "Send-queue age from which the sender traces a frame, in ms."},
    SwitchInfo{"QUORVIN_FRAME_LIFECYCLE_SLOW_US", kLeadingIntegerFallback, "20000 (1000..10000000)",
               "Send time from which the sender traces a frame, in µs."},
    SwitchInfo{"QUORVIN_FRAME_LIFECYCLE_TRACE",
               "on/off: off for exactly \"0\" or a value starting with F, f, N or n; unset and empty give "
               "the default",
               "off", "Traces the lifecycle of large, key and busy frames."},
    SwitchInfo{"QUORVIN_HOST_LOCAL_INPUT_HOLD_MS",
               "integer: leading decimal number, text without one (and empty) reads as 0, clamped to 500..10000; "
               "read afresh on each use",
               "1500 (500..10000)", "How long the host user's own input holds viewers' input back, in ms."},
    SwitchInfo{"QUORVIN_HOST_LOCAL_INPUT_PRIORITY",
               "on/off: off for \"0\" or \"false\" in any letter case; unset and empty are on; read afresh on "
               "each use",
               "on", "Lets the host's own user take input over from a viewer."},
    SwitchInfo{"QUORVIN_INPUT_BURST_MS", kLeadingIntegerZero, "220 (0..5000)",
               "How long input raises the frame rate of the display it lands on, in ms."},
    SwitchInfo{"QUORVIN_LAN_LOCAL_PRESSURE_NO_IDR", kOnUnlessZero, "on",
               "Viewer-local presentation pressure on a LAN asks for no keyframe (needs "
               "QUORVIN_VIEWER_PRESENTATION_V2)."},
    SwitchInfo{"QUORVIN_LAN_RTT_V2", kOnUnlessZero, "on", "Second-generation RTT reading of the LAN controller."},
    SwitchInfo{"QUORVIN_LEGACY_LARGE_PFRAME_FULL_FEC", kOptInUnlessLeadingZero, "off",
               "Gives large P-frames the full keyframe parity ratio again."},
    // Multi-display grant split (congestion/display_grant_split.cpp).
    SwitchInfo{"QUORVIN_LEGACY_QUALITY_SPLIT", kOffWordDefaultOff, "off",
               "Older name of the grant split, read only while QUORVIN_DISPLAY_GRANT_SPLIT is unset or empty."},
    SwitchInfo{"QUORVIN_LEGACY_RAW_RTT_RATIO_TIER_GATE",
               "on/off: on when the whole text is a decimal number other than 0", "off",
               "Lets the raw RTT ratio alone cost the session a tier again."},
    // WAN tier path and deadline pacing (congestion/wan_switches.cpp).
    SwitchInfo{"QUORVIN_LEGACY_REPROBE_DEMOTE",
               "on/off: on when the whole text is a decimal number other than 0", "off",
               "Lets a settled session's re-probe move it to a worse tier without signs of distress."},
    // The local addresses a copy offers (transport/local_address.cpp).
    SwitchInfo{"QUORVIN_LOCAL_ADDRESSES",
               "list: dotted IPv4 addresses separated by commas; a list with any other entry is refused "
               "(logged) and reads as unset",
               "unset: the interfaces' addresses",
               "Pins the local addresses this copy offers: the host's media address and route guess, the "
               "viewer's announced address and the peer connection's candidates (127.0.0.1 keeps two copies "
               "on one machine on loopback)."},
    SwitchInfo{"QUORVIN_LOG_ASYNC", kOnUnlessLeadingZero, "on",
               "Queued log writing by a worker thread; off writes each line directly."},
    SwitchInfo{"QUORVIN_LOG_BATCH_MAX",
               "integer: leading decimal number, used only when positive (saturates at 2147483647)", "256",
               "Lines the log worker writes per batch."},
    SwitchInfo{"QUORVIN_LOG_FEC_FRAME", kOptInUnlessLeadingZero, "off", "Logs every FEC frame."},
    SwitchInfo{"QUORVIN_LOG_FLUSH_MS",
               "integer: leading decimal number, used only when positive (saturates at 2147483647)", "500",
               "Log flush interval, in ms."},
    SwitchInfo{"QUORVIN_LOG_HOTPATH", kOptInUnlessLeadingZero, "off", "Logs the per-frame hot paths."},
    SwitchInfo{"QUORVIN_LOG_QUEUE_MAX",
               "integer: leading decimal number n, used only when positive: basic queue n/3 (64 when n < "
               "192), verbose queue n - n/3",
               "1024 basic, 2048 verbose", "Log queue capacities, in lines."},
    SwitchInfo{"QUORVIN_LOG_SENDER_EVENT", kOptInUnlessLeadingZero, "off", "Logs the sender's events."},
    SwitchInfo{"QUORVIN_LOG_SENDER_PACING", kOptInUnlessLeadingZero, "off", "Logs the pacing of every sent frame."},
    SwitchInfo{"QUORVIN_LOSS_CONTAINMENT",
               "on/off: off when set and its leading decimal number is 0 (empty and text without a number "
               "too); unset is on",
               "on", "Caps a display's frame rate during NACK bursts; read on every update."},
    SwitchInfo{"QUORVIN_LOSS_CONTAINMENT_EXTREME_EVENTS", kLossContainmentCount, "16 (4..300)",
               "NACK events per window that count as extreme loss."},
    SwitchInfo{"QUORVIN_LOSS_CONTAINMENT_EXTREME_HOLD_MS", kLossContainmentCount, "4500 (750..20000)",
               "How long the extreme-loss cap holds, in ms."},
    SwitchInfo{"QUORVIN_LOSS_CONTAINMENT_MOD_EVENTS", kLossContainmentCount, "3 (1..100)",
               "NACK events per window that count as moderate loss."},
    SwitchInfo{"QUORVIN_LOSS_CONTAINMENT_MOD_HOLD_MS", kLossContainmentCount, "3000 (250..10000)",
               "How long the moderate-loss cap holds, in ms."},
    SwitchInfo{"QUORVIN_LOSS_CONTAINMENT_SEVERE_EVENTS", kLossContainmentCount, "8 (2..200)",
               "NACK events per window that count as severe loss."},
    SwitchInfo{"QUORVIN_LOSS_CONTAINMENT_SEVERE_HOLD_MS", kLossContainmentCount, "3500 (500..15000)",
               "How long the severe-loss cap holds, in ms."},
    SwitchInfo{"QUORVIN_LOSS_CONTAINMENT_TAIL_HOLD_MS", kLossContainmentCount, "2500 (500..10000)",
               "How long the tail cap after a burst holds, in ms."},
    SwitchInfo{"QUORVIN_LOSS_CONTAINMENT_TAIL_RECENT_MS", kLossContainmentCount, "5000 (1000..30000)",
               "How recent a burst must be for the tail cap, in ms."},
    SwitchInfo{"QUORVIN_MACOS_CURSOR_SHAPE",
               "on/off: off for \"0\", \"false\", \"off\", \"no\", \"n\", \"f\", \"disable\" or \"disabled\" in any letter case; unset and empty are on",
               "on", "Sends the host's cursor shapes as bitmaps on the cursor-shape channel."},
    // Where the main window opens (app/main_window_placement.cpp).
    SwitchInfo{"QUORVIN_MAIN_WINDOW_POSITION",
               "position: \"X,Y\", two decimal integers 0..32767; any other value is refused (logged) and "
               "reads as unset",
               "unset: centred on the screen", "Opens the main window with its top-left corner at X,Y."},
    // Multi-display grant split and cadence (congestion/display_grant_split.cpp).
    SwitchInfo{"QUORVIN_MM_ACTIVE_PRIORITY", kOnUnlessZero, "on",
               "Protects the frame rate of a multi-display session's displays when their rates are pinned."},
    SwitchInfo{"QUORVIN_MM_ACTIVE_PROTECT_FPS",
               "integer: leading decimal number clamped to 10..240; unset, empty or text without a number give "
               "the default",
               "0 (none)", "Protected frame rate of a multi-display session before its first healthy grant."},
    SwitchInfo{"QUORVIN_MM_CADENCE_POLICY", kOptIn, "off",
               "Per-display cadence policy of multi-display sessions."},
    SwitchInfo{"QUORVIN_MM_INACTIVE_FPS_LAN", kLeadingIntegerFallback, "30 (5..240)",
               "Frame rate of a display without recent activity on a LAN path."},
    SwitchInfo{"QUORVIN_MM_INACTIVE_FPS_WAN", kLeadingIntegerFallback, "15 (5..240)",
               "Frame rate of a display without recent activity on a WAN path."},
    SwitchInfo{"QUORVIN_MM_SENDER_PRESSURE_V2", kOnUnlessZero, "on",
               "Second-generation sender pressure; off if either this or QUORVIN_SENDER_PRESSURE_V2 is off."},
    SwitchInfo{"QUORVIN_NACK_PRECACHE_LARGE_PFRAME", kOnUnlessLeadingZero, "on",
               "Keeps large P-frames ready for retransmission, like keyframes."},
    // The peer connection's liveness (signaling/datachannel_manager.cpp).
    SwitchInfo{"QUORVIN_PEER_SILENCE_GRACE_MS", kLeadingIntegerFallback, "30000 (0..600000)",
               "How long a session waits for a peer that fell silent to be heard again before it ends, in ms; "
               "0 ends it as soon as the silence is noticed."},
    // Periodic diagnostic summaries of the session stats poller (host/session_stats_poller.cpp).
    SwitchInfo{"QUORVIN_PIPELINE_DEBUG_1S", kOnUnlessLeadingZero, "on",
               "Read only while QUORVIN_PIPELINE_DEBUG_5S is unset: the same meaning."},
    SwitchInfo{"QUORVIN_PIPELINE_DEBUG_5S", kOnUnlessLeadingZero, "on",
               "Writes the poller's 5-second pipeline summary per display."},
    SwitchInfo{"QUORVIN_RECOVERY_HARD_ESCALATION", kOffWordDefaultOn, "on",
               "Escalates a recovery that does not take hold."},
    SwitchInfo{"QUORVIN_RECOVERY_IDR_PRIORITY", kOffWordDefaultOn, "on",
               "Lets the frame tick mark recovery keyframes as priority frames."},
    SwitchInfo{"QUORVIN_RECOVERY_IDR_SINGLE_FLIGHT", kOffWordDefaultOn, "on",
               "At most one recovery keyframe in flight at a time."},
    SwitchInfo{"QUORVIN_RECOVERY_IDR_TRANSPORT_V2", kOffWordDefaultOn, "on",
               "Priority transport and pinning of recovery keyframes."},
    SwitchInfo{"QUORVIN_RECOVERY_PROTECT_V2", kOffWordDefaultOn, "on",
               "Longer recovery priority for a viewer-requested repair keyframe (2500 ms, else 500 ms)."},
    SwitchInfo{"QUORVIN_RECOVERY_REQUIRE_VIEWER_PROGRESS", kOffWordDefaultOn, "on",
               "A recovery ends only once the viewer shows progress."},
    SwitchInfo{"QUORVIN_RECOVERY_STORM_GUARD", kOnUnlessZero, "on",
               "A quiet period after internal recovery signals, against recovery storms."},
    SwitchInfo{"QUORVIN_RECOVERY_TAIL_CLEAN_IDR", kOffWordDefaultOn, "on",
               "A clean keyframe at the tail of a recovery."},
    SwitchInfo{"QUORVIN_RECOVERY_VIEWER_PROGRESS_TIMEOUT_MS", kLeadingIntegerFallback, "12000 (3000..60000)",
               "How long a recovery waits for viewer progress, in ms."},
    SwitchInfo{"QUORVIN_RF_CAP_MOTION", "integer: leading decimal number, text without one reads as 0; raised "
               "to at least the stable cap, at most 51",
               "30", "Rate-factor cap while the picture moves."},
    SwitchInfo{"QUORVIN_RF_CAP_POLICY", kOnUnlessZero, "on",
               "Per-viewer rate-factor caps: sharp still pictures, cheaper motion."},
    SwitchInfo{"QUORVIN_RF_CAP_SCROLL_INTENT_MS", kLeadingIntegerZero, "650 (100..2000)",
               "How long an explicit scroll keeps the motion cap, in ms."},
    SwitchInfo{"QUORVIN_RF_CAP_SETTLE_IDR", kOptIn, "off",
               "A keyframe once a coalesced user-interface change has settled."},
    SwitchInfo{"QUORVIN_RF_CAP_SNAPSHOT_IDR", kOptIn, "off",
               "A keyframe for the snapshot that ends user-interface coalescing."},
    SwitchInfo{"QUORVIN_RF_CAP_STABLE", "integer: leading decimal number v, text without one reads as 0; v when "
               "above the visual rate factor c, else c + 1; at most 30",
               "27, or c + 1 when c >= 27 (at most 30)", "Rate-factor cap of a still picture."},
    SwitchInfo{"QUORVIN_RF_CAP_STABLE_PRESSURE_BYTES", kLeadingIntegerZero, "32000 (12000..160000)",
               "Frame size from which the stable pressure gate holds a frame back, in bytes."},
    SwitchInfo{"QUORVIN_RF_CAP_STABLE_PRESSURE_DIRTY", kLeadingDecimalZero, "0.18 (0.03..1)",
               "Dirty fraction from which the stable pressure gate holds a frame back."},
    SwitchInfo{"QUORVIN_RF_CAP_STABLE_PRESSURE_GATE", kOnUnlessZeroOr, "QUORVIN_DUAL_BUDGET_SHARPNESS",
               "Holds large still-picture frames back while the sender is busy."},
    SwitchInfo{"QUORVIN_RF_CAP_STABLE_PRESSURE_INFLIGHT_MS", kLeadingIntegerZero, "80 (10..500)",
               "In-flight age that makes the sender count as busy, in ms."},
    SwitchInfo{"QUORVIN_RF_CAP_STABLE_PRESSURE_MS", kLeadingIntegerZero, "180 (50..500)",
               "Longest hold of the stable pressure gate, in ms."},
    SwitchInfo{"QUORVIN_RF_CAP_STABLE_PRESSURE_QAGE_MS", kLeadingIntegerZero, "30 (5..250)",
               "Send-queue age that makes the sender count as busy, in ms."},
    SwitchInfo{"QUORVIN_RF_CAP_STABLE_PRESSURE_SLOW_US", kLeadingIntegerZero, "15000 (3000..100000)",
               "Smoothed send time that makes the sender count as busy, in µs."},
    SwitchInfo{"QUORVIN_RF_CAP_UI_COALESCE", kOnUnlessZeroOr, "QUORVIN_DUAL_BUDGET_SHARPNESS",
               "Coalesces a burst of large user-interface updates of a still picture."},
    SwitchInfo{"QUORVIN_RF_CAP_UI_COALESCE_HARD_MS", kLeadingIntegerZero,
               "220 with the dual budget, else the coalescing window (window..3000)",
               "Hard limit of user-interface coalescing, in ms."},
    SwitchInfo{"QUORVIN_RF_CAP_UI_COALESCE_MS", kLeadingIntegerZero, "140 with the dual budget, else 350 (0..1000)",
               "Window of user-interface coalescing, in ms."},
    SwitchInfo{"QUORVIN_RF_CAP_UI_SETTLE_FAST_EXIT", kOnUnlessZero, "on",
               "Leaves the motion cap early once a user-interface change has settled."},
    // WAN tier path and deadline pacing (congestion/wan_switches.cpp).
    SwitchInfo{"QUORVIN_RUNTIME_TIER_GOVERNOR", kOnUnlessZero, "on", "Lets the WAN tier move while a session runs."},
    SwitchInfo{"QUORVIN_SAFE_BASELINE", kOnlyForOne, "off",
               "Diagnostic baseline: the cadence and frame-rate policies step aside."},
    SwitchInfo{"QUORVIN_SENDER_ADMISSION_SCHEDULER_ONLY", kOnUnlessZero, "on",
               "Admission trouble is the encoder scheduler's business; only socket trouble is sender "
               "pressure (outside a recovery)."},
    SwitchInfo{"QUORVIN_SENDER_BUSY_DEBUG_1S", kOnUnlessLeadingZero, "on",
               "Read only while QUORVIN_SENDER_BUSY_DEBUG_5S is unset: the same meaning."},
    SwitchInfo{"QUORVIN_SENDER_BUSY_DEBUG_5S", kOnUnlessLeadingZero, "on",
               "Writes the poller's 5-second sender admission and send-time summary per display."},
    SwitchInfo{"QUORVIN_SENDER_PRESSURE_V2", kOnUnlessZero, "on",
               "Second-generation sender pressure; off if either this or QUORVIN_MM_SENDER_PRESSURE_V2 is off."},
    SwitchInfo{"QUORVIN_STARTUP_PROBE_MIN_CAPACITY", kOnUnlessZero, "on",
               "Sizes the start-up bandwidth probe for at least the lowest usable capacity."},
    SwitchInfo{"QUORVIN_STRICT_WAN_FRAME_DEADLINE_PACING", kOptInUnlessLeadingZero, "off",
               "Paces WAN frames to a strict share of the frame interval."},
    SwitchInfo{"QUORVIN_STRICT_WAN_FRAME_DEADLINE_RATIO_PERCENT",
               "integer: the whole text as a decimal number 50..85, anything else is ignored", "85",
               "The share of the frame interval strict WAN pacing uses, in percent."},
    // The STUN server (signaling/datachannel_manager.cpp).
    SwitchInfo{"QUORVIN_STUN_SERVER",
               "server: \"host:port\", a host without colons or blanks and a decimal port 1..65535; any "
               "other value is refused (logged) and reads as unset",
               "stun.l.google.com:19302 (with stun1.l.google.com:19302 for ICE)",
               "The STUN server of the peer connection and of the media sockets' public address."},
    SwitchInfo{"QUORVIN_UDP_RELAY_ACTIVATE_EXTRA_WAIT_MS", kLeadingIntegerZero, "2000 (0..30000)",
               "Extra time the automatic relay waits for the relay's activation, in ms."},
    SwitchInfo{"QUORVIN_UDP_RELAY_DIRECT_GRACE_MS", kLeadingIntegerZero, "4500 (500..30000)",
               "How long a direct route may take before the automatic relay takes over, in ms."},
    SwitchInfo{"QUORVIN_UDP_RELAY_MODE",
               "word, any letter case: \"1\", \"auto\", \"true\" or \"on\" for the automatic relay, \"force\" or \"forced\" for the relay only; anything else is off",
               "off", "Whether the media route may, or must, go through the server's UDP relay."},
    SwitchInfo{"QUORVIN_VIEWER_H264_QUEUE_V2", kOnUnlessZero, "on (with the presentation switches)",
               "The viewer's frame-count and age thresholds on its decode queue."},
    SwitchInfo{"QUORVIN_VIEWER_JOIN_ALL_SPACES", kOptIn, "off",
               "The viewer's connection and extra-display windows show on every desktop of the window manager."},
    SwitchInfo{"QUORVIN_VIEWER_LOCAL_PRESSURE_FEEDBACK", kOnUnlessZero, "on",
               "Viewer-local presentation pressure feeds the congestion controller (needs "
               "QUORVIN_VIEWER_PRESENTATION_V2)."},
    SwitchInfo{"QUORVIN_VIEWER_NATIVE_CURSOR_REFRESH_CAP", kOnUnlessZero, "on",
               "Spaces the viewer's native cursor refreshes at least 33 ms apart (needs "
               "QUORVIN_VIEWER_PRESENTATION_V2)."},
    SwitchInfo{"QUORVIN_VIEWER_OCCLUSION_GATE", kOnUnlessZero, "on (with the presentation switches)",
               "The viewer presents nothing while its window is covered."},
    SwitchInfo{"QUORVIN_VIEWER_PRESENTATION_STABILITY_GATE", kOnUnlessZero, "on (with the presentation switches)",
               "The viewer holds presentation briefly after window moves, resizes and occlusion changes."},
    SwitchInfo{"QUORVIN_VIEWER_PRESENTATION_V2", kOnUnlessZero, "on",
               "Second-generation reading of the viewer's presentation reports."},
    SwitchInfo{"QUORVIN_VIEWER_QUEUE_BACKLOG_CAP", kOnUnlessZero, "on",
               "Caps the frame rate while the viewer's decode queue backs up."},
    SwitchInfo{"QUORVIN_VIEWER_REASON_PASSTHROUGH", kOnUnlessZero, "on",
               "Passes the viewer's own reasons for keyframe requests through (needs "
               "QUORVIN_VIEWER_PRESENTATION_V2)."},
    SwitchInfo{"QUORVIN_VIEWER_RECOVERY_IDR_LIFECYCLE", kOffWordDefaultOn, "on",
               "The viewer's recovery-keyframe lifecycle in the FEC decoder."},
    SwitchInfo{"QUORVIN_VISUAL_CRF", kLeadingIntegerZero, "26 (18..29)",
               "The constant rate factor of the viewer encoders and of every quality tier."},
    SwitchInfo{"QUORVIN_WAN_DEADLINE_PACING_SHADOW",
               "on/off: on when set and not starting with '0' (empty is on)", "off",
               "Computes the WAN deadline pacing alongside without applying it."},
};

}  // namespace

// The span is a pointer and a length over kTable and copies nothing. It stays valid for the whole
// run, because a constexpr array at namespace scope has static storage, so a caller may keep the
// span or references to its rows. The table is a compile-time constant, so it is ready even for
// code that runs during static initialisation. The elements are const, and kTable is local to this
// source file, which makes this function the way for other code to reach it. Added or removed rows
// change the span's length by themselves; callers should take the count from the span.
std::span<const SwitchInfo> switchTable() { return kTable; }

}  // namespace quorvin::switches
