// The host's cursor tracker: the tracking poll (every 16 ms while viewers stream), sampling and
// classifying the system cursor, per-display cursor state and the resynchronisation of one viewer.
//
// The poll runs on a repeating timer of the state's own serial queue, which also runs the
// samples (so a sample requested by one poll is ready for the next) and the rebuilds of the
// standard-cursor table. Each task enters its owner through the hooks, so none touches an owner
// that is stopping. Everything per display, and every send, happens under the session-table
// lock: bitmap sequences to one viewer never interleave.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/logger.h"
#include "base/switches.h"
#include "capture/capture_engine.h"
#include "host/cursor_tracker.h"
#include "host/cursor_tracking.h"
#include "host/greeting_messages.h"
#include "host/viewer_session.h"
#include "input/host_gui_guard.h"
#include "platform/cursor_source.h"
#include "signaling/datachannel_manager.h"

namespace cs = quorvin::cursor_shape;
using json = nlohmann::json;

namespace quorvin::host {

namespace {

constexpr const char* kTag = "Host";
constexpr int64_t kPollIntervalMs = 16;
// The position line is written on every 60th poll that finds the cursor on a display.
constexpr int kPositionLogEvery = 60;
// At most this many distinct cursor images are described in the log.
constexpr size_t kDiagHashes = 16;

bool gateLogOn() {
    // Read for every cursor image sampled.
    static const switches::CachedReading<bool> on(
        [] { return switches::read({}, "QUORVIN_CURSOR_GATE_LOG") != nullptr; });
    return on.get();
}

// The first sight of each distinct image (diagnostics switched on by the environment).
void gateLogSample(uint64_t hash, uint32_t width, uint32_t height, uint32_t hotspotX, uint32_t hotspotY) {
    if (!gateLogOn()) return;
    static std::mutex mutex;
    static std::unordered_set<uint64_t> seen;
    std::lock_guard<std::mutex> lock(mutex);
    if (!seen.insert(hash).second) return;
    Logger::log(LogLevel::Basic, kTag, "[cursor-gate] NEW-hash=%016llx w=%u h=%u hs=(%u,%u) total=%zu",
                static_cast<unsigned long long>(hash), width, height, hotspotX, hotspotY, seen.size());
}

// A short description of the first few distinct images, with the name the system gave them.
void describeSampleOnce(uint64_t hash, const platform::CursorImage& image, double scale) {
    static std::mutex mutex;
    static std::set<uint64_t> described;
    std::lock_guard<std::mutex> lock(mutex);
    if (described.size() >= kDiagHashes || !described.insert(hash).second) return;
    Logger::log(LogLevel::Basic, kTag, "[cursor-diag] hash=%016llx name=%s size=%ux%u scale=%.3f hotPx=(%u,%u)",
                static_cast<unsigned long long>(hash), image.name.empty() ? "-" : image.name.c_str(), image.width,
                image.height, scale, image.hotspotX, image.hotspotY);
}

}  // namespace

// ---- lifecycle ---------------------------------------------------------------------------

void CursorTracker::rebuildLaterLocked() {
    state_.queue->async([enter = hooks_.enter, this] { enter([this] { rebuildSemanticFamilyTable(); }); });
}

void CursorTracker::start() {
    auto& st = state_;
    std::lock_guard<std::mutex> lock(st.lifecycleMutex);
    if (running_.exchange(true)) return;
    if (!st.queue) st.queue = std::make_unique<platform::SerialQueue>("cursorTracking");
    // The next poll sends whatever it finds: the last position sent is forgotten.
    st.resetPositionPending.store(true);
    rebuildLaterLocked();
    st.timer.start(kPollIntervalMs, *st.queue, [enter = hooks_.enter, this] {
        enter([this] {
            try {
                pollOnce();
            } catch (const std::exception& e) {
                Logger::log(LogLevel::Basic, "Host", "cursor poll failed: %s", e.what());
            } catch (...) {
                Logger::log(LogLevel::Basic, "Host", "cursor poll failed");
            }
        });
    });
    Logger::log(LogLevel::Basic, "Host", "Cursor tracking started");
}

void CursorTracker::stop() {
    auto& st = state_;
    platform::SerialQueue* queue = nullptr;
    {
        std::lock_guard<std::mutex> lock(st.lifecycleMutex);
        const bool was = running_.exchange(false);
        st.timer.stop();
        queue = st.queue.get();
        if (was) Logger::log(LogLevel::Basic, "Host", "Cursor tracking stopped");
    }
    // Wait for a poll or sample that is running, outside the lifecycle lock: a poll takes the
    // session-table lock, which a starter may hold. The queue lives as long as the tracker.
    if (queue && !queue->isCurrent()) queue->sync([] {});
}

// ---- per-session helpers ------------------------------------------------------------------

bool CursorTracker::sessionShowsDisplay(const ViewerSession& session, int displayIndex) {
    if (session.displayIndex == displayIndex) return true;
    return std::any_of(session.secondaryCaptures.begin(), session.secondaryCaptures.end(),
                       [displayIndex](const ViewerSession::SecondaryCapture& s) { return s.displayIndex == displayIndex; });
}

void CursorTracker::resync(const std::string& sessionId, const std::string& reason) {
    auto& st = state_;
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        if (!session.channels || !session.cursorShapeV1) return;

        std::set<int> shown;
        if (session.displayIndex >= 0) shown.insert(session.displayIndex);
        for (const auto& secondary : session.secondaryCaptures) shown.insert(secondary.displayIndex);

        json states = json::array();
        std::vector<std::pair<int, uint64_t>> listed;
        for (int d : shown) {
            auto cacheIt = st.displayCursorCache.find(d);
            auto kindIt = st.displayCursorKinds.find(d);
            const DisplayCursorCacheEntry* cache =
                cacheIt == st.displayCursorCache.end() ? nullptr : &cacheIt->second;
            const DisplayCursorKindEntry* kind = kindIt == st.displayCursorKinds.end() ? nullptr : &kindIt->second;
            states.push_back(cursorStateObject(d, cache, kind));
            listed.emplace_back(d, cache && cache->valid ? cache->revision : 0);
        }
        session.channels->sendControlMessage(json{{"type", cs::kMsgStateSync}, {"states", states}});

        ManagerShapeChannel channel(*session.channels);
        for (const auto& [d, entry] : st.displayCursorCache) {
            if (!entry.valid || !shown.count(d)) continue;
            if (deliverCursorBitmap(channel, d, entry)) session.cursorRevisionSent[d] = entry.revision;
        }
        Logger::log(LogLevel::Basic, "Host", "cursor-shape-resync session=%s reason=%s states=%zu displays=[%s]",
                    sessionId.c_str(), reason.c_str(), states.size(), resyncDisplayList(listed).c_str());
    });
}

