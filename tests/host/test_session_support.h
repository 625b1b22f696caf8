// Helpers for the host session tests: a recorder of the dispatcher's hand-overs, waiting on
// other threads' progress, and sessions put straight into a controller's table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/control_route_probe.h"
#include "host/host_controller.h"
#include "platform/dispatch.h"
#include "platform/display_inventory.h"
#include "tests/host/host_controller_test_peer.h"

namespace quorvin::test {

constexpr auto kHostWait = std::chrono::seconds(60);

struct RouteEvent {
    std::string sessionId;
    std::string route;
    nlohmann::json detail;
};

// Installs itself as the dispatcher's probe for its lifetime.
class RouteLog {
public:
    RouteLog() {
        quorvin::host::setControlRouteProbe([this](const std::string& sid, const std::string& route,
                                                   const nlohmann::json& detail) {
            if (hook) hook(route);
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({sid, route, detail});
            cv_.notify_all();
        });
    }
    ~RouteLog() { quorvin::host::setControlRouteProbe(nullptr); }
    RouteLog(const RouteLog&) = delete;
    RouteLog& operator=(const RouteLog&) = delete;

    std::vector<RouteEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> routes() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.route);
        return out;
    }
    size_t count(const std::string& route) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& e : events_) n += e.route == route;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    bool waitFor(const std::string& route, size_t times = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kHostWait, [&] {
            size_t n = 0;
            for (const auto& e : events_) n += e.route == route;
            return n >= times;
        });
    }

    // Runs on the dispatching thread before the event is recorded; set before use.
    std::function<void(const std::string& route)> hook;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RouteEvent> events_;
};

// Polls `pred` while another thread makes progress; false after kHostWait.
inline bool eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kHostWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A session record put straight into the table, as approval would create it.
inline void addSession(HostController& host, const std::string& id, bool hasInput = true) {
    std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(host).mutex);
    HostControllerTestPeer::createSession(host, id, "Viewer " + id, "100000000");
    HostControllerTestPeer::sessions(host).byId.at(id)->hasInput = hasInput;
}

template <class Fn>
void withSession(HostController& host, const std::string& id, Fn fn) {
    std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(host).mutex);
    fn(*HostControllerTestPeer::sessions(host).byId.at(id));
}

// A host with one session "s1" on capture 3, over the displays the test scripts with
// startOn(). The host stops, and the blocker and blank-screen work its stop posted runs, before
// the displays go.
class OneSessionHostTest : public ::testing::Test {
protected:
    void startOn(std::vector<DisplayIdentity> list) {
        displays->set(std::move(list));
        quorvin::platform::installDisplayInventory(displays);
        addSession(host, "s1");
        withSession(host, "s1", [](ViewerSession& s) { s.captureId = 3; });
    }
    void TearDown() override {
        host.stop();
        quorvin::platform::pumpMainQueue();
        quorvin::platform::installDisplayInventory(nullptr);
    }

    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    RouteLog log;
    HostController host;
};

}  // namespace quorvin::test
