// A whole session over named network conditions, on 127.0.0.1: a real quorvin-server, a real
// HostController (its capture engine, x264, FEC, pacing and congestion controller) streaming a
// moving synthetic screen, and a real ViewerController (receive path, FEC reassembly, libavcodec
// decoding), with the emulated link (tools/link) between the host's media socket and the
// viewer's. The link also carries the viewer's unreliable-channel messages towards the host
// (reports, NACKs, keyframe requests, ping answers) under the way back's conditions.
//
// Per profile, over its measured span (from the first picture on):
//   presented    pictures presented per second, and presented / sent by the host; reassembled /
//                sent (the frames the viewer's FEC decoder completed: "delivered")
//   g2g          glass-to-glass p50/p95: from a frame's capture stamp (the screen source's, on
//                this machine's monotonic clock) to the return of its presentation, paired by
//                the frame's wire sequence (the host's sent-frame notes, the viewer's presented
//                ones); no clock is estimated
//   freezes      gaps between presented pictures over 200 ms (count, longest); for the longest,
//                when it began, what the host sent meanwhile (its longest gap between two sent
//                frames) and the bandwidth probes that held the host's sender then
//   kf/min       repair keyframe requests per minute (all but the one that opens the media path)
//   queue        the forward bottleneck's queueing delay (mean over the span, worst after settling)
//   timeline     tier and granted bitrate every 5 s; every tier change with its time
//   adapt        after each scheduled step: how long until the session settled (see stepResult)
// and the goals the README quotes, each with PASS or MISS.
//
// Stand-ins: the screen is the headless synthetic 640x360 pattern (a moving bar and flipping rows)
// at the stream's rate; the viewer presents on the headless recording presenter (no window, no
// GPU); the link is tools/link on loopback (no kernel netem here); the host's control messages
// towards the viewer travel the peer connection outside the link, so the ping's answer carries
// what the ping would have taken forward for it (the delay and the bottleneck's queue).
//
// Run from the build folder (tests enabled):
//   bench/bench_link_conditions [--cap-scale X] [profile-name-part]
// (pinned: taskset -c 0,1 bench/bench_link_conditions). Needs server/quorvin-server built.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_engine.h"
#include "platform/dispatch.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "platform/video_decoder.h"
#include "platform/video_presenter.h"
#include "signaling/datachannel_manager.h"
#include "support/process_log.h"
#include "support/server_process.h"
#include "tests/viewer/link_session_support.h"

using Clock = std::chrono::steady_clock;
using quorvin::link::BurstLoss;
using quorvin::link::LinkConditions;
using quorvin::link::LinkEmulator;
using quorvin::link::LinkSchedule;
using quorvin::link::ScheduleStep;
using quorvin::link::msUs;
using quorvin::test::HostSide;
using quorvin::test::SessionReading;
using quorvin::test::StreamLog;
using quorvin::test::ViewerHarness;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_link_conditions: %s\n", what.c_str());
    std::exit(1);
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What a step is expected to make the session do, for its "adapt" figure.
enum class StepKind { CapDown, CapUp, Rtt };

struct Step {
    double atS;
    StepKind kind;
    ScheduleStep::Direction direction;
    LinkConditions conditions;
    const char* label;
};

struct Profile {
    const char* name;
    LinkConditions forward, back;  // from the connection on
    std::vector<Step> steps;       // from the first picture on
    double seconds;                // measured span
};

// Multiplies every cap of the profiles: a build or machine whose stream sends less than the caps
// (a sanitizer build, a small screen) runs the same shapes scaled to what it sends.
double gCapScale = 1.0;

LinkConditions rtt(double ms) {
    LinkConditions c;
    c.delayUs = msUs(ms / 2);
    return c;
}
LinkConditions withLoss(LinkConditions c, double loss) {
    c.lossRate = loss;
    return c;
}
LinkConditions withBurstLoss(LinkConditions c, double share, double meanBurst) {
    // Always lost in the bad state; the bad state's share of datagrams is `share`.
    const double badToGood = 1.0 / meanBurst;
    c.burst = BurstLoss{share * badToGood / (1.0 - share), badToGood, 0.0, 1.0};
    return c;
}
LinkConditions withCap(LinkConditions c, double mbit, double queueMs) {
    c.rateBps = mbit * 1e6 * gCapScale;
    c.queueUs = msUs(queueMs);
    return c;
}