// ---- sampling and classification -------------------------------------------------------------

void CursorTracker::requestSample(double scale) {
    auto& st = state_;
    if (st.sampleInFlight.exchange(true)) return;
    const uint64_t sequence = st.sampleRequestSeq.fetch_add(1) + 1;
    const double z = std::max(1.0, scale);
    auto work = [enter = hooks_.enter, this, sequence, z] {
        enter([this, sequence, z] {
            try {
                sampleNow(sequence, z);
            } catch (...) {
                state_.sampleInFlight.store(false);
            }
        });
    };
    bool posted = false;
    {
        std::lock_guard<std::mutex> lock(st.lifecycleMutex);
        if (st.queue) posted = st.queue->async(work);
    }
    if (!posted && !platform::globalQueue().async(std::move(work))) st.sampleInFlight.store(false);
}

void CursorTracker::sampleNow(uint64_t sequence, double scale) {
    auto& st = state_;
    struct ClearInFlight {
        std::atomic<bool>& flag;
        ~ClearInFlight() { flag.store(false); }
    } clear{st.sampleInFlight};
    if (!hooks_.alive()) return;
    auto source = platform::cursorSource();
    // The image did not change since the last read: that read answers this request too, so the
    // next poll takes it into whichever display the pointer is on by then (one it just moved
    // onto has no bitmap yet).
    const uint64_t change = source->changeCount();
    if (st.sampledOnce.load() && change == st.sampledChange.load()) {
        std::lock_guard<std::mutex> lock(st.sampleMutex);
        if (st.sample.valid) {
            st.sample.sequence = sequence;
            return;
        }
    }
    const auto image = source->currentImage();
    if (!image || image->width < 1 || image->height < 1 || image->width > cs::kMaxSide ||
        image->height > cs::kMaxSide || image->argb.size() != size_t(image->width) * image->height)
        return;
    st.sampledOnce.store(true);
    st.sampledChange.store(change);

    CursorSample sample;
    sample.width = image->width;
    sample.height = image->height;
    // The hot spot lies on the image or on its right or bottom edge.
    sample.hotspotX = std::min(image->hotspotX, image->width);
    sample.hotspotY = std::min(image->hotspotY, image->height);
    sample.bgra = cs::BgraFromPremultipliedArgb(image->argb.data(), image->argb.size());
    sample.hash = cs::Fingerprint(sample.width, sample.height, sample.hotspotX, sample.hotspotY, sample.bgra.data(),
                                  sample.bgra.size());
    sample.valid = true;
    sample.sequence = sequence;
    // X cursors are drawn at the display's own pixel size.
    sample.srcScale = 1.0f;
    sample.name = image->name;
    describeSampleOnce(sample.hash, *image, scale);
    gateLogSample(sample.hash, sample.width, sample.height, sample.hotspotX, sample.hotspotY);
    if (!hooks_.alive()) return;
    std::lock_guard<std::mutex> lock(st.sampleMutex);
    st.sample = std::move(sample);
}

