// The presentation path decision; see present_path.h.
#include "platform/present_path.h"

#include <algorithm>
#include <cctype>

namespace quorvin::platform {

bool softwareRenderer(const std::string& glRenderer) {
    std::string lower(glRenderer);
    // The cast target matters: std::tolower is undefined for negative values, which a plain char
    // may hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Entries must stay lower-case, since they are sought as substrings of the lowered copy.
    for (const char* name : {"llvmpipe", "softpipe", "software rasterizer", "swrast"})
        if (lower.find(name) != std::string::npos) return true;
    return false;
}

PresentPathChoice choosePresentPath(const DriverReport& report) {
    PresentPathChoice c;
    // Either sign is enough. An unknown device count leaves the renderer name to decide; only a
    // reported 0 forces software.
    c.software = softwareRenderer(report.glRenderer) ||
                 (report.hardwareEglDevices.has_value() && *report.hardwareEglDevices == 0);
    // Returns a copy of c, so the software flag set above travels with every outcome. Reasons are
    // kept as bare pointers, hence string literals.
    auto pick = [&c](PresentPath path, const char* reason) {
        c.path = path;
        c.reason = reason;
        return c;
    };
    // Order decides the result: a missing window wins over any renderer, and with both GLX and
    // MIT-SHM lacking the reason names GLX.
    if (!report.window) return pick(PresentPath::Offscreen, "no window");
    if (!c.software) return pick(PresentPath::EglWindow, "hardware renderer");
    if (!report.glxCoreProfile)
        return pick(PresentPath::EglWindow, "software renderer without GLX core contexts: swaps go through the X socket");
    if (!report.mitShm)
        return pick(PresentPath::EglWindow, "software renderer without MIT-SHM: swaps go through the X socket");
    return pick(PresentPath::GlxWindow, "software renderer: GLX swaps through MIT-SHM");
}

const char* presentPathName(PresentPath path) {
    switch (path) {
        case PresentPath::Offscreen:
            return "offscreen";
        case PresentPath::EglWindow:
            return "egl-window";
        case PresentPath::GlxWindow:
            return "glx-window";
    }
    // Reached only by a value outside the enumerators.
    return "offscreen";
}

// Without the positive checks, a 0 x 0 picture in a 0 x 0 viewport would count as a match.
bool shownOneToOne(int pictureW, int pictureH, int viewportW, int viewportH) {
    return pictureW > 0 && pictureH > 0 && pictureW == viewportW && pictureH == viewportH;
}

}  // namespace quorvin::platform
