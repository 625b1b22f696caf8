// The X11 display modes: the RandR output behind each display (x11_displays.h says what a
// display is) and the modes it offers; a mode is applied by reconfiguring the output's CRTC,
// growing the X screen first when the new mode does not fit it and shrinking it afterwards to
// the CRTCs' bounding box, all under a server grab so no client sees a half-made layout.
//
// Each call opens its own connection: mode changes are rare, and a connection kept between
// them would only have to be watched for breaking.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>

#include "base/logger.h"
#include "platform/display_modes.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_errors.h"

namespace quorvin::platform::linux_backend {

namespace {

// Interlaced and doublescan modes flicker or halve the lines: no desktop runs in them.
bool usableForDesktop(const XRRModeInfo& info) { return (info.modeFlags & (RR_Interlace | RR_DoubleScan)) == 0; }

DisplayMode modeOf(const XRRModeInfo& info) {
    DisplayMode m;
    m.id = info.id;
    m.width = static_cast<int32_t>(info.width);
    m.height = static_cast<int32_t>(info.height);
    if (info.hTotal != 0 && info.vTotal != 0) {
        m.refreshHz = static_cast<double>(info.dotClock) / (static_cast<double>(info.hTotal) * info.vTotal);
    }
    m.usableForDesktop = usableForDesktop(info);
    return m;
}

const XRRModeInfo* findMode(const XRRScreenResources* res, RRMode id) {
    for (int i = 0; i < res->nmode; ++i) {
        if (res->modes[i].id == id) return &res->modes[i];
    }
    return nullptr;
}

// One read of the X screen's RandR state, freed with it.
class RandrState {
public:
    RandrState(Display* d, uint32_t displayId) : d_(d), root_(DefaultRootWindow(d)) {
        if (!serverHasRandr(d)) return;
        int eventBase = 0, errorBase = 0;
        if (!XRRQueryExtension(d, &eventBase, &errorBase)) return;
        res_ = XRRGetScreenResourcesCurrent(d, root_);
        if (!res_) return;
        output_ = outputOf(displayId);
        if (output_ == 0) return;
        outputInfo_ = XRRGetOutputInfo(d, res_, output_);
        if (outputInfo_ && outputInfo_->crtc) crtcInfo_ = XRRGetCrtcInfo(d, res_, outputInfo_->crtc);
    }
    ~RandrState() {
        if (crtcInfo_) XRRFreeCrtcInfo(crtcInfo_);
        if (outputInfo_) XRRFreeOutputInfo(outputInfo_);
        if (res_) XRRFreeScreenResources(res_);
    }
    RandrState(const RandrState&) = delete;
    RandrState& operator=(const RandrState&) = delete;

    XRRScreenResources* res() const { return res_; }
    XRROutputInfo* output() const { return outputInfo_; }
    XRRCrtcInfo* crtc() const { return crtcInfo_; }
    RRCrtc crtcId() const { return outputInfo_ ? outputInfo_->crtc : 0; }

private:
    // The first output of the RandR monitor named by the display id; for the one display of a
    // screen without monitors (its id is the root window's), the primary output, else the first
    // one that is lit.
    RROutput outputOf(uint32_t displayId) {
        int count = 0;
        RROutput found = 0;
        if (XRRMonitorInfo* monitors = XRRGetMonitors(d_, root_, True, &count)) {
            for (int i = 0; i < count && !found; ++i) {
                if (static_cast<uint32_t>(monitors[i].name) == displayId && monitors[i].noutput > 0)
                    found = monitors[i].outputs[0];
            }
            XRRFreeMonitors(monitors);
        }
        if (found || displayId != static_cast<uint32_t>(root_)) return found;
        if (RROutput primary = XRRGetOutputPrimary(d_, root_)) return primary;
        for (int i = 0; i < res_->noutput && !found; ++i) {
            if (XRROutputInfo* info = XRRGetOutputInfo(d_, res_, res_->outputs[i])) {
                if (info->crtc) found = res_->outputs[i];
                XRRFreeOutputInfo(info);
            }
        }
        return found;
    }

