// The counters of the viewer's media path that the congestion report reads: the primary FEC
// decoder's counter sinks, the decode stage's drops and queue depth, the NACKs sent, the arrival
// jitter and the datagrams dropped from strangers. Each stage writes its own; the report takes
// each count with an exchange against zero.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvin::viewer {

// Shared by the receive, decode and report threads; every member is atomic.
struct MediaCounters {
    std::atomic<int32_t> framesOK{0};
    std::atomic<int32_t> fecRecovers{0};
    std::atomic<int32_t> fecFails{0};
    std::atomic<int32_t> latePackets{0};
    std::atomic<int32_t> totalPackets{0};
    std::atomic<uint32_t> framesDropped{0};
    std::atomic<uint32_t> decodeQueueDepth{0};
    std::atomic<uint32_t> nackCount{0};
    // Written by the receive thread, read by the feedback thread.
    std::atomic<double> jitterMs{0.0};
    std::atomic<double> lastWallClockArrivalMs{0.0};
    std::atomic<double> lastWallClockGapMs{0.0};
    // Datagrams dropped because they came from neither the learned host source, an announced
    // host endpoint nor the armed relay.
    std::atomic<uint64_t> strangerDatagrams{0};
    // Datagrams from an accepted source that did not open under the route's key (plain, altered,
    // replayed, of another route, or any at all while the host gave no key): dropped before
    // anything reads them.
    std::atomic<uint64_t> unopenedDatagrams{0};
    // Of those: failed authentication (altered, or sealed under a key this end does not hold),
    // and of another direction or epoch.
    std::atomic<uint64_t> forgedDatagrams{0};
    std::atomic<uint64_t> foreignDatagrams{0};
    // Datagrams the route left behind sealed after the overlap of a rekey: late, not forged, and
    // not among the unopened ones.
    std::atomic<uint64_t> earlierRouteDatagrams{0};
};

}  // namespace quorvin::viewer