cs::CursorKind CursorTracker::classifyKindFromSample(uint64_t hash, const std::string& name, const uint8_t* pixels,
                                                     uint32_t width, uint32_t height, uint32_t hotspotX,
                                                     uint32_t hotspotY, cs::ResizeDetail& detail) const {
    return classifyCursorSample(state_.family, hash, name, pixels, width, height, hotspotX, hotspotY, detail);
}

void CursorTracker::rebuildSemanticFamilyTable() {
    std::vector<double> scales;
    for (const DisplayIdentity& d : hooks_.displays()) scales.push_back(d.backingScale);
    auto source = platform::cursorSource();
    state_.family.replace(SemanticFamilyTable::build(*source, scales));
}

void CursorTracker::onAppearanceChanged() {
    auto& st = state_;
    rebuildSemanticFamilyTable();
    std::vector<std::string> ids;
    sessions_.whileLocked([&] {
        st.displayCursorKinds.clear();
        sessions_.forEachSession([&](ViewerSession& session) {
            if (session.streaming.load() && session.channels && session.cursorShapeV1) ids.push_back(session.sessionId);
        });
    });
    for (const auto& id : ids) resync(id, "accessibility-display-changed");
}

// ---- the poll ------------------------------------------------------------------------------

void CursorTracker::onDisplayListChanged() {
    auto& st = state_;
    const std::vector<DisplayIdentity> inventory = hooks_.displays();
    std::vector<std::pair<std::string, int>> listed;
    std::vector<std::string> resyncIds;
    // Every display starts again from an image read afresh, not from the one the old list saw.
    st.sampledOnce.store(false);
    sessions_.whileLocked([&] {
        st.displayCursorCache.clear();
        st.displayCursorKinds.clear();
        st.lastCursorDisplay = -1;
        st.lastCursorX = st.lastCursorY = -1;
        sessions_.forEachSession([&](ViewerSession& session) {
            session.cursorRevisionSent.clear();
            if (!session.streaming.load() || !session.channels) return;
            listed.emplace_back(session.sessionId, session.displayIndex);
            if (session.cursorShapeV1) resyncIds.push_back(session.sessionId);
        });
        Logger::log(LogLevel::Basic, "Host",
                    "[cursor-tracking] display-inventory reorder detected — bitmap+semantic caches cleared, fresh "
                    "display-list + resync queued for %zu session(s)",
                    listed.size());
    });
    sessions_.whileLocked([&] {
        for (const auto& [id, activeIndex] : listed) {
            sessions_.withSession(id, [&, activeIndex = activeIndex](ViewerSession& session) {
                if (!session.channels) return;
                session.channels->sendControlMessage(displayListMessage(inventory, activeIndex));
            });
        }
    });
    for (const auto& id : resyncIds) resync(id, "inventory-reorder");
    std::lock_guard<std::mutex> lock(st.lifecycleMutex);
    if (st.queue) rebuildLaterLocked();
}

