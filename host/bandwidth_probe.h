// The UDP bandwidth probe's arithmetic and datagrams: how many bytes a probe sends for a
// measured round trip, how they split into a back-to-back burst and a paced sustained phase,
// and the datagrams themselves (the probe header in bytes 0..7, filler after it).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "congestion/congestion_types.h"
#include "congestion/stream_config.h"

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

// Milliseconds between two sustained datagrams: 1 below two datagrams, else duration divided
// by their count, at least 1.
int sustainedSpacingMs(const ProbePlan& plan);

// Datagram `index` of the probe (0..packets-1): burst phase below `burst`, sustained above.
std::vector<uint8_t> probeDatagram(const ProbePlan& plan, int index, uint8_t typeByte = 0xFE);

// Sends datagrams [from, to) of the probe to `destination`, `spacingMs` apart (0: back to
// back), not after the last. Send errors are ignored. Returns how many went out.
int sendProbeDatagrams(int socket, const sockaddr_in& destination, const ProbePlan& plan, int from, int to,
                       int spacingMs, uint8_t typeByte = 0xFE);

}  // namespace quorvin::host
