// The UDP bandwidth probe's arithmetic and datagrams: how many bytes a probe sends for a
// measured round trip, how they split into a back-to-back burst and a paced sustained phase,
// and the datagrams themselves (the probe header in bytes 0..7, filler after it); and the probe
// of one session (SessionBandwidthProbe): the RTT pings, the datagrams on the session's media
// path (the sustained phase as timer steps on the process clock, each sending what is due), and
// the answer or its time-out handed to the session's congestion controller.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "congestion/congestion_types.h"
#include "congestion/stream_config.h"
#include "transport/media_seal.h"

#include <nlohmann/json.hpp>

class ViewerSession;

namespace quorvin::host {

// The fixed probe size of the start-up and validation phases.
inline constexpr int kMinCapacityProbeBytes = 786432;
// The smallest burst worth measuring a burst rate from.
inline constexpr int kMinProbeBurst = 5;

// QUORVIN_STARTUP_PROBE_MIN_CAPACITY, read for each probe: on unless exactly "0".
bool startupProbeMinCapacityEnabled();

struct ProbePlan {
    int probeBytes = 0;
    const char* reason = "rtt-size-table";
    int payloadBytes = 0;     // per datagram; each datagram is 32 bytes more
    int packets = 0;          // burst + sustained
    int burst = 0;
    int sustained = 0;
    int durationMs = 0;       // of the sustained phase
    double designedTotalBps = 0.0;
    double designedSustainedBps = 0.0;
};

// The arithmetic alone: packets = ceil(bytes / payload); burst = a fifth of them, at least
// kMinProbeBurst but never more than there are packets; the rest sustained (never negative).
ProbePlan planProbeBytes(int probeBytes, int payloadBytes, int durationMs);
// The probe for a measured median RTT and phase: the fixed start-up size while `minCapacity`
// holds for the start-up and validation phases, else the first size row whose RTT bound is
// above the median (the last row's bytes when none is).
ProbePlan planProbe(double rttMs, ProbePhase phase, bool minCapacity, const AdaptiveStreamingConfig& config);

// When sustained datagram `k` (0 for the first) is due, in microseconds from the start of the
// sustained phase: evenly spread over the designed duration, so the phase lasts that duration
// and sends at the designed rate whatever the count (one a millisecond without a duration).
// Rounding to whole milliseconds between datagrams would stretch a phase of more datagrams than
// milliseconds to one a millisecond: 525 ms instead of 200 for the start-up probe, all of it
// with the video held, and a measured rate of a third of the designed one.
int64_t sustainedDueUs(const ProbePlan& plan, int k);
// How many sustained datagrams are due `elapsedUs` after the start of the sustained phase.
int sustainedDueBy(const ProbePlan& plan, int64_t elapsedUs);

// Datagram `index` of the probe (0..packets-1): burst phase below `burst`, sustained above.
std::vector<uint8_t> probeDatagram(const ProbePlan& plan, int index, uint8_t typeByte = 0xFE);

// Sends datagrams [from, to) of the probe to `destination`, `spacingMs` apart (0: back to
// back), not after the last, each sealed by `sealer` (under the route's key). Send errors are
// ignored. Returns how many went out.
int sendProbeDatagrams(MediaSealer& sealer, int socket, const sockaddr_in& destination, const ProbePlan& plan,
                       int from, int to, int spacingMs, uint8_t typeByte = 0xFE);

class SessionDirectory;

// The probe of each session. Every step finds the session again by id under the table lock
// (through the directory) and never holds it while it sends a datagram; the waits between the
// steps (the pings, the quiet time, burst to sustained, the sustained datagrams' spacing, the
// answer wait) are timers of the owner, on the process clock. No lock of its own.
class SessionBandwidthProbe {
public:
    struct Hooks {
        // Runs `work` on the global queue after `delayMs`, while the owner is still running then.
        std::function<void(int64_t delayMs, std::function<void()> work)> after;
        // Whether media may go to ip:port for the session. Table lock held.
        std::function<bool(const ViewerSession& session, const std::string& ip, int port)> destinationAllowed;
        // The IPv4 address of host:port (a name is looked up); false when there is none.
        std::function<bool(const std::string& host, uint16_t port, sockaddr_in& out)> resolve;
    };

    SessionBandwidthProbe(SessionDirectory& sessions, Hooks hooks) : sessions_(sessions), hooks_(std::move(hooks)) {}
    SessionBandwidthProbe(const SessionBandwidthProbe&) = delete;
    SessionBandwidthProbe& operator=(const SessionBandwidthProbe&) = delete;

    // Starts the RTT pings of a probe; false when the session is unknown or has no channel.
    bool start(const std::string& sessionId, ProbePhase phase);
    // A viewer's "rtt-pong".
    void onRttPong(const std::string& sessionId, const nlohmann::json& message);
    // Sends the probe for a measured round trip, or hands the controller the fallback result
    // when there is nowhere it may go.
    void fire(const std::string& sessionId, double rttMs, ProbePhase phase);
    // A viewer's "probe-response".
    void onResponse(const std::string& sessionId, const nlohmann::json& message);

private:
    void rttPing(const std::string& sessionId, int seq, ProbePhase phase);
    void rttSettled(const std::string& sessionId, ProbePhase phase);
    void fallback(const std::string& sessionId);
    struct SustainedPhase;
    void sustainedStep(const std::shared_ptr<const SustainedPhase>& phase, int sent);
    void end(const std::string& sessionId, uint32_t generation);
    // Whether the route is still keyed as it was when the probe began; when not, the probe
    // stops (its datagrams would go out under a key the viewer has let go, and read as loss).
    bool stillKeyed(const std::string& sessionId, uint32_t generation, const MediaSealer& sealer);
    void answerTimeout(const std::string& sessionId, uint32_t generation);

    SessionDirectory& sessions_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
