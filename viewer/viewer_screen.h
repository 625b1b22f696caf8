// The screen the viewer shows its main view on, as the host is told it, and what the
// controller and its stages need of the main video view.
#pragma once

#include <cstdint>
#include <optional>

// The screen the main view is shown on, in the terms the host is told: its size in logical
// points and its scale factor.
struct ViewerScreenMetrics {
    int32_t width = 0;
    int32_t height = 0;
    double scale = 0.0;
};

// What the controller needs of the main video view. The window owns the view; the controller
// keeps it weakly, so a view that is gone simply counts as absent.
class ViewerAnchor {
public:
    virtual ~ViewerAnchor() = default;
    // The screen of the view's window; nullopt when the view has no window or the window no
    // screen.
    virtual std::optional<ViewerScreenMetrics> screen() const = 0;
};
