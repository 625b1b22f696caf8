// The X screen's displays; see x11_displays.h.
#include "platform/linux/x11_displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "platform/display_events.h"

namespace quorvin::platform::linux_backend {

// Reads the X server's monitors into display records and works out what changed between two such
// reads. readX11Displays lets hasMonitors decide whether the monitor calls may be made, builds one
// state per usable monitor or a single one for the root window, then settles the primary, the
// order and the indexes. displayChanges compares two of these lists without talking to the server,
// so the caller has to keep the earlier list. No state is kept between calls.
bool serverHasRandr(Display* display) {
    int opcode = 0, eventBase = 0, errorBase = 0;
    return XQueryExtension(display, "RANDR", &opcode, &eventBase, &errorBase) != 0;
}

namespace {

bool hasMonitors(Display* display) {
    if (!serverHasRandr(display)) return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase)) return false;
    if (!XRRQueryVersion(display, &major, &minor)) return false;
    return major > 1 || (major == 1 && minor >= 5);
}

// One entry per output that has a CRTC, in the monitor's output order, so two outputs cloned from
// one CRTC give its mode twice. A null `res` or a monitor without outputs gives an empty list.
std::vector<uint64_t> crtcModes(Display* display, XRRScreenResources* res, const XRRMonitorInfo& monitor) {
    std::vector<uint64_t> modes;
    if (!res) return modes;
    for (int i = 0; i < monitor.noutput; ++i) {
        XRROutputInfo* output = XRRGetOutputInfo(display, res, monitor.outputs[i]);
        if (!output) continue;
        if (output->crtc) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, res, output->crtc)) {
                modes.push_back(crtc->mode);
                XRRFreeCrtcInfo(crtc);
            }
        }
        XRRFreeOutputInfo(output);
    }
    return modes;
}

}  // namespace

std::vector<X11DisplayState> readX11Displays(Display* display, bool withModes) {
    std::vector<X11DisplayState> out;
    if (!display) return out;
    const Window root = DefaultRootWindow(display);
    Window rootReturn = 0;
    int rx = 0, ry = 0;
    unsigned rootWidth = 0, rootHeight = 0, border = 0, depth = 0;
    // Asks the server for the root's size now; the DisplayWidth and DisplayHeight macros would
    // return what Xlib stored earlier. Failure here is what makes the result empty.
    if (!XGetGeometry(display, root, &rootReturn, &rx, &ry, &rootWidth, &rootHeight, &border, &depth)) return out;

    if (hasMonitors(display)) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
        // The "Current" call returns what the server already knows, without the slow probing of
        // outputs that XRRGetScreenResources may cause.
        XRRScreenResources* res = withModes && monitors ? XRRGetScreenResourcesCurrent(display, root) : nullptr;
        for (int i = 0; monitors && i < count; ++i) {
            const XRRMonitorInfo& m = monitors[i];
            if (m.width <= 0 || m.height <= 0) continue;
            X11DisplayState s;
            s.identity.displayId = static_cast<uint32_t>(m.name);
            s.identity.boundsX = m.x;
            s.identity.boundsY = m.y;
            s.identity.boundsWidth = m.width;
            s.identity.boundsHeight = m.height;
            // Clearing the lowest bit rounds down: 1367 becomes 1366, while boundsWidth stays
            // 1367.
            s.identity.width = m.width & ~1;
            s.identity.height = m.height & ~1;
            s.identity.primary = m.primary != 0;
            s.identity.backingScale = 1.0;
            if (withModes) s.modes = crtcModes(display, res, m);
            out.push_back(std::move(s));
        }
        if (res) XRRFreeScreenResources(res);
        if (monitors) XRRFreeMonitors(monitors);
    }
    // Also reached when the monitor list is null or each entry was skipped for its size. `modes`
    // stays empty here, even with `withModes`.
    if (out.empty()) {
        X11DisplayState s;
        s.identity.displayId = static_cast<uint32_t>(root);
        s.identity.boundsWidth = rootWidth;
        s.identity.boundsHeight = rootHeight;
        s.identity.width = static_cast<int32_t>(rootWidth) & ~1;
        s.identity.height = static_cast<int32_t>(rootHeight) & ~1;
        s.identity.primary = true;
        out.push_back(std::move(s));
    }

    // Exactly one primary, and it comes first. Without a primary output RandR marks none; the
    // display at the root's origin is the natural main one then (user-defined monitors are
    // listed before the automatic ones, so "the first" would be arbitrary).
    auto primary = std::find_if(out.begin(), out.end(), [](const X11DisplayState& s) { return s.identity.primary; });
    if (primary == out.end())
        primary = std::find_if(out.begin(), out.end(), [](const X11DisplayState& s) {
            return s.identity.boundsX == 0 && s.identity.boundsY == 0;
        });
    // `out` holds at least one display by now, so begin() can be dereferenced.
    if (primary == out.end()) primary = out.begin();
    // Leaves one mark even if several monitors claimed it. This must run before the partition,
    // which moves elements under the iterator.
    for (auto it = out.begin(); it != out.end(); ++it) it->identity.primary = it == primary;
    // Stable, so the others keep their order: A, B (primary), C becomes B, A, C, with indexes 0,
    // 1, 2.
    std::stable_partition(out.begin(), out.end(), [](const X11DisplayState& s) { return s.identity.primary; });
    for (size_t i = 0; i < out.size(); ++i) out[i].identity.index = static_cast<int32_t>(i);
    return out;
}

