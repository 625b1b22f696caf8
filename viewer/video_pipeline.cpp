// Pure decisions of the primary video pipeline; see video_pipeline.h.
#include "viewer/video_pipeline.h"

#include "base/switches.h"
#include "congestion/presentation_pressure.h"

namespace quorvin::viewer_video {

namespace {
// The length of the start code at `i`, or 0.
size_t startCodeAt(const uint8_t* d, size_t size, size_t i) {
    // The length tests come before the reads, so a start code cut off by the end of the data is
    // not recognised and nothing past `size` is read.
    if (i + 3 <= size && d[i] == 0 && d[i + 1] == 0) {
        if (d[i + 2] == 1) return 3;
        if (i + 4 <= size && d[i + 2] == 0 && d[i + 3] == 1) return 4;
    }
    return 0;
}
}  // namespace

// Each unit runs from the end of one start code to the beginning of the next or to the end of the
// data. For 00 00 00 01 67 AA 00 00 01 68 the callback gets 67 AA, then 68. Data before the first
// start code is ignored.
void forEachNal(const uint8_t* data, size_t size, const std::function<bool(const uint8_t*, size_t)>& nal) {
    if (!data || size < 4) return;
    size_t i = 0;
    size_t sc = 0;
    while (i < size && (sc = startCodeAt(data, size, i)) == 0) ++i;
    while (i < size && sc != 0) {
        const size_t begin = i + sc;
        size_t end = begin;
        size_t next = 0;
        while (end < size && (next = startCodeAt(data, size, end)) == 0) ++end;
        // Two start codes in a row leave nothing between them, and such an empty unit is not
        // reported.
        if (end > begin && !nal(data + begin, end - begin)) return;
        i = end;
        // The search that ran to the end of the data leaves 0 here, which ends the outer loop.
        sc = next;
    }
}

bool hasNalBesidesParameterSets(const uint8_t* data, size_t size) {
    if (!data || size < 4) return false;
    size_t i = 0;
    size_t sc = 0;
    while (i < size && (sc = startCodeAt(data, size, i)) == 0) ++i;
    while (i < size && sc != 0) {
        const size_t begin = i + sc;
        // forEachNal gives a unit when at least one byte comes before the next start code.
        if (begin < size && startCodeAt(data, size, begin) == 0) {
            // The low five bits of the header byte are the unit type: 0x67 gives 7 and is passed
            // over, 0x65 gives 5 and answers true.
            const int type = data[begin] & 0x1F;
            if (type != 7 && type != 8) return true;
        }
        size_t end = begin;
        size_t next = 0;
        while (end < size && (next = startCodeAt(data, size, end)) == 0) ++end;
        i = end;
        sc = next;
    }
    return false;
}

Backlog classifyBacklog(size_t size, int64_t oldestAgeMs) {
    // Hard is tested first because whatever meets a hard limit also meets a soft one. Either limit
    // is enough: 3 frames with the front one 250 ms old are Soft, 30 frames are Hard at any age.
    if (size >= kHardBacklogFrames || oldestAgeMs >= kHardBacklogAgeMs) return Backlog::Hard;
    if (size >= kSoftBacklogFrames || oldestAgeMs >= kSoftBacklogAgeMs) return Backlog::Soft;
    return Backlog::None;
}

int waitBucket(int64_t waitNs) {
    if (waitNs < 5'000'000) return 0;
    // Division drops the fraction, so 15.9 ms counts as 15 and stays in bucket 1.
    const int64_t ms = waitNs / 1'000'000;
    if (ms < 16) return 1;
    if (ms < 50) return 2;
    if (ms < 200) return 3;
    if (ms < 1000) return 4;
    return 5;
}

int64_t p95ApproxMs(const std::array<uint32_t, 6>& buckets) {
    uint64_t n = 0;
    for (uint32_t b : buckets) n += b;
    if (n == 0) return 0;
    // The slowest 5 percent of the waits, rounded up: 40 waits give (200 + 99) / 100 = 2.
    uint64_t t = (5 * n + 99) / 100;
    if (t < 1) t = 1;
    static constexpr int64_t kValue[6] = {2, 10, 33, 125, 600, 1500};
    uint64_t cumulative = 0;
    // Counting starts at the slowest bucket and stops where the total reaches `t`. With 40 waits,
    // one of them in bucket 5 and three in bucket 3, the total goes 1, 1, 4 and the answer is 125.
    for (int i = 5; i >= 1; --i) {
        cumulative += buckets[static_cast<size_t>(i)];
        if (cumulative >= t) return kValue[i];
    }
    return kValue[0];
}

WaitClass classifyDrawableWait(int64_t waitNs) {
    WaitClass c;
    const int64_t ms = waitNs / 1'000'000;
    c.pressure = waitNs >= 32'000'000;
    c.suspend = ms >= 100;
    c.severe = ms >= 500;
    // A wait of 700 ms holds for 1500 ms, one of 3200 ms for 5000 ms; below 500 ms the hold stays
    // 0.
    if (c.severe) c.stabilityHoldMs = ms >= 3000 ? 5000 : 1500;
    return c;
}

}  // namespace quorvin::viewer_video

namespace quorvin::viewer_presentation {

namespace {
bool switchOn(const char* name) { return switches::onUnlessZero(switches::read(switches::EnvLookup{}, name)); }
}  // namespace

// Each gate is read once in the program, and again after a test changed an override.
bool presentationV2Enabled() {
    static const switches::CachedReading<bool> on([] { return presentationSwitches().presentationV2; });
    return on.get();
}
bool occlusionGateEnabled() {
    // When V2 is off the gate is off, and its own switch is not even looked up.
    static const switches::CachedReading<bool> on(
        [] { return presentationV2Enabled() && switchOn("QUORVIN_VIEWER_OCCLUSION_GATE"); });
    return on.get();
}
bool presentationStabilityGateEnabled() {
    static const switches::CachedReading<bool> on(
        [] { return presentationV2Enabled() && switchOn("QUORVIN_VIEWER_PRESENTATION_STABILITY_GATE"); });
    return on.get();
}
bool h264QueueV2Enabled() {
    static const switches::CachedReading<bool> on(
        [] { return presentationV2Enabled() && switchOn("QUORVIN_VIEWER_H264_QUEUE_V2"); });
    return on.get();
}

}  // namespace quorvin::viewer_presentation