std::vector<Profile> profiles() {
    const auto F = ScheduleStep::Direction::Forward;
    const auto B = ScheduleStep::Direction::Both;
    return {
        {"LAN clean", {}, {}, {}, 30},
        {"50 ms RTT + 1 % loss", withLoss(rtt(50), 0.01), withLoss(rtt(50), 0.01), {}, 40},
        {"80 ms RTT + 3 % bursty loss", withBurstLoss(rtt(80), 0.03, 3), withBurstLoss(rtt(80), 0.03, 3), {}, 40},
        {"5 Mbit/s cap, 200 ms queue", withCap(rtt(20), 5, 200), rtt(20), {}, 40},
        {"RTT step 20 -> 200 ms", rtt(20), rtt(20), {{20, StepKind::Rtt, B, rtt(200), "RTT 200 ms"}}, 60},
        {"cap step 20 -> 4 -> 20 Mbit/s",
         withCap(rtt(20), 20, 200),
         rtt(20),
         {{20, StepKind::CapDown, F, withCap(rtt(20), 4, 200), "cap 4 Mbit/s"},
          {60, StepKind::CapUp, F, withCap(rtt(20), 20, 200), "cap 20 Mbit/s"}},
         110},
        {"2 % loss on the way back only", rtt(20), withLoss(rtt(20), 0.02), {}, 40},
    };
}

// Frame stamps of one session: the host's sent notes by wire sequence, the viewer's
// presentations, and the glass-to-glass spans they pair into.
struct Stamps {
    std::mutex mutex;
    struct Sent {
        bool used = false;
        int64_t captureNs = 0, sentNs = 0;
    };
    std::vector<Sent> sent = std::vector<Sent>(65536);
    std::vector<int64_t> presentedNs;
    std::vector<int64_t> sentAtNs;  // every frame the host sent, in order
    std::vector<double> g2gMs;
    std::atomic<uint64_t> framesSent{0};
    std::atomic<bool> collecting{false};
};

struct Sample {
    double t;
    SessionReading reading;
    int64_t queueUs;
    uint64_t bytesDelivered;  // through the forward direction so far
};

// A bandwidth probe as the samples saw it, in seconds of the span.
struct ProbeWindow {
    double startS = 0;
    double heldMs = 0;  // 0: still holding the sender at the last sample
};

std::vector<ProbeWindow> probeWindows(const std::vector<Sample>& samples, int64_t t0Ns) {
    std::vector<ProbeWindow> out;
    int64_t last = -1;
    for (const Sample& s : samples) {
        const int64_t start = s.reading.lastProbeStartMs;
        if (start < 0) continue;
        if (start != last) out.push_back({static_cast<double>(start * 1'000'000 - t0Ns) / 1e9, 0});
        out.back().heldMs = static_cast<double>(s.reading.lastProbeDurationMs);
        last = start;
    }
    return out;
}

std::string describeProbes(const std::vector<ProbeWindow>& windows) {
    if (windows.empty()) return " none";
    std::string out;
    for (const ProbeWindow& w : windows) {
        char cell[64];
        std::snprintf(cell, sizeof(cell), " %.2fs (%.0f ms)", w.startS, w.heldMs);
        out += cell;
    }
    return out;
}

// The longest freeze, from the picture before it to the one after it: when it began, how many
// frames the host sent meanwhile and its longest gap between two sent frames that overlaps it,
// and the probes whose hold of the sender overlaps it.
std::string describeFreeze(int64_t fromNs, int64_t toNs, const std::vector<int64_t>& sentAtNs,
                           const std::vector<ProbeWindow>& windows, int64_t t0Ns) {
    int sentInside = 0;
    int64_t sendGapNs = 0;
    for (size_t i = 0; i < sentAtNs.size(); ++i) {
        if (sentAtNs[i] > fromNs && sentAtNs[i] < toNs) ++sentInside;
        if (i > 0 && sentAtNs[i] > fromNs && sentAtNs[i - 1] < toNs)
            sendGapNs = std::max(sendGapNs, sentAtNs[i] - sentAtNs[i - 1]);
    }
    const double fromS = static_cast<double>(fromNs - t0Ns) / 1e9, toS = static_cast<double>(toNs - t0Ns) / 1e9;
    char line[160];
    std::snprintf(line, sizeof(line), "%.2fs-%.2fs; the host sent %d frames in it, longest send gap %.0f ms", fromS,
                  toS, sentInside, static_cast<double>(sendGapNs) / 1e6);
    std::string out = line;
    for (const ProbeWindow& w : windows) {
        const double endS = w.startS + (w.heldMs > 0 ? w.heldMs / 1000 : 1e9);
        if (w.startS > toS || endS < fromS) continue;
        std::snprintf(line, sizeof(line), "; probe at %.2fs held the sender %.0f ms", w.startS, w.heldMs);
        out += line;
    }
    return out;
}

