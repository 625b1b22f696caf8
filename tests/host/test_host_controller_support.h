// Helpers for the host controller tests: a harness that records every UI callback, a private
// settings folder, a loopback peer connection whose viewer end records what the host sends and
// can answer, and captures of the synthetic screen whose targets show what the host asked.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_settings.h"
#include "capture/capture_engine.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "host/host_controller.h"
#include "tests/host/host_controller_test_peer.h"
#include "signaling/datachannel_manager.h"
#include "signaling/signaling_client.h"
#include "signaling/test_datachannel_support.h"
#include "support/loopback_udp.h"
#include "support/temp_dir.h"

namespace quorvin::test {

// A private data folder (settings, identity) for one test.
class HostTestFolders {
public:
    HostTestFolders()
        : data_("XDG_DATA_HOME", (dir_ / "data").c_str()),
          state_("XDG_STATE_HOME", (dir_ / "state").c_str()),
          config_("XDG_CONFIG_HOME", (dir_ / "config").c_str()) {}
    const TempDir& dir() const { return dir_; }

    // Saves settings with the given changes applied to the defaults.
    template <class Fn>
    void writeSettings(Fn&& change) {
        AppSettings settings;
        change(settings);
        ASSERT_TRUE(settings.save());
    }

private:
    TempDir dir_;
    ScopedEnv data_, state_, config_;
};

// Every UI callback of a controller as "<name>:<fields joined by |>".
class HostHarness {
public:
    Recorder rec;
    std::unique_ptr<HostController> host = std::make_unique<HostController>();
    HostController::AdData lastAd;

    HostHarness() {
        auto& h = *host;
        h.onRoomCreated = [this](const std::string& code) { rec.add("room:" + code); };
        h.onConnectionRequest = [this](const std::string& id, const std::string& name, const std::string& code,
                                       const std::string& avatar, const HostController::AdData& ad) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lastAd = ad;
                lastRequestId_ = id;
            }
            rec.add("request:" + id + "|" + name + "|" + code + "|" + avatar);
        };
        h.onPendingResolved = [this](const std::string& id) { rec.add("pending:" + id); };
        h.onViewerConnected = [this](const std::string& id) { rec.add("connected:" + id); };
        h.onViewerDisconnected = [this](const std::string& id) { rec.add("disconnected:" + id); };
        h.onError = [this](const std::string& text) { rec.add("error:" + text); };
        h.onStatusChanged = [this](const std::string& text) { rec.add("status:" + text); };
        h.onSessionProfile = [this](const std::string& id, const std::string&, int, double, int) {
            rec.add("profile:" + id);
        };
        h.onConnectionRoute = [this](const std::string& id, const std::string& route) {
            rec.add("route:" + id + "|" + route);
        };
        h.onPermissionsChanged = [this](const std::string& id, bool input, bool paused, bool muted, bool ft) {
            rec.add("perm:" + id + "|" + std::to_string(input) + std::to_string(paused) + std::to_string(muted) +
                    std::to_string(ft));
        };
        h.onPresenceResult = [this](const std::map<std::string, bool>& presence) {
            std::string text;
            for (const auto& [code, online] : presence) text += code + "=" + std::to_string(online) + ";";
            rec.add("presence:" + text);
        };
    }
    ~HostHarness() {
        if (host) {
            host->clearUiCallbacks();
            host->stop();
        }
    }

    // The code of the first "room:" event, waiting for it.
    std::string waitRoomCode(size_t nth = 1) {
        if (!rec.waitFor([&](const std::vector<std::string>& ev) { return countPrefix(ev, "room:") >= nth; }))
            return {};
        size_t n = 0;
        for (const auto& e : rec.events()) {
            if (e.rfind("room:", 0) == 0 && ++n == nth) return e.substr(5);
        }
        return {};
    }
    std::string waitRequestId() {
        if (!rec.waitFor([](const std::vector<std::string>& ev) { return countPrefix(ev, "request:") >= 1; }))
            return {};
        std::lock_guard<std::mutex> lock(mutex_);
        return lastRequestId_;
    }
    // Events with `prefix` recorded since the last markNow().
    std::vector<std::string> withPrefix(const std::string& prefix) const {
        std::vector<std::string> out;
        const auto events = rec.events();
        for (size_t i = mark_; i < events.size(); ++i)
            if (events[i].rfind(prefix, 0) == 0) out.push_back(events[i]);
        return out;
    }
    void markNow() { mark_ = rec.size(); }
    static size_t countPrefix(const std::vector<std::string>& ev, const std::string& prefix) {
        size_t n = 0;
        for (const auto& e : ev) n += e.rfind(prefix, 0) == 0;
        return n;
    }

