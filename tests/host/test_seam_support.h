// Small helpers of the host concerns' seam tests: a log of what the hooks did, a check of who
// holds the table lock, and private folders for what a concern reads from the user's files.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/pipeline_probe.h"
#include "host/session_table.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "signaling/datachannel_manager.h"
#include "support/temp_dir.h"

namespace quorvin::test {

// One 320x240 primary display on the synthetic screen, which delivers a frame only when a test
// asks, installed as the platform's for as long as this lives.
struct ManualSyntheticScreen {
    ManualSyntheticScreen() {
        displays->set({quorvin::platform::headless::makeDisplay(101, 320, 240, true)});
        quorvin::platform::installDisplayInventory(displays);
        quorvin::platform::headless::SyntheticScreen::Script script;
        script.manual = true;
        screen->setScript(script);
        quorvin::platform::installScreenSource(screen);
    }
    ~ManualSyntheticScreen() {
        quorvin::platform::installScreenSource(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
    }
    ManualSyntheticScreen(const ManualSyntheticScreen&) = delete;
    ManualSyntheticScreen& operator=(const ManualSyntheticScreen&) = delete;

    const std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    const std::shared_ptr<quorvin::platform::headless::SyntheticScreen> screen =
        std::make_shared<quorvin::platform::headless::SyntheticScreen>();
};

// What a seam's hooks did, in order, from whichever thread called them.
class HookEvents {
public:
    void note(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    // Everything noted so far; the log starts empty again.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// For as long as this lives, every message the host sends a viewer is noted in `events` as
// "viewer:<session id>:<type>".
class ViewerMessagesNoted {
public:
    explicit ViewerMessagesNoted(HookEvents& events) {
        quorvin::host::PipelineProbe tap;
        tap.onViewerMessage = [&events](const std::string& sid, const nlohmann::json& m) {
            events.note("viewer:" + sid + ":" + m.value("type", ""));
        };
        quorvin::host::setPipelineProbe(std::move(tap));
    }
    ~ViewerMessagesNoted() { quorvin::host::setPipelineProbe({}); }
    ViewerMessagesNoted(const ViewerMessagesNoted&) = delete;
    ViewerMessagesNoted& operator=(const ViewerMessagesNoted&) = delete;
};

// Puts a session streaming (or not) from `captureId` on `display` into `table`, with a
// connection that is never started; the returned record stays in the table.
inline ViewerSession& addStreamingSession(quorvin::host::SessionTable& table, const std::string& id, int display,
                                          int captureId, bool streaming) {
    auto session = std::make_unique<ViewerSession>();
    session->sessionId = id;
    session->channels = std::make_unique<DataChannelManager>(true);
    session->displayIndex = display;
    session->captureId = captureId;
    session->udpTargetName = id;
    session->streaming = streaming;
    ViewerSession& s = *session;
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    table.byId[id] = std::move(session);
    return s;
}

// The record of `id` in `table`, or null.
inline ViewerSession* findSession(quorvin::host::SessionTable& table, const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    auto it = table.byId.find(id);
    return it == table.byId.end() ? nullptr : it->second.get();
}

// True when the calling thread holds `mutex` (it is recursive: another thread's try_lock fails
// while it is held).
inline bool heldByThisThread(std::recursive_mutex& mutex) {
    bool freeElsewhere = false;
    std::thread probe([&] {
        if (mutex.try_lock()) {
            freeElsewhere = true;
            mutex.unlock();
        }
    });
    probe.join();
    return !freeElsewhere;
}

// The user's data, state and settings folders point into a folder of the test's own for as long
// as this lives (the teardown reads the automatic screen lock from the settings, say).
class PrivateFolders {
public:
    PrivateFolders() = default;
    PrivateFolders(const PrivateFolders&) = delete;
    PrivateFolders& operator=(const PrivateFolders&) = delete;

private:
    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", dir_.path().c_str()};
    ScopedEnv state_{"XDG_STATE_HOME", dir_.path().c_str()};
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().c_str()};
};

}  // namespace quorvin::test
