// The main window's view controller: creates the main view and carries out the two steps of the
// host's orderly shutdown (detach on the main thread, stop on a background queue).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/frame_services.h"

namespace quorvin {

class MainWindowController {
public:
    using ViewFactory = std::function<std::unique_ptr<MainViewInterface>()>;
    // Stops the process-wide updater's automatic checks and destroys it, when there is one.
    using UpdaterRelease = std::function<void()>;

    MainWindowController(ViewFactory makeView, UpdaterRelease releaseUpdater);
    ~MainWindowController();

    // Creates the main view (which builds the host controller and starts signaling).
    void loadView();
    MainViewInterface* view() const { return view_.get(); }

    // Main thread: takes the host controller from the view, empties its UI callbacks, stops and
    // destroys the updater.
    void prepareShutdown();
    // Any thread (the background queue at termination): stops and destroys the host controller.
    void executeShutdown();
    // Both steps in order on the calling thread.
    void shutdownForTermination();

private:
    ViewFactory makeView_;
    UpdaterRelease releaseUpdater_;
    std::unique_ptr<MainViewInterface> view_;
    std::mutex hostMutex_;  // guards shutdownHostController_ between the two steps
    std::unique_ptr<FrameHostController> shutdownHostController_;
};

}  // namespace quorvin
