// quorvin-congestion-replay: feeds a recorded list of "congestion-feedback" reports to one
// congestion controller on a manual clock and prints every decision and callback as a JSON line.
//
// Input (a file path, or "-" for standard input) is either an array of reports or an object:
//   {"startup": {"rttMs": 20, "sustainedBps": 9.5e6, "burstBps": 0},  // optional tier choice
//    "pathFamily": 1,                                                  // optional
//    "intervalMs": 500,                                                // clock step per report
//    "switches": {"QUORVIN_LAN_RTT_V2": "0"},   // optional: the only switch values in force
//    "reports": [{"framesOK": 30, "fecFails": 0, ..., "advanceMs": 500,
//                 "host": {...}}, ...]}
// A report's "advanceMs" overrides the step before it. Its optional "host" object lists what the
// host does just before that report's step: "sentRateBps" (number), "userInput" (true: input
// now), "recoverySignal" (reason), "recoveryCooldown" (apply reason), "ddaStats"
// ({"dirtyFraction", "encodeMs"}), "keyframeFired" (the reason of a keyframe the capture
// reports as encoded), "probeResultBps" (measured probe rate, 0 = no answer) and "reset" (true). Every decision line carries the LAN controller's state under "lan".
// WAN-path actions in "host" (each printed as an "event": "probe-decision" line when it is a
// decision step): "rttEstimateMs" (the ping median before a probe), "rttEchoMs" (a
// "video-rtt-echo" this many ms after its stamp), "senderGovernor" ({"queueAgeMs",
// "slowSendAvgUs", "preEncodeSkips", "writeBlockedStreak", "pressure"}), "probeResponse"
// ({"burstBps", "sustainedBps", "packets", "expected", "designedSustainedBps"}) and
// "probeTimeout" (true). A top-level "startupProbe" object of the same shape as
// "probeResponse" (plus "rttMs") picks the first tier through the probe answer step instead of
// "startup". Every decision line also carries the WAN state under "wan".
// Output goes to standard output, one object per line; errors go to standard error with exit
// status 2.
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "congestion/congestion_controller.h"
#include "congestion/congestion_switches.h"
#include "congestion/feedback_report.h"
#include "congestion/wan_switches.h"
#include "base/clock.h"