private:
    std::mutex mutex_;
    std::string lastRequestId_;
    size_t mark_ = 0;
};

// A viewer's signaling connection, the real client, recording every message it is sent.
class ScriptedViewer {
public:
    Recorder rec;
    std::unique_ptr<SignalingClient> client;

    ScriptedViewer(const std::string& url, const std::string& code, const std::string& name = "Alice",
                   const std::string& viewerCode = "111222333", const std::string& avatar = "AV") {
        client = std::make_unique<SignalingClient>(url);
        for (const char* type : {"connection-approved", "connection-rejected", "waiting-approval", "password-required",
                                 "error", "room-joined"}) {
            client->on(type, [this, type](const nlohmann::json& m) { rec.add(std::string(type) + ":" + m.dump()); });
        }
        client->on("open", [this, code, name, viewerCode, avatar](const nlohmann::json&) {
            client->joinRoom(code, name, false, "", avatar, viewerCode);
        });
        client->connect();
    }
    ~ScriptedViewer() {
        if (client) client->disconnect();
    }
    bool waitFor(const std::string& type) {
        return rec.waitFor([&](const std::vector<std::string>& ev) {
            for (const auto& e : ev)
                if (e.rfind(type + ":", 0) == 0) return true;
            return false;
        });
    }
};

// A host-side peer connection over loopback whose viewer end records every message of its
// "input" and "control-recovery" channels, which the viewer reads alike.
class LoopbackChannels {
public:
    Recorder viewerRec;