std::vector<DisplayIdentity> identitiesOf(const std::vector<X11DisplayState>& states) {
    std::vector<DisplayIdentity> out;
    out.reserve(states.size());
    for (const auto& s : states) out.push_back(s.identity);
    return out;
}

// Both lists should be read with the same `withModes`; otherwise an empty mode list compared with
// a filled one counts as a mode change.
std::vector<std::pair<uint32_t, uint32_t>> displayChanges(const std::vector<X11DisplayState>& before,
                                                          const std::vector<X11DisplayState>& after) {
    auto find = [](const std::vector<X11DisplayState>& list, uint32_t id) -> const X11DisplayState* {
        for (const auto& s : list)
            if (s.identity.displayId == id) return &s;
        return nullptr;
    };
    std::vector<std::pair<uint32_t, uint32_t>> events;
    for (const auto& old : before)
        if (!find(after, old.identity.displayId))
            events.emplace_back(old.identity.displayId, kDisplayRemoved | kDisplayDesktopShapeChanged);
    for (const auto& now : after) {
        const DisplayIdentity& n = now.identity;
        const X11DisplayState* was = find(before, n.displayId);
        if (!was) {
            // A new display that is the primary is also the new main display.
            events.emplace_back(n.displayId,
                                kDisplayAdded | kDisplayDesktopShapeChanged | (n.primary ? kDisplaySetMain : 0u));
            continue;
        }
        const DisplayIdentity& o = was->identity;
        uint32_t flags = 0;
        // Compares the unrounded bounds, so 1367 to 1366 counts as a resize although the even
        // width is 1366 both times.
        const bool resized = n.boundsWidth != o.boundsWidth || n.boundsHeight != o.boundsHeight;
        if (resized || n.width != o.width || n.height != o.height || now.modes != was->modes) flags |= kDisplaySetMode;
        if (n.boundsX != o.boundsX || n.boundsY != o.boundsY) flags |= kDisplayMoved;
        // A new refresh rate alone sets only kDisplaySetMode; a move from x 0 to 1920 sets
        // kDisplayMoved and this flag.
        if (resized || (flags & kDisplayMoved)) flags |= kDisplayDesktopShapeChanged;
        // Losing the primary mark raises nothing by itself; the display that gained it carries the
        // event.
        if (n.primary && !o.primary) flags |= kDisplaySetMain;
        if (flags) events.emplace_back(n.displayId, flags);
    }
    return events;
}

}  // namespace quorvin::platform::linux_backend