namespace {

using nlohmann::json;

json grantJson(const quorvin::EncoderOutput& g) {
    return json{{"bitrate", g.bitrate},         {"fps", g.fps},
                {"linkBitrate", g.linkBitrate}, {"fecPercent", g.fecPercent},
                {"light", g.light},             {"crfMode", g.crfMode},
                {"vbvKbit", g.vbvKbit},         {"encoderCeiling", g.encoderCeiling},
                {"containBudget", g.containBudget}, {"policy", g.policy},
                {"deadline", g.deadline},       {"deadlineRatio", g.deadlineRatio},
                {"deadlineClass", g.deadlineClass}};
}

json decisionJson(const quorvin::ControllerDecision& d) {
    json out{{"probe", d.probe},
             {"probePhase", d.probePhase},
             {"idr", d.idr},
             {"idrReason", d.idrReason},
             {"deferred", d.deferred},
             {"burstSuppress", d.burstSuppress},
             {"apply", d.apply},
             {"applyReason", d.applyReason},
             {"quiet", d.quiet},
             {"quietReason", d.quietReason},
             {"selfHealSuppressed", d.selfHealSuppressed},
             {"cadenceTrigger", d.cadenceTrigger},
             {"cadenceBackoffS", d.cadenceBackoffS}};
    if (d.apply) out["grant"] = grantJson(d.grant);
    return out;
}

json lanJson(const quorvin::LanStatus& st) {
    return json{{"state", quorvin::networkStateName(st.netState)},
                {"healthyStreak", st.healthyStreak},
                {"stressStreak", st.stressStreak},
                {"congestionStreak", st.congestionStreak},
                {"cuts", st.stressedCuts},
                {"bitrate", st.bitrate},
                {"ceiling", st.congestionCeiling},
                {"congestionFpsCap", st.congestionFpsCap},
                {"encodeFpsCap", st.encodeFpsCap},
                {"fecPercent", st.fecPercent},
                {"loss1s", st.loss1s},
                {"loss5s", st.loss5s},
                {"zeroFrames", st.zeroFrameCount},
                {"queueCapFps", st.queueCapFps},
                {"contentMode", st.contentMode},
                {"idrFails", st.idrFailCount},
                {"selfHealGate", st.selfHealGate},
                {"selfHealRemainingMs", st.selfHealRemainingMs},
                {"cadenceBackoff", st.cadenceBackoff},
                {"probeNeed", static_cast<int>(st.probeNeed)},
                {"probeNeedReason", st.probeNeedReason},
                {"estimateBps", st.estimateBps},
                {"estimateConfidence", st.estimateConfidence}};
}

json wanJson(const quorvin::CongestionController& c) {
    const quorvin::CongestionController::DeadlinePacingStatus pacing = c.deadlinePacing();
    return json{{"tier", c.currentTierName()},
                {"tierIndex", c.currentTierIndex()},
                {"startupState", c.startupState()},
                {"probeState", c.probeState()},
                {"reprobeActive", c.reprobeActive()},
                {"fpsBucket", c.wanFpsBucket()},
                {"effectiveFps", c.effectiveFps()},
                {"rttRatio", c.rttRatio()},
                {"pacing", {{"enabled", pacing.enabled},
                            {"ratio", pacing.ratio},
                            {"class", pacing.deadlineClass},
                            {"reason", pacing.reason}}}};
}

double numberIn(const json& object, const char* key) {
    auto it = object.find(key);
    return (it != object.end() && it->is_number()) ? it->get<double>() : 0.0;
}

int32_t countIn(const json& object, const char* key) {
    const double v = numberIn(object, key);
    return v >= 0.0 && v <= 1e9 ? static_cast<int32_t>(v) : 0;
}

uint32_t u32In(const json& object, const char* key) {
    const double v = numberIn(object, key);
    return v >= 0.0 && v <= 4e9 ? static_cast<uint32_t>(v) : 0;
}

quorvin::ControllerDecision probeAnswer(quorvin::CongestionController& controller, const json& answer) {
    return controller.handleProbeResponseAndBuildDecision(numberIn(answer, "burstBps"), numberIn(answer, "sustainedBps"),
                                                          countIn(answer, "packets"), countIn(answer, "expected"),
                                                          numberIn(answer, "designedSustainedBps"));
}

void emit(const json& line);

void emitProbeDecision(const quorvin::CongestionController& controller, const quorvin::ControllerDecision& d,
                       const char* source, int64_t atMs) {
    json line = decisionJson(d);
    line["event"] = "probe-decision";
    line["source"] = source;
    line["atMs"] = atMs;
    line["idrDelayMs"] = d.idrDelayMs;
    line["wan"] = wanJson(controller);
    emit(line);
}

// The host's part of one report: what it tells the controller just before the step.
void applyHostActions(quorvin::CongestionController& controller, const json& host, int64_t nowMs, int64_t atMs) {
    if (!host.is_object()) return;
    if (auto it = host.find("reset"); it != host.end() && it->is_boolean() && it->get<bool>()) controller.reset();
    if (auto it = host.find("sentRateBps"); it != host.end() && it->is_number()) {
        controller.setSentRateBps(it->get<double>());
    }
    if (auto it = host.find("userInput"); it != host.end() && it->is_boolean() && it->get<bool>()) {
        controller.setLastUserInputMs(nowMs);
    }
    if (auto it = host.find("ddaStats"); it != host.end() && it->is_object()) {
        quorvin::DdaStats stats;
        stats.dirtyFraction = it->value("dirtyFraction", 0.0);
        stats.encodeMs = it->value("encodeMs", 0.0);
        controller.updateDdaStats(stats);
    }
    if (auto it = host.find("recoverySignal"); it != host.end() && it->is_string()) {
        controller.noteViewerRecoverySignal(it->get<std::string>());
    }
    if (auto it = host.find("recoveryCooldown"); it != host.end() && it->is_string()) {
        controller.setRecoveryApplyCooldown(it->get<std::string>());
    }
    if (auto it = host.find("keyframeFired"); it != host.end() && it->is_string()) {
        controller.confirmIdrFired(it->get<std::string>().c_str());
    }
    if (auto it = host.find("probeResultBps"); it != host.end() && it->is_number()) {
        controller.shadowRecordProbeAccuracy(it->get<double>());
    }
    if (auto it = host.find("rttEstimateMs"); it != host.end() && it->is_number()) {
        controller.setRttEstimateMs(countIn(host, "rttEstimateMs"));
    }
    if (auto it = host.find("rttEchoMs"); it != host.end() && it->is_number()) {
        const int64_t wall = quorvin::platform::clock().wallMs();
        controller.handleVideoRttEcho(wall - static_cast<int64_t>(countIn(host, "rttEchoMs")), 0);
    }
    if (auto it = host.find("senderGovernor"); it != host.end() && it->is_object()) {
        quorvin::SenderGovernorInput in;
        in.health.slowSendAvgUs = u32In(*it, "slowSendAvgUs");
        in.health.preEncodeSkips = u32In(*it, "preEncodeSkips");
        in.health.writeBlockedStreak = u32In(*it, "writeBlockedStreak");
        in.worst.queueAgeMs = u32In(*it, "queueAgeMs");
        in.worst.slowSendAvgUs = in.health.slowSendAvgUs;
        in.worst.preEncodeSkips = in.health.preEncodeSkips;
        in.worst.writeBlockedStreak = in.health.writeBlockedStreak;
        in.governorPressure = it->value("pressure", false) ? 1 : 0;
        controller.updateSenderGovernorV2(in);
    }
    if (auto it = host.find("probeResponse"); it != host.end() && it->is_object()) {
        const quorvin::ControllerDecision d = probeAnswer(controller, *it);
        const double sustained = quorvin::sanitizeProbedRate(numberIn(*it, "sustainedBps"));
        if (sustained > 0.0) controller.notifyShadowProbeResult(sustained);
        emitProbeDecision(controller, d, "probe-response", atMs);
    }
    if (auto it = host.find("probeTimeout"); it != host.end() && it->is_boolean() && it->get<bool>()) {
        const quorvin::ControllerDecision d = controller.handleProbeTimeoutAndBuildDecision();
        controller.shadowRecordProbeAccuracy(0.0);
        emitProbeDecision(controller, d, "probe-timeout", atMs);
    }
}

int64_t readStep(const json& value, int64_t fallback) {
    if (!value.is_number()) return fallback;
    const double v = value.get<double>();
    if (!(v >= 0.0) || v > 86'400'000.0) return fallback;  // non-negative, at most a day
    return static_cast<int64_t>(v);
}

bool loadInput(const std::string& path, json& out, std::string& error) {
    std::string text;
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = "cannot open " + path;
            return false;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    out = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (out.is_discarded()) {
        error = "input is not valid JSON";
        return false;
    }
    return true;
}

void emit(const json& line) { std::cout << line.dump() << '\n'; }

// What the input object sets beside its reports; a bare array is all reports.
struct ReplayInput {
    json reports;
    json startup;
    json startupProbe;
    json pathFamily;
    json switchValues;
    int64_t intervalMs = 500;
};

ReplayInput readReplayInput(const json& input) {
    ReplayInput in;
    in.reports = input;
    if (input.is_object()) {
        in.switchValues = input.value("switches", json());
        in.reports = input.value("reports", json::array());
        in.startup = input.value("startup", json());
        in.startupProbe = input.value("startupProbe", json());
        in.pathFamily = input.value("pathFamily", json());
        in.intervalMs = readStep(input.value("intervalMs", json()), 500);
    }
    return in;
}

using AtMs = std::function<int64_t()>;

// Every controller callback becomes one JSON line stamped with the replay time.
void emitCallbacks(quorvin::CongestionController& controller, const AtMs& atMs) {
    controller.setApplyCallback([atMs](const quorvin::EncoderOutput& g, const std::string& reason) {
        emit(json{{"event", "apply"}, {"atMs", atMs()}, {"reason", reason}, {"grant", grantJson(g)}});
    });
    controller.setKeyframeCallback([atMs](const std::string& reason) {
        emit(json{{"event", "keyframe"}, {"atMs", atMs()}, {"reason", reason}});
    });
    controller.setRateControlCallback([atMs](const std::string& mode, int32_t crf) {
        emit(json{{"event", "rate-control"}, {"atMs", atMs()}, {"mode", mode}, {"crf", crf}});
    });
    controller.setProfileCallback([atMs](const std::string& tier) {
        emit(json{{"event", "profile"}, {"atMs", atMs()}, {"tier", tier}});
    });
    controller.setStartupNoticeCallback([atMs](int32_t state, const std::string& reason) {
        emit(json{{"event", "startup-notice"}, {"atMs", atMs()}, {"state", state}, {"reason", reason}});
    });
}

// The first tier: from the path family and the "startup" choice or the "startupProbe" answer.
void applyStartup(quorvin::CongestionController& controller, const ReplayInput& in, const AtMs& atMs) {
    if (in.pathFamily.is_number_integer()) {
        controller.setPathFamily(static_cast<quorvin::PathFamily>(in.pathFamily.get<int32_t>()));
    }
    if (in.startup.is_object()) {
        const double sustained = quorvin::sanitizeProbedRate(numberIn(in.startup, "sustainedBps"));
        const int tier = controller.selectProfile(numberIn(in.startup, "rttMs"), sustained,
                                                  quorvin::sanitizeProbedRate(numberIn(in.startup, "burstBps")));
        controller.applyProfile(tier, sustained);
        controller.wanApplyCurrentTier("PROFILE_SELECT");
    }
    if (in.startupProbe.is_object()) {
        if (numberIn(in.startupProbe, "rttMs") > 0.0) controller.setRttEstimateMs(countIn(in.startupProbe, "rttMs"));
        const quorvin::ControllerDecision d = probeAnswer(controller, in.startupProbe);
        emitProbeDecision(controller, d, "startup-probe", atMs());
    }
}

// One step per report: advance the clock, play the host's actions, print the decision.
void replayReports(quorvin::CongestionController& controller, quorvin::platform::ScopedManualClock& clock,
                   const ReplayInput& in, const AtMs& atMs) {
    int step = 0;
    for (const json& report : in.reports) {
        const int64_t advance = report.is_object() ? readStep(report.value("advanceMs", json()), in.intervalMs) : in.intervalMs;
        clock->advanceMs(advance);
        if (report.is_object()) applyHostActions(controller, report.value("host", json()), clock->steadyMs(), atMs());
        const quorvin::CongestionFeedback feedback = quorvin::parseCongestionFeedback(report);
        const quorvin::ControllerDecision decision = controller.handleFeedbackAndBuildDecision(feedback);
        json line = decisionJson(decision);
        line["event"] = "decision";
        line["step"] = ++step;
        line["atMs"] = atMs();
        line["lan"] = lanJson(controller.lanStatus());
        line["wan"] = wanJson(controller);
        emit(line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <reports.json | ->\n", argv[0]);
        return 2;
    }
    json input;
    std::string error;
    if (!loadInput(argv[1], input, error)) {
        std::fprintf(stderr, "quorvin-congestion-replay: %s\n", error.c_str());
        return 2;
    }
    const ReplayInput in = readReplayInput(input);
    if (!in.reports.is_array()) {
        std::fprintf(stderr, "quorvin-congestion-replay: \"reports\" must be an array\n");
        return 2;
    }

    quorvin::platform::ScopedManualClock clock;
    const int64_t originMs = clock->steadyMs();
    const AtMs atMs = [&] { return clock->steadyMs() - originMs; };

    // With "switches" given, those are the only values in force, so a fixture replays the same
    // whatever the caller's environment holds.
    std::map<std::string, std::string> switchTexts;
    if (in.switchValues.is_object()) {
        for (const auto& [name, value] : in.switchValues.items()) {
            if (value.is_string()) switchTexts[name] = value.get<std::string>();
        }
    }
    auto fixtureSwitch = [&switchTexts](const char* name) -> const char* {
        auto it = switchTexts.find(name);
        return it == switchTexts.end() ? nullptr : it->second.c_str();
    };
    const quorvin::CongestionSwitches switches =
        in.switchValues.is_object() ? quorvin::readCongestionSwitches(fixtureSwitch) : quorvin::congestionSwitches();
    quorvin::CongestionController controller(switches);
    if (in.switchValues.is_object()) controller.setWanSwitches(quorvin::readWanSwitches(fixtureSwitch));
    controller.setSessionId("replay");
    emitCallbacks(controller, atMs);

    applyStartup(controller, in, atMs);
    replayReports(controller, clock, in, atMs);
    std::cout.flush();
    return 0;
}