    // `installHost` may connect the host end's events to an owner first (its SDP and candidate
    // slots are the relay's afterwards); `makeHost`, when given, builds the host end (as the
    // host's own wiring does).
    explicit LoopbackChannels(const std::function<void(DataChannelManager&)>& installHost = {},
                              const std::function<std::unique_ptr<DataChannelManager>()>& makeHost = {}) {
        DataChannelManager::overrideIceConfiguration(loopbackConfiguration());
        host_ = makeHost ? makeHost() : std::make_unique<DataChannelManager>(true);
        viewer_ = std::make_unique<DataChannelManager>(false);
        if (installHost) installHost(*host_);
        viewer_->onInputOpen = [this] { viewerRec.add("open"); };
        viewer_->onClipboardOpen = [this] { viewerClipboardOpen_ = true; };
        viewer_->onFileOpen = [this] { viewerFileOpen_ = true; };
        viewer_->onInputMessage = [this](const nlohmann::json& j) { viewerRec.add(j.dump()); };
        // The viewer reads the reliable control channel as it reads "input".
        viewer_->onControlMessage = [this](const nlohmann::json& j) { viewerRec.add(j.dump()); };
        host_->onLocalSdp = [this](const std::string& sdp) { relay_.post([this, sdp] { viewer_->handleOffer(sdp); }); };
        viewer_->onLocalSdp = [this](const std::string& sdp) { relay_.post([this, sdp] { host_->handleAnswer(sdp); }); };
        host_->onLocalIceCandidate = [this](const std::string& text) {
            relay_.post([this, text] {
                auto j = nlohmann::json::parse(text);
                viewer_->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
        viewer_->onLocalIceCandidate = [this](const std::string& text) {
            relay_.post([this, text] {
                auto j = nlohmann::json::parse(text);
                host_->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
        viewer_->init();
        host_->init();
    }
    ~LoopbackChannels() {
        if (host_) host_->close();
        viewer_->close();
        relay_.stop();
        DataChannelManager::overrideIceConfiguration(std::nullopt);
    }
    bool waitOpen() { return viewerRec.waitForEvent("open") && waitUntil([&] { return host_->isConnected(); }); }
    // Sends on the viewer's "input" channel, as a viewer answers the host. It goes as the
    // viewer's input does: while the viewer's manager keeps quiet (a jump of the manual clock
    // can leave both ends unheard for a moment) it waits in order rather than being dropped.
    void viewerSend(const nlohmann::json& message) { viewer_->sendInputEvent(message); }
    // Waits until the viewer's "clipboard" channel is open as well.
    bool waitClipboardOpen() { return waitUntil([&] { return viewerClipboardOpen_.load(); }); }
    // Waits until the viewer's "file-transfer" channel is open as well: the channels open one by
    // one, and what the viewer sends on one not yet open is dropped.
    bool waitFileOpen() { return waitUntil([&] { return viewerFileOpen_.load(); }); }
    // Sends on the viewer's reliable, ordered "clipboard" channel.
    bool viewerSendClipboard(const nlohmann::json& message) { return viewer_->sendClipboardMessage(message); }
    // The viewer end, for a test that sends on its other channels or listens to them; its
    // slots are set before anything is sent that they answer.
    DataChannelManager& viewerEnd() { return *viewer_; }
    // Hands the host end to a session record (which then owns and closes it).
    std::unique_ptr<DataChannelManager> takeHostEnd() { return std::move(host_); }
    // The messages the viewer received, parsed, without the "open" marker.
    std::vector<nlohmann::json> received() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : viewerRec.events())
            if (e != "open") out.push_back(nlohmann::json::parse(e));
        return out;
    }
    bool waitMessages(size_t n) {
        return viewerRec.waitFor([n](const std::vector<std::string>& ev) { return ev.size() >= n + 1; });
    }

private:
    Relay relay_;
    std::atomic<bool> viewerClipboardOpen_{false};
    std::atomic<bool> viewerFileOpen_{false};
    std::unique_ptr<DataChannelManager> host_;
    std::unique_ptr<DataChannelManager> viewer_;
};

// The host end of a LoopbackChannels wired to `host`'s session `sid`, each control message it
// hears counted in `handled` once the host's handler returned.
inline std::function<void(DataChannelManager&)> countedSessionEnd(HostController& host, const std::string& sid,
                                                                  std::atomic<uint64_t>& handled) {
    return [&host, sid, &handled](DataChannelManager& c) {
        HostControllerTestPeer::installSessionCallbacks(host, sid, c);
        c.onControlMessage = [inner = c.onControlMessage, &handled](const nlohmann::json& m) {
            inner(m);
            handled.fetch_add(1);
        };
    };
}

// Captures of scripted displays on the manual synthetic screen, for tests that watch what the
// host asks of a session's targets through the engine's own view of them. Stopped with the
// object; the platform's defaults come back.
class SyntheticCaptures {
public:
    SyntheticCaptures() {
        displays_->set({platform::headless::makeDisplay(1, 64, 48, true), platform::headless::makeDisplay(2, 64, 48, false)});
        platform::installDisplayInventory(displays_);
        platform::headless::SyntheticScreen::Script script;
        script.manual = true;
        screen_->setScript(script);
        platform::installScreenSource(screen_);
        sink_ = openStampedLoopbackSocket(sinkPort_, 1 << 20);
    }
    ~SyntheticCaptures() {
        for (int id : ids_) CaptureStop(id);
        if (sink_ >= 0) ::close(sink_);
        platform::installScreenSource(nullptr);
        platform::installDisplayInventory(nullptr);
    }
    SyntheticCaptures(const SyntheticCaptures&) = delete;
    SyntheticCaptures& operator=(const SyntheticCaptures&) = delete;

    // A capture of display `index` with a target named `target`; -1 when either failed.
    int startWithTarget(uint32_t index, const std::string& target) {
        CaptureStartOpts opts;
        opts.displayIndex = index;
        const int id = CaptureStart(opts);
        if (id < 0) return -1;
        ids_.push_back(id);
        if (CaptureAddUdpTarget(id, target, 600, 0, 30) < 0) return -1;
        // A target encodes only once it has somewhere to send to.
        return CaptureSetUdpTargetAddr(id, target, "127.0.0.1", sinkPort_) ? id : -1;
    }
    // Delivers a frame and waits until the target has encoded it, so the keyframe every new
    // target owes is behind it.
    bool encodeFirstFrame(int captureId, const std::string& target) {
        screen_->deliver();
        return waitUntil([&] {
            const CaptureTargetInfo info = CaptureGetTargetInfo(captureId, target);
            return info.framesSubmitted >= 1 && !info.forceIdr;
        });
    }
    static CaptureTargetInfo target(int captureId, const std::string& id) { return CaptureGetTargetInfo(captureId, id); }

private:
    std::shared_ptr<platform::headless::ScriptedDisplays> displays_ =
        std::make_shared<platform::headless::ScriptedDisplays>();
    std::shared_ptr<platform::headless::SyntheticScreen> screen_ =
        std::make_shared<platform::headless::SyntheticScreen>();
    std::vector<int> ids_;
    int sink_ = -1;  // where the targets' datagrams go, unread
    uint16_t sinkPort_ = 0;
};

}  // namespace quorvin::test