void CursorTracker::broadcastHiddenCursorLocked(int displayIndex) {
    auto& st = state_;
    auto cacheIt = st.displayCursorCache.find(displayIndex);
    if (cacheIt == st.displayCursorCache.end() || !cacheIt->second.visible) return;
    cacheIt->second.visible = false;
    const DisplayCursorKindEntry& kind = st.displayCursorKinds[displayIndex];
    json message = cursorStateObject(displayIndex, &cacheIt->second, &kind);
    message["type"] = cs::kMsgRemoteCursor;
    sessions_.forEachSession([&](ViewerSession& session) {
        if (!session.streaming.load() || !session.channels || !sessionShowsDisplay(session, displayIndex)) return;
        session.channels->sendMessage(message);
    });
}

void CursorTracker::hideCursorOnLastDisplay() {
    auto& st = state_;
    sessions_.whileLocked([&] {
        if (st.lastCursorDisplay < 0) return;
        broadcastHiddenCursorLocked(st.lastCursorDisplay);
        st.lastCursorDisplay = -1;
    });
}

namespace {

// The first display in list order whose bounds hold the point, or -1.
int displayUnderPointer(const std::vector<DisplayIdentity>& displays, double x, double y) {
    for (size_t i = 0; i < displays.size(); ++i) {
        const auto& d = displays[i];
        if (x >= d.boundsX && x < d.boundsX + d.boundsWidth && y >= d.boundsY && y < d.boundsY + d.boundsHeight) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Where the pointer lies in a display's captured frame.
struct FramePlacement {
    double relX = 0, relY = 0;  // in the display's own coordinates
    int frameW = 0, frameH = 0;
    double scaleX = 1.0, scaleY = 1.0;
    int32_t frameX = 0, frameY = 0;
    bool visible = false;
};

int32_t truncatedToInt32(double v) {
    const double t = std::trunc(v);
    return static_cast<int32_t>(std::clamp(t, -2147483648.0, 2147483647.0));
}

// Scales the pointer's place on the display by the frame's size (1:1 without a frame).
FramePlacement placeInFrame(const DisplayIdentity& display, double x, double y, int frameW, int frameH) {
    FramePlacement p;
    p.relX = x - display.boundsX;
    p.relY = y - display.boundsY;
    p.frameW = frameW;
    p.frameH = frameH;
    if (frameW > 0 && frameH > 0 && display.boundsWidth > 0 && display.boundsHeight > 0) {
        p.scaleX = frameW / display.boundsWidth;
        p.scaleY = frameH / display.boundsHeight;
    }
    p.frameX = truncatedToInt32(p.relX * p.scaleX);
    p.frameY = truncatedToInt32(p.relY * p.scaleY);
    p.visible = p.relX >= 0 && p.relX < display.boundsWidth && p.relY >= 0 && p.relY < display.boundsHeight;
    return p;
}

// What consuming the latest sample changed on a display.
struct SampleOutcome {
    bool shapeChanged = false;
    bool kindChanged = false;
};

}  // namespace

// The steps of one tracking poll; "Locked" ones run with the session table locked.
struct CursorPollSteps {
    // The desktop's cursor theme or size changed, or the display list did, since the last poll.
    static void noteAppearanceAndDisplays(CursorTracker& host, platform::CursorSource& source,
                                          const std::vector<DisplayIdentity>& displays) {
        auto& st = host.state_;
        const uint64_t appearance = source.appearanceChangeCount();
        if (st.appearanceSeenValid && appearance != st.appearanceSeen) host.onAppearanceChanged();
        st.appearanceSeen = appearance;
        st.appearanceSeenValid = true;
        // A changed display list clears every display's state; the first one is only stored.
        std::vector<uint32_t> ids;
        for (const auto& d : displays) ids.push_back(d.displayId);
        if (ids != st.cursorDisplayIds) {
            const bool hadList = !st.cursorDisplayIds.empty();
            st.cursorDisplayIds = ids;
            if (hadList) host.onDisplayListChanged();
        }
    }

    // The display's geometry line, once per display the pointer moves onto.
    static void logDiagnosticsOnce(CursorTracker& host, int di, const DisplayIdentity& display,
                                   const FramePlacement& p) {
        auto& st = host.state_;
        if (st.diagWritten && st.diagDisplay == di) return;
        st.diagWritten = true;
        st.diagDisplay = di;
        Logger::log(LogLevel::Basic, "Host",
                    "CursorDiag[di=%d]: bounds=%.0fx%.0f@(%.0f,%.0f) backing=%.1f pixRes=%dx%d frameSize=%dx%d "
                    "scale=%.3fx%.3f",
                    di, display.boundsWidth, display.boundsHeight, display.boundsX, display.boundsY,
                    display.backingScale, display.width, display.height, p.frameW, p.frameH, p.scaleX, p.scaleY);
    }

    // Takes a sample the poll has not used yet into the display's bitmap and kind.
    static SampleOutcome consumeSampleLocked(CursorTracker& host, DisplayCursorCacheEntry& cache,
                                             DisplayCursorKindEntry& kind) {
        auto& st = host.state_;
        SampleOutcome out;
        std::lock_guard<std::mutex> sampleLock(st.sampleMutex);
        const auto& s = st.sample;
        if (!s.valid || s.sequence == st.sampleConsumedSeq.load() || s.width < 1 || s.width > cs::kMaxSide ||
            s.height < 1 || s.height > cs::kMaxSide)
            return out;
        const bool same = cache.valid && cache.hash == s.hash && cache.width == s.width && cache.height == s.height &&
                          cache.hotspotX == s.hotspotX && cache.hotspotY == s.hotspotY && cache.bgra == s.bgra;
        if (!same) {
            cache.revision = cs::NextRevision(cache.revision);
            cache.hash = s.hash;
            cache.width = s.width;
            cache.height = s.height;
            cache.hotspotX = s.hotspotX;
            cache.hotspotY = s.hotspotY;
            cache.bgra = s.bgra;
            cache.srcScale = s.srcScale;
            cache.valid = true;
            out.shapeChanged = true;
        }
        cs::ResizeDetail detail;
        const cs::CursorKind k = host.classifyKindFromSample(s.hash, s.name, s.bgra.data(), s.width, s.height,
                                                             s.hotspotX, s.hotspotY, detail);
        const bool unchanged = kind.detail == detail && kind.kind == static_cast<uint8_t>(k) && kind.kindRevision != 0;
        if (!unchanged) {
            kind.kind = static_cast<uint8_t>(k);
            kind.detail = detail;
            kind.kindRevision = cs::NextRevision(kind.kindRevision);
            out.kindChanged = true;
        }
        st.sampleConsumedSeq.store(s.sequence);
        return out;
    }

    // The state message to every streaming session showing the display (a guarded spot of the
    // host's own interface reads "not allowed" for viewers not trusted), then the bitmap to a
    // viewer that has not got this revision.
    static void sendStateLocked(CursorTracker& host, int di, const DisplayCursorCacheEntry& cache,
                                const DisplayCursorKindEntry& kind, const json& message, double x, double y) {
        const int globalX = static_cast<int>(std::clamp(std::trunc(x), -2147483648.0, 2147483647.0));
        const int globalY = static_cast<int>(std::clamp(std::trunc(y), -2147483648.0, 2147483647.0));
        host.sessions_.forEachSession([&](ViewerSession& s) {
            ViewerSession* session = &s;
            const std::string& id = session->sessionId;
            if (!session->streaming.load() || !session->channels || !CursorTracker::sessionShowsDisplay(*session, di))
                return;
            json copy = message;
            if (!session->trusted.load()) {
                const int decision = quorvin::HostGuiGuard::shared().decideMouse(globalX, globalY, false, false, 12);
                if (decision & quorvin::HostGuiGuard::kInside) {
                    copy[cs::kFieldCursorKind] = cs::CursorKindName(cs::CursorKind::NotAllowed);
                    copy[cs::kFieldCursorKindRevision] = kind.kindRevision + 1;
                    copy.erase(cs::kFieldCursorResizeRole);
                    copy.erase(cs::kFieldCursorResizePosition);
                    copy.erase(cs::kFieldCursorResizeDirections);
                }
            }
            session->channels->sendMessage(copy);
            if (!session->cursorShapeV1 || !cache.valid) return;
            auto sent = session->cursorRevisionSent.find(di);
            const uint64_t previous = sent == session->cursorRevisionSent.end() ? 0 : sent->second;
            if (previous == cache.revision) return;
            quorvin::host::ManagerShapeChannel channel(*session->channels);
            if (!quorvin::host::deliverCursorBitmap(channel, di, cache)) return;
            session->cursorRevisionSent[di] = cache.revision;
            Logger::log(LogLevel::Basic, "Host",
                        "cursor-shape-commit session=%s display=%d revision=%llu width=%u height=%u reason=%s",
                        id.c_str(), di, static_cast<unsigned long long>(cache.revision), cache.width, cache.height,
                        previous != 0 ? "shape-changed" : "first-commit");
        });
    }
};

void CursorTracker::pollOnce() {
    using Steps = CursorPollSteps;
    auto& st = state_;
    st.polls.fetch_add(1);
    auto source = platform::cursorSource();

    // 2. Where the pointer is.
    const auto location = source->pointerLocation();
    if (!location) return;

    // 3. The active displays; none: nothing to report and nothing cleared.
    const std::vector<DisplayIdentity> displays = hooks_.displays();
    if (displays.empty()) return;

    // 4. A changed cursor theme or display list.
    Steps::noteAppearanceAndDisplays(*this, *source, displays);

    // 5. The display under the pointer; none: the display it was on is told once.
    const int di = displayUnderPointer(displays, location->x, location->y);
    if (di < 0) {
        hideCursorOnLastDisplay();
        return;
    }
    const DisplayIdentity& display = displays[static_cast<size_t>(di)];

    // 6. Into the display's captured frame.
    int frameW = 0, frameH = 0;
    if (const int captureId = hooks_.captureShowing(di); captureId >= 0) {
        CaptureGetFrameSize(captureId, frameW, frameH);
    }
    FramePlacement place = placeInFrame(display, location->x, location->y, frameW, frameH);

    // 7. Diagnostics.
    Steps::logDiagnosticsOnce(*this, di, display, place);

    // 8. Ask for a fresh sample at the display's scale; the next poll takes it.
    if (quorvin::host::cursorShapeSwitchOnForProcess()) requestSample(std::max(1.0, display.backingScale));

    // 9. to 16. under the session-table lock.
    sessions_.whileLocked([&] {
        if (st.resetPositionPending.exchange(false)) st.lastCursorX = st.lastCursorY = -1;
        DisplayCursorCacheEntry& cache = st.displayCursorCache[di];
        DisplayCursorKindEntry& kind = st.displayCursorKinds[di];

        // 10. Consume the sample.
        const SampleOutcome sampled = Steps::consumeSampleLocked(*this, cache, kind);

        // 11. With a bitmap the position is its top-left corner.
        if (cache.valid) {
            place.frameX -= static_cast<int32_t>(cache.hotspotX);
            place.frameY -= static_cast<int32_t>(cache.hotspotY);
        }
        cache.lastX = place.frameX;
        cache.lastY = place.frameY;
        cache.visible = place.visible;
        cache.known = true;

        // 12. The display the cursor left is told once.
        if (st.lastCursorDisplay != -1 && st.lastCursorDisplay != di) broadcastHiddenCursorLocked(st.lastCursorDisplay);
        // 13.
        st.lastCursorDisplay = di;

        // Position line, every 60th poll that got this far.
        if (++st.positionLogCounter >= quorvin::host::kPositionLogEvery) {
            st.positionLogCounter = 0;
            Logger::log(LogLevel::Basic, "Host",
                        "CursorPos[di=%d]: quartz=(%.1f,%.1f) rel=(%.1f,%.1f) scale=(%.3f,%.3f) sent=(%d,%d) vis=%d", di,
                        location->x, location->y, place.relX, place.relY, place.scaleX, place.scaleY, place.frameX,
                        place.frameY, place.visible ? 1 : 0);
        }

        // 14. Only a change is sent.
        if (place.frameX == st.lastCursorX && place.frameY == st.lastCursorY && place.visible == st.lastCursorVisible &&
            !sampled.kindChanged && !sampled.shapeChanged)
            return;
        st.lastCursorX = place.frameX;
        st.lastCursorY = place.frameY;
        st.lastCursorVisible = place.visible;
        json message = quorvin::host::cursorStateObject(di, &cache, &kind);
        message["type"] = cs::kMsgRemoteCursor;

        // 15. Every streaming session that shows the display.
        Steps::sendStateLocked(*this, di, cache, kind, message, location->x, location->y);
    });
}

}  // namespace quorvin::host