struct StepResult {
    const Step* step;
    bool settled = false;
    double seconds = 0;
    std::string how;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// How long after `step` the session adapted, from the samples:
//   cap down  the queue stays under 100 ms from then on: what the host sends fits the cap (the
//             grant may stay above it while the content needs less)
//   cap up    the tier is back at the one held just before the preceding cap-down step
//   RTT       the controller's RTT estimate reached 80 % of the new RTT, then its tier settled
//             (the last tier change before the next step or the end)
StepResult stepResult(const Step& step, const std::vector<Sample>& samples, double endS, int tierBeforeDown) {
    StepResult r{&step, false, 0, {}};
    if (step.kind == StepKind::CapDown) {
        double since = -1;
        for (const Sample& s : samples) {
            if (s.t < step.atS || s.t > endS) continue;
            const bool ok = s.queueUs < msUs(100);
            if (!ok) since = -1;
            else if (since < 0) since = s.t;
        }
        r.settled = since >= 0;
        r.seconds = since - step.atS;
        r.how = "queue under 100 ms from then on";
    } else if (step.kind == StepKind::CapUp) {
        for (const Sample& s : samples) {
            if (s.t < step.atS || s.t > endS) continue;
            if (s.reading.tierNumber >= tierBeforeDown) {
                r.settled = true;
                r.seconds = s.t - step.atS;
                break;
            }
        }
        r.how = "tier back at WAN-" + std::to_string(tierBeforeDown);
    } else {
        const double target = 0.8 * static_cast<double>(2 * step.conditions.delayUs) / 1000.0;
        double seen = -1, lastChange = -1;
        int tier = -1;
        for (const Sample& s : samples) {
            if (s.t < step.atS || s.t > endS) continue;
            if (tier >= 0 && s.reading.tierNumber != tier) lastChange = s.t;
            tier = s.reading.tierNumber;
            if (seen < 0 && s.reading.rttMs >= target) seen = s.t;
        }
        r.settled = seen >= 0;
        r.seconds = std::max(seen, lastChange) - step.atS;
        char seenText[32] = "never", changeText[32] = "none";
        if (seen >= 0) std::snprintf(seenText, sizeof(seenText), "after %.1f s", seen - step.atS);
        if (lastChange >= 0) std::snprintf(changeText, sizeof(changeText), "after %.1f s", lastChange - step.atS);
        r.how = "RTT estimate >= " + std::to_string(static_cast<int>(target)) + " ms " + seenText +
                ", last tier change " + changeText;
    }
    return r;
}

struct Outcome {
    bool ran = false;
    double fps = 0, deliveredShare = 0, completedShare = 0, p50 = NAN, p95 = NAN, kfPerMin = 0, meanQueueMs = 0, meanMbps = 0;
    int freezes = 0, keyframeRequests = 0;
    std::string requests;  // every keyframe request of the session by reason
    double longestFreezeMs = 0;
    std::string longestFreeze;  // when it was and what the host did meanwhile
    std::string probes;         // every probe of the span: when, and how long it held the sender
    bool stuck = false;
    std::vector<StepResult> steps;
    std::vector<Sample> samples;
};

Outcome runProfile(const Profile& p, const std::string& serverUrl, uint32_t seed) {
    Outcome o;
    LinkEmulator link(seed);
    if (!link.ok()) fail("the link emulator has no socket");
    link.setForward(p.forward);
    link.setBack(p.back);
    auto stamps = std::make_shared<Stamps>();
    StreamLog log;
    HostSide host(serverUrl, "link-bench-host");
    ViewerHarness v;
    int surface = 0, device = 0;
    const std::string sid = quorvin::test::connectThroughShim(serverUrl, host, v, log, &link, &surface, &device);
    if (sid.empty()) {
        std::printf("  %s: no session route was announced\n", p.name);
        return o;
    }
    v.viewer->updateStageHooks([stamps](ViewerController::StageHooks& hooks) {
        hooks.framePresented = [stamps](uint16_t seq, int64_t presentedNs) {
            if (!stamps->collecting.load()) return;
            std::lock_guard<std::mutex> lock(stamps->mutex);
            stamps->presentedNs.push_back(presentedNs);
            const Stamps::Sent s = stamps->sent[seq];
            // The slot must hold this frame, not one 65536 frames older.
            if (s.used && s.captureNs > 0 && presentedNs >= s.captureNs && presentedNs - s.sentNs < 10'000'000'000LL)
                stamps->g2gMs.push_back(static_cast<double>(presentedNs - s.captureNs) / 1e6);
        };
    });
    // The host's sender notes every frame it sends, once the session's capture runs.
    quorvin::CaptureTargetHandle sender;
    const bool pictured = quorvin::test::pumpUntil(
        [&] {
            if (!sender) {
                const auto session = host.host->getSession(sid);
                if (session && session->streaming && session->captureId >= 0) {
                    sender = CaptureGetUdpTarget(session->captureId, sid);
                    if (sender) {
                        sender->sender.setSentFrameObserver([stamps](const quorvin::SentFrameNote& note) {
                            ++stamps->framesSent;
                            std::lock_guard<std::mutex> lock(stamps->mutex);
                            const int64_t now = quorvin::platform::clock().steadyNs();
                            stamps->sent[note.frameSeq] = {true, note.captureNs, now};
                            if (stamps->collecting.load()) stamps->sentAtNs.push_back(now);
                        });
                    }
                }
            }
            return sender && log.frames.load() >= 1;
        },
        std::chrono::seconds(90));
    if (!pictured) {
        std::printf("  %s: no picture within 90 s\n", p.name);
        v.viewer->disconnect();
        return o;
    }
    std::vector<ScheduleStep> schedule;
    for (const Step& s : p.steps) schedule.push_back({msUs(s.atS * 1000), s.direction, s.conditions, s.label});
    const uint64_t sentBefore = stamps->framesSent.load();
    const uint64_t completedBefore = log.frames.load();
    const int requestsBefore = log.repairRequests();
    stamps->collecting = true;
    link.startSchedule(LinkSchedule(schedule));
    const auto t0 = Clock::now();
    const int64_t t0Ns = quorvin::platform::clock().steadyNs();
    double queueSum = 0;
    size_t queueN = 0;
    while (secondsSince(t0) < p.seconds) {
        quorvin::platform::pumpMainQueue();
        const Sample s{secondsSince(t0), quorvin::test::readSession(*host.host, sid), link.forwardQueueDelayUs(),
                       link.forward().bytesDelivered};
        queueSum += static_cast<double>(s.queueUs);
        ++queueN;
        o.samples.push_back(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stamps->collecting = false;
    const double span = secondsSince(t0);
    const auto back = link.backMessages();
    const auto fwd = link.forward();
    {
        std::lock_guard<std::mutex> lock(stamps->mutex);
        const auto& shown = stamps->presentedNs;
        o.fps = static_cast<double>(shown.size()) / span;
        const uint64_t sent = stamps->framesSent.load() - sentBefore;
        o.deliveredShare = sent ? static_cast<double>(shown.size()) / static_cast<double>(sent) : 0;
        o.completedShare = sent ? static_cast<double>(log.frames.load() - completedBefore) / static_cast<double>(sent) : 0;
        o.p50 = percentile(stamps->g2gMs, 0.50);
        o.p95 = percentile(stamps->g2gMs, 0.95);
        size_t longest = 0;
        for (size_t i = 1; i < shown.size(); ++i) {
            const double gap = static_cast<double>(shown[i] - shown[i - 1]) / 1e6;
            if (gap > 200) ++o.freezes;
            if (gap > o.longestFreezeMs) longest = i;
            o.longestFreezeMs = std::max(o.longestFreezeMs, gap);
        }
        const std::vector<ProbeWindow> windows = probeWindows(o.samples, t0Ns);
        o.probes = describeProbes(windows);
        if (longest > 0)
            o.longestFreeze = describeFreeze(shown[longest - 1], shown[longest], stamps->sentAtNs, windows, t0Ns);
        // Stuck: nothing presented in the last 5 s of the span.
        const int64_t endNs = quorvin::platform::clock().steadyNs();
        o.stuck = shown.empty() || endNs - shown.back() > 5'000'000'000LL;
    }
    o.keyframeRequests = log.repairRequests() - requestsBefore;
    o.requests = log.requestsText();
    o.kfPerMin = o.keyframeRequests * 60.0 / span;
    o.meanQueueMs = queueN ? queueSum / static_cast<double>(queueN) / 1000.0 : 0;
    double grantSum = 0;
    for (const Sample& s : o.samples) grantSum += s.reading.grantBps;
    o.meanMbps = o.samples.empty() ? 0 : grantSum / static_cast<double>(o.samples.size()) / 1e6;
    int tierBeforeDown = 0;
    for (size_t i = 0; i < p.steps.size(); ++i) {
        const Step& step = p.steps[i];
        const double endS = i + 1 < p.steps.size() ? p.steps[i + 1].atS : span;
        if (step.kind == StepKind::CapDown) {
            for (const Sample& s : o.samples)
                if (s.t < step.atS) tierBeforeDown = s.reading.tierNumber;
        }
        o.steps.push_back(stepResult(step, o.samples, endS, tierBeforeDown));
    }
    std::printf("  link: forward %llu offered, %llu delivered, dropped %llu random %llu burst %llu queue, "
                "%llu queued (worst %.0f ms); back messages %llu offered, %llu lost\n",
                static_cast<unsigned long long>(fwd.offered), static_cast<unsigned long long>(fwd.delivered),
                static_cast<unsigned long long>(fwd.droppedRandom), static_cast<unsigned long long>(fwd.droppedBurst),
                static_cast<unsigned long long>(fwd.droppedQueue), static_cast<unsigned long long>(fwd.queued),
                static_cast<double>(fwd.maxQueueDelayUs) / 1000.0, static_cast<unsigned long long>(back.offered),
                static_cast<unsigned long long>(back.dropped()));
    if (sender) sender->sender.setSentFrameObserver(nullptr);
    v.viewer->disconnect();
    o.ran = true;
    return o;
}

void printTimeline(const Outcome& o) {
    // Per 5 s: tier, granted Mbit/s / Mbit/s that crossed the link, queueing delay.
    std::string line = "  every 5 s (tier grant/wire Mbit/s queue):";
    double next = 5;
    const Sample* last = o.samples.empty() ? nullptr : &o.samples.front();
    for (const Sample& s : o.samples) {
        if (s.t < next) continue;
        const double wire = static_cast<double>(s.bytesDelivered - last->bytesDelivered) * 8 / (s.t - last->t) / 1e6;
        char cell[96];
        std::snprintf(cell, sizeof(cell), " | %.0fs %s %.1f/%.2f %lldms", s.t,
                      s.reading.tierName.empty() ? "-" : s.reading.tierName.c_str(), s.reading.grantBps / 1e6, wire,
                      static_cast<long long>(s.queueUs / 1000));
        line += cell;
        last = &s;
        next += 5;
    }
    std::printf("%s\n", line.c_str());
    std::string changes = "  tier changes:";
    std::string lastName;
    for (const Sample& s : o.samples) {
        if (s.reading.tierName == lastName) continue;
        char cell[64];
        std::snprintf(cell, sizeof(cell), " %.1fs %s", s.t, s.reading.tierName.empty() ? "none" : s.reading.tierName.c_str());
        changes += cell;
        lastName = s.reading.tierName;
    }
    std::printf("%s\n", changes.c_str());
}

void goal(bool met, const std::string& what) { std::printf("  goal %s: %s\n", met ? "PASS" : "MISS", what.c_str()); }

void printGoals(const Profile& p, const Outcome& o) {
    const std::string name = p.name;
    goal(!o.stuck, "the stream is not stuck at the end");
    if (name.rfind("5 Mbit/s cap", 0) == 0) {
        // Settled: from 5 s on, the grant under the cap and the queue under 100 ms.
        bool settled = true;
        for (const Sample& s : o.samples)
            if (s.t >= 5 && s.queueUs >= msUs(100)) settled = false;
        goal(settled, "under the cap within 5 s: queueing delay under 100 ms from then on");
        goal(o.longestFreezeMs <= 1000, "no freeze longer than 1 s");
    } else if (name.rfind("cap step", 0) == 0 && o.steps.size() == 2) {
        goal(o.steps[1].settled && o.steps[1].seconds <= 30, "after the cap returns the tier climbs back within 30 s");
    } else if (name.rfind("50 ms RTT", 0) == 0) {
        goal(o.completedShare >= 0.99 && o.keyframeRequests == 0,
             ">= 99 % of frames delivered (reassembled) without a keyframe request");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cap-scale" && i + 1 < argc)
            gCapScale = std::atof(argv[++i]);
        else
            only = a;
    }
    if (!(gCapScale > 0)) fail("--cap-scale needs a number above 0");
    quorvin::test::ScopedEnv direct{"QUORVIN_UDP_RELAY_MODE", nullptr};
    quorvin::test::ViewerFolders folders;
    DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
    auto displays = std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    displays->set({quorvin::platform::headless::makeDisplay(101, 640, 360, true)});
    quorvin::platform::installDisplayInventory(displays);
    auto synthetic = std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    synthetic->setScript({});
    quorvin::platform::installScreenSource(synthetic);
    quorvin::platform::installVideoDecoder(quorvin::platform::linux_backend::makeAvcodecVideoDecoder(1));
    quorvin::test::ServerProcess server;
    quorvin::test::ServerProcess::Options options;
    options.relay = true;
    if (!server.start(options)) fail("quorvin-server did not start");

    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cores = sched_getaffinity(0, sizeof(usable), &usable) == 0 ? CPU_COUNT(&usable) : 0;
    std::printf("link conditions on loopback, %d cores usable (quorvin-server, HostController, ViewerController, "
                "libavcodec)\n",
                cores);
    std::printf("  stand-ins: synthetic 640x360 screen, headless presenter, user-space link emulator on 127.0.0.1; "
                "the host's pings travel outside the link (their answers carry the forward delay and queue)\n");
    if (gCapScale != 1.0) std::printf("  caps scaled by %.3g (--cap-scale)\n", gCapScale);
    // Host and viewer write one log for the run; the controller's decisions behind a figure are there.
    std::printf("  program log: %s\n", quorvin::test::ProcessLog::get().path().c_str());
    uint32_t seed = 20240617u;
    for (const Profile& p : profiles()) {
        if (!only.empty() && std::string(p.name).find(only) == std::string::npos) continue;
        std::printf("%s (%.0f s)\n", p.name, p.seconds);
        std::fflush(stdout);
        const Outcome o = runProfile(p, server.url(), seed++);
        if (!o.ran) continue;
        std::printf("  presented %.1f frames/s (%.1f %% of sent; %.1f %% reassembled) | g2g p50 %.0f ms p95 %.0f ms | freezes>200ms %d "
                    "(longest %.0f ms) | kf/min %.1f (%d) | grant mean %.2f Mbit/s | queue mean %.0f ms\n",
                    o.fps, o.deliveredShare * 100, o.completedShare * 100, o.p50, o.p95, o.freezes, o.longestFreezeMs, o.kfPerMin,
                    o.keyframeRequests, o.meanMbps, o.meanQueueMs);
        std::printf("  keyframe requests by reason (whole session):%s\n", o.requests.c_str());
        if (!o.longestFreeze.empty()) std::printf("  longest freeze: %s\n", o.longestFreeze.c_str());
        std::printf("  probes (start, sender held):%s\n", o.probes.c_str());
        printTimeline(o);
        for (const StepResult& r : o.steps) {
            if (r.settled)
                std::printf("  adapt after %s at %.0f s: %.1f s (%s)\n", r.step->label, r.step->atS, r.seconds,
                            r.how.c_str());
            else
                std::printf("  adapt after %s at %.0f s: not settled (%s)\n", r.step->label, r.step->atS, r.how.c_str());
        }
        printGoals(p, o);
        std::fflush(stdout);
    }
    quorvin::platform::installVideoDecoder(nullptr);
    quorvin::platform::installScreenSource(nullptr);
    quorvin::platform::installDisplayInventory(nullptr);
    DataChannelManager::overrideIceConfiguration(std::nullopt);
    return 0;
}