    Display* d_;
    Window root_;
    XRRScreenResources* res_ = nullptr;
    RROutput output_ = 0;
    XRROutputInfo* outputInfo_ = nullptr;
    XRRCrtcInfo* crtcInfo_ = nullptr;
};

// The size a CRTC covers with `mode` in its rotation.
void rotatedSize(const XRRModeInfo& mode, Rotation rotation, unsigned& width, unsigned& height) {
    const bool sideways = (rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
    width = sideways ? mode.height : mode.width;
    height = sideways ? mode.width : mode.height;
}

class X11DisplayModes final : public DisplayModes {
public:
    explicit X11DisplayModes(std::string displayName) : displayName_(std::move(displayName)) {}

    std::optional<DisplayMode> currentMode(uint32_t displayId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto conn = open();
        if (!conn) return std::nullopt;
        RandrState s(conn->get(), displayId);
        if (!s.crtc() || s.crtc()->mode == 0) return std::nullopt;
        const XRRModeInfo* info = findMode(s.res(), s.crtc()->mode);
        if (!info) return std::nullopt;
        return modeOf(*info);
    }

    std::optional<std::vector<DisplayMode>> allModes(uint32_t displayId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto conn = open();
        if (!conn) return std::nullopt;
        RandrState s(conn->get(), displayId);
        if (!s.output()) return std::nullopt;
        std::vector<DisplayMode> modes;
        for (int i = 0; i < s.output()->nmode; ++i) {
            if (const XRRModeInfo* info = findMode(s.res(), s.output()->modes[i])) modes.push_back(modeOf(*info));
        }
        return modes;
    }

    ModeChangeResult setMode(uint32_t displayId, const DisplayMode& mode) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto conn = open();
        if (!conn) return {ModeChangeStage::Begin, -1};
        Display* d = conn->get();
        XGrabServer(d);
        const ModeChangeResult result = applyGrabbed(d, displayId, mode);
        XUngrabServer(d);
        XSync(d, False);
        if (result.ok() && conn->broken()) return {ModeChangeStage::Complete, -1};
        return result;
    }

    const char* sourceName() const override { return "X11"; }

private:
    std::unique_ptr<XlibConnection> open() {
        std::string error;
        auto conn = XlibConnection::open(displayName_, &error);
        if (!conn) Logger::log(LogLevel::Basic, "Capture", "Display modes: %s", error.c_str());
        return conn;
    }

    static ModeChangeResult applyGrabbed(Display* d, uint32_t displayId, const DisplayMode& wanted) {
        const Window root = DefaultRootWindow(d);
        RandrState s(d, displayId);
        if (!s.res() || !s.output()) return {ModeChangeStage::Begin, BadMatch};
        if (!s.crtc()) return {ModeChangeStage::Configure, BadMatch};  // the output is off
        const XRRModeInfo* mode = findMode(s.res(), static_cast<RRMode>(wanted.id));
        const bool offered = std::find(s.output()->modes, s.output()->modes + s.output()->nmode,
                                       static_cast<RRMode>(wanted.id)) != s.output()->modes + s.output()->nmode;
        if (!mode || !offered) return {ModeChangeStage::Configure, BadValue};

        // The screen the CRTCs need afterwards: their bounding box with this one's new size.
        unsigned newWidth = 0, newHeight = 0;
        rotatedSize(*mode, s.crtc()->rotation, newWidth, newHeight);
        unsigned boxWidth = s.crtc()->x + newWidth, boxHeight = s.crtc()->y + newHeight;
        for (int i = 0; i < s.res()->ncrtc; ++i) {
            if (s.res()->crtcs[i] == s.crtcId()) continue;
            if (XRRCrtcInfo* other = XRRGetCrtcInfo(d, s.res(), s.res()->crtcs[i])) {
                if (other->mode != 0) {
                    boxWidth = std::max(boxWidth, static_cast<unsigned>(other->x) + other->width);
                    boxHeight = std::max(boxHeight, static_cast<unsigned>(other->y) + other->height);
                }
                XRRFreeCrtcInfo(other);
            }
        }
        int minW = 0, minH = 0, maxW = 0, maxH = 0;
        if (XRRGetScreenSizeRange(d, root, &minW, &minH, &maxW, &maxH) &&
            (boxWidth > static_cast<unsigned>(maxW) || boxHeight > static_cast<unsigned>(maxH))) {
            return {ModeChangeStage::Configure, BadValue};
        }
        boxWidth = std::max(boxWidth, static_cast<unsigned>(minW));
        boxHeight = std::max(boxHeight, static_cast<unsigned>(minH));

        const int screen = DefaultScreen(d);
        const unsigned curWidth = static_cast<unsigned>(DisplayWidth(d, screen));
        const unsigned curHeight = static_cast<unsigned>(DisplayHeight(d, screen));
        // The physical size keeps the screen's density.
        auto mmFor = [&](unsigned w, unsigned h, int& mmW, int& mmH) {
            mmW = curWidth ? static_cast<int>(static_cast<double>(DisplayWidthMM(d, screen)) * w / curWidth) : 0;
            mmH = curHeight ? static_cast<int>(static_cast<double>(DisplayHeightMM(d, screen)) * h / curHeight) : 0;
            mmW = std::max(mmW, 1);
            mmH = std::max(mmH, 1);
        };
        const uint64_t errorsBefore = xlibErrorCount();
        // A CRTC must fit the screen at every step: grow first, shrink last.
        if (boxWidth > curWidth || boxHeight > curHeight) {
            const unsigned w = std::max(boxWidth, curWidth), h = std::max(boxHeight, curHeight);
            int mmW = 0, mmH = 0;
            mmFor(w, h, mmW, mmH);
            XRRSetScreenSize(d, root, static_cast<int>(w), static_cast<int>(h), mmW, mmH);
        }
        const Status status = XRRSetCrtcConfig(d, s.res(), s.crtcId(), CurrentTime, s.crtc()->x, s.crtc()->y,
                                               mode->id, s.crtc()->rotation, s.crtc()->outputs, s.crtc()->noutput);
        if (status != RRSetConfigSuccess) return {ModeChangeStage::Complete, static_cast<int>(status)};
        if (boxWidth != curWidth || boxHeight != curHeight) {
            int mmW = 0, mmH = 0;
            mmFor(boxWidth, boxHeight, mmW, mmH);
            XRRSetScreenSize(d, root, static_cast<int>(boxWidth), static_cast<int>(boxHeight), mmW, mmH);
        }
        XSync(d, False);
        if (xlibErrorCount() != errorsBefore) return {ModeChangeStage::Complete, BadMatch};
        return {};
    }

    const std::string displayName_;
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<DisplayModes> makeDisplayModes(const std::string& displayName) {
    return std::make_shared<X11DisplayModes>(displayName);
}

}  // namespace quorvin::platform::linux_backend
