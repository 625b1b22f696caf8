// The process-wide updater as the rest of the program sees it: automatic checks that can be
// stopped, and the one instance the main view creates. Checking, downloading and installing
// builds are not part of this program yet; the object only carries its check flag.
#pragma once

#include <atomic>
#include <memory>

class AutoUpdater {
public:
    AutoUpdater() = default;
    ~AutoUpdater() { autoCheck_.store(false); }
    AutoUpdater(const AutoUpdater&) = delete;
    AutoUpdater& operator=(const AutoUpdater&) = delete;

    void startAutoCheck() { autoCheck_.store(true); }
    // A pending automatic check that has not begun yet will not run.
    void stopAutoCheck() { autoCheck_.store(false); }
    bool autoCheckEnabled() const { return autoCheck_.load(); }

private:
    std::atomic<bool> autoCheck_{false};
};

// The one updater, created by the main view; null when none exists. Main thread only.
extern std::unique_ptr<AutoUpdater> g_updater;
