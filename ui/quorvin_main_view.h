// The main window's content view. It owns the one host controller and is drawn entirely by the
// program. For now it draws the window's background and title band; pages, dialogs and the host
// controller come with the main window itself.
#pragma once

#include <memory>

#include "app/frame_services.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;

namespace quorvin {

// Main thread only.
class QuorvinMainView final : public MainViewInterface {
public:
    static constexpr int kTitleBandHeight = 28;

    // initWithFrame: migrates the older data folder, creates the data folder, loads the
    // settings and the local stores.
    QuorvinMainView(int width, int height);
    ~QuorvinMainView() override;

    GtkWidget* widget() const { return widget_; }

    FrameHostController* hostController() const override { return host_.get(); }
    std::unique_ptr<FrameHostController> takeHostController() override { return std::move(host_); }
    void setHostController(std::unique_ptr<FrameHostController> host) { host_ = std::move(host); }

    // Paints the background and the title band into any Cairo context (tests use an image).
    static void paint(cairo_t* cr, int width, int height);

private:
    GtkWidget* widget_ = nullptr;  // owned by the window once packed; we hold a reference
    std::unique_ptr<FrameHostController> host_;
};

}  // namespace quorvin
