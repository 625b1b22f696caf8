/*
 * Builds the main view on demand and ends its host in two steps. The host controller moves from
 * the view into shutdownHostController_, and from there into a local that stops and destroys it.
 */
#include "app/main_window_controller.h"

namespace quorvin {

MainWindowController::MainWindowController(ViewFactory makeView, UpdaterRelease releaseUpdater)
    : makeView_(std::move(makeView)), releaseUpdater_(std::move(releaseUpdater)) {}

MainWindowController::~MainWindowController() = default;

void MainWindowController::loadView() {
    // A repeated call keeps the existing view, and an empty factory leaves view_ null.
    if (!view_ && makeView_) view_ = makeView_();
}

void MainWindowController::prepareShutdown() {
    if (!view_) return;
    std::unique_ptr<FrameHostController> host = view_->takeHostController();
    if (host) host->clearUiCallbacks();
    {
        std::lock_guard<std::mutex> lock(hostMutex_);
        shutdownHostController_ = std::move(host);
    }
    // The updater is stopped and destroyed here, on the main thread, before the host stops.
    if (releaseUpdater_) releaseUpdater_();
}

void MainWindowController::executeShutdown() {
    std::unique_ptr<FrameHostController> host;
    {
        // The lock covers only the move, so a slow stop() runs without holding hostMutex_.
        std::lock_guard<std::mutex> lock(hostMutex_);
        host = std::move(shutdownHostController_);
    }
    if (host) host->stop();
}

void MainWindowController::shutdownForTermination() {
    prepareShutdown();
    executeShutdown();
}

}  // namespace quorvin
