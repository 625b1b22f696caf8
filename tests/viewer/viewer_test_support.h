// Helpers for the viewer controller tests: a reach into the controller's private steps, a
// harness that records every window callback, private data folders, a real host controller on
// the local signaling server, and counts of the process's threads and descriptors.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_settings.h"
#include "host/host_controller.h"
#include "platform/dispatch.h"
#include "signaling/datachannel_manager.h"
#include "signaling/signaling_client.h"
#include "signaling/test_datachannel_support.h"
#include "support/process_log.h"
#include "support/temp_dir.h"
#include "tests/host/host_controller_test_peer.h"
#include "tests/viewer/viewer_controller_test_peer.h"
#include "viewer/viewer_controller.h"

namespace quorvin::test {

using nlohmann::json;

constexpr auto kViewerWait = std::chrono::seconds(30);

// Waits for `pred` while running the main queue's tasks on this thread (onSessionEnded and the
// other main-queue work of the controller land there); false after `timeout`.
inline bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kViewerWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        quorvin::platform::pumpMainQueue();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Private data, state and config folders (settings, identity) for one test. The process log is
// started first (at level 2, in its own folder), so every test formats its log lines.
class ViewerFolders {
public:
    ViewerFolders()
        : logStarted_((ProcessLog::get(), true)),
          data_("XDG_DATA_HOME", (dir_ / "data").c_str()),
          state_("XDG_STATE_HOME", (dir_ / "state").c_str()),
          config_("XDG_CONFIG_HOME", (dir_ / "config").c_str()) {}
    const TempDir& dir() const { return dir_; }

private:
    bool logStarted_;
    TempDir dir_;
    ScopedEnv data_, state_, config_;
};

// Every window callback of a controller as "<name>:<fields joined by |>".
class ViewerHarness {
public:
    Recorder rec;
    std::unique_ptr<ViewerController> viewer = std::make_unique<ViewerController>();

    ViewerHarness() {
        viewer->setCallbacks(recordingCallbacks());
        // Tests reach no STUN server: a "udp-endpoint" from a test host must not ask one.
        ViewerControllerTestPeer::setStunHost(*viewer, "");
    }
    ~ViewerHarness() {
        if (viewer) {
            viewer->clearCallbacks();
            viewer->disconnect();
        }
    }

    ViewerController::Callbacks recordingCallbacks() {
        ViewerController::Callbacks cb;
        cb.onConnected = [this] { rec.add("connected"); };
        cb.onSessionEnded = [this](const std::string&) { rec.add("ended"); };
        cb.onError = [this](const std::string& text) { rec.add("error:" + text); };
        cb.onStatus = [this](const std::string& text) { rec.add("status:" + text); };
        cb.onHostIdentity = [this](const std::string& name, const std::string& avatar) {
            rec.add("identity:" + name + "|" + avatar);
        };
        cb.onPasswordPrompt = [this] { rec.add("prompt"); };
        cb.onPasswordFailed = [this] { rec.add("password-failed"); };
        cb.onRemoteInputUsable = [this](bool usable, const std::string&) { rec.add("input-usable:" + std::to_string(usable)); };
        cb.onFileTransferAllowed = [this](bool allowed) { rec.add("file-transfer:" + std::to_string(allowed)); };
        return cb;
    }

    // connect() with the options every test uses unless it says otherwise.
    void connect(const std::string& url, const std::string& code, const std::string& name = "Vera") {
        ViewerController::ConnectOptions options;
        options.signalingUrl = url;
        options.roomCode = code;
        options.viewerName = name;
        options.viewerAvatar = "AV";
        options.viewerCode = "111222333";
        viewer->connect(options);
    }

    // The recorded events with `prefix`, in order, without the prefix.
    std::vector<std::string> withPrefix(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : rec.events())
            if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
        return out;
    }
    bool waitEvent(const std::string& event, size_t times = 1) {
        return pumpUntil([&] { return rec.count(event) >= times; });
    }
};

// A port on 127.0.0.1 where nothing listens: the signaling client's connection is refused at
// once, which leaves every handler reachable through ViewerControllerTestPeer::receive.
inline const char* kNowhereUrl = "ws://127.0.0.1:1";

// A real host controller registered with the local server, recording its UI callbacks.
class HostSide {
public:
    Recorder ui;
    std::unique_ptr<HostController> host = std::make_unique<HostController>();

    HostSide(const std::string& url, const std::string& deviceId) {
        host->hostName = "Test Host";
        host->onRoomCreated = [this](const std::string& code) { ui.add("room:" + code); };
        host->onConnectionRequest = [this](const std::string& rid, const std::string& name, const std::string&,
                                           const std::string&, const HostController::AdData&) {
            ui.add("request:" + rid + "|" + name);
        };
        host->onPendingResolved = [this](const std::string& rid) { ui.add("resolved:" + rid); };
        host->onViewerConnected = [this](const std::string& sid) { ui.add("connected:" + sid); };
        host->onViewerDisconnected = [this](const std::string& sid) { ui.add("disconnected:" + sid); };
        host->init(url, deviceId, "", 0);
    }
    ~HostSide() {
        host->clearUiCallbacks();
        host->stop();
    }

    // The value of the nth event (from 1) with `prefix`, waiting for it; empty on time-out.
    std::string waitValue(const std::string& prefix, size_t nth = 1) {
        std::string value;
        ui.waitFor(
            [&](const std::vector<std::string>& events) {
                size_t n = 0;
                for (const auto& e : events) {
                    if (e.rfind(prefix, 0) == 0 && ++n == nth) {
                        value = e.substr(prefix.size());
                        return true;
                    }
                }
                return false;
            },
            kViewerWait);
        return value;
    }
    std::string waitCode() { return waitValue("room:"); }
    // The request id of the nth connection request.
    std::string waitRequestId(size_t nth = 1) {
        const std::string value = waitValue("request:", nth);
        return value.substr(0, value.find('|'));
    }
};

// The process's threads and open descriptors, for leak checks across many connections.
inline size_t countEntries(const char* folder) {
    size_t n = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}
inline size_t threadCount() { return countEntries("/proc/self/task"); }
// Less one: the listing of /proc/self/fd holds a descriptor of its own while it reads.
inline size_t descriptorCount() { return countEntries("/proc/self/fd") - 1; }

}  // namespace quorvin::test
