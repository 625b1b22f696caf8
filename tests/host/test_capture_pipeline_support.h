// Helpers for the capture pipeline tests: a host whose sessions stream from the synthetic screen
// of scripted displays and whose every message to a viewer is recorded, a STUN server on
// 127.0.0.1 that can hold its answers back, and a screen source whose starts can be held open,
// so a test can act while a capture start or a STUN exchange is in progress.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/punch_answer.h"
#include "capture/capture_engine.h"
#include "host/host_controller.h"
#include "host/pipeline_probe.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "signaling/stun_client.h"
#include "support/temp_dir.h"
#include "test_host_controller_support.h"
#include "test_session_support.h"

namespace quorvin::test {

// Answers STUN Binding Requests on 127.0.0.1 with the sender's own address as the mapped one.
// While held, requests are counted but not answered until release().
class FakeStunServer {
public:
    FakeStunServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeStunServer() {
        const uint64_t one = 1;
        (void)::write(wake_, &one, sizeof(one));
        thread_.join();
        ::close(wake_);
        ::close(fd_);
    }
    FakeStunServer(const FakeStunServer&) = delete;
    FakeStunServer& operator=(const FakeStunServer&) = delete;

    uint16_t port() const { return port_; }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    // Answers every request held so far, and the later ones at once.
    void release() {
        std::vector<Pending> pending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
            pending.swap(pending_);
        }
        for (const auto& p : pending) answer(p);
    }
    size_t requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    bool waitForRequests(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kHostWait, [&] { return requests_ >= n; });
    }

private:
    struct Pending {
        sockaddr_in from{};
        std::array<uint8_t, 12> transaction{};
    };

    void run() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            uint8_t buf[512];
            Pending p;
            socklen_t len = sizeof(p.from);
            const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&p.from), &len);
            if (n < static_cast<ssize_t>(StunClient::kHeaderSize) || buf[0] != 0x00 || buf[1] != 0x01) continue;
            std::memcpy(p.transaction.data(), buf + 8, 12);
            bool answerNow = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++requests_;
                answerNow = !held_;
                if (!answerNow) pending_.push_back(p);
            }
            cv_.notify_all();
            if (answerNow) answer(p);
        }
    }

    // A Binding Success Response with one XOR-MAPPED-ADDRESS: the requester's address.
    void answer(const Pending& p) const {
        uint8_t out[32] = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
        std::memcpy(out + 8, p.transaction.data(), 12);
        const uint16_t port = ntohs(p.from.sin_port) ^ 0x2112;
        const uint32_t ip = ntohl(p.from.sin_addr.s_addr) ^ StunClient::kMagicCookie;
        const uint8_t attr[12] = {0x00,
                                  0x20,
                                  0x00,
                                  0x08,
                                  0x00,
                                  0x01,
                                  static_cast<uint8_t>(port >> 8),
                                  static_cast<uint8_t>(port),
                                  static_cast<uint8_t>(ip >> 24),
                                  static_cast<uint8_t>(ip >> 16),
                                  static_cast<uint8_t>(ip >> 8),
                                  static_cast<uint8_t>(ip)};
        std::memcpy(out + 20, attr, sizeof(attr));
        (void)::sendto(fd_, out, sizeof(out), 0, reinterpret_cast<const sockaddr*>(&p.from), sizeof(p.from));
    }

    int fd_ = -1;
    int wake_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    size_t requests_ = 0;
    std::vector<Pending> pending_;
    std::thread thread_;
};

// The synthetic screen behind a gate: while the gate is closed, every stream start waits in
// the engine's start work until open() (so CaptureStart is in progress meanwhile).
class GatedScreen final : public platform::ScreenSource {
public:
    explicit GatedScreen(std::shared_ptr<platform::headless::SyntheticScreen> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<platform::ScreenStream> start(const platform::ScreenStreamRequest& request,
                                                  std::string* error) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++entered_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return open_; });
        }
        return inner_->start(request, error);
    }
    const char* sourceName() const override { return "gated synthetic"; }

    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kHostWait, [&] { return entered_ >= n; });
    }
    int entered() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }

private:
    std::shared_ptr<platform::headless::SyntheticScreen> inner_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
    int entered_ = 0;
};

// Every message the host hands a session's data-channel manager, in order, per session.
class ViewerMessageLog {
public:
    ViewerMessageLog() {
        host::PipelineProbe probe;
        probe.onViewerMessage = [this](const std::string& sid, const nlohmann::json& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            bySession_[sid].push_back(m);
        };
        host::setPipelineProbe(std::move(probe));
    }
    ~ViewerMessageLog() { host::setPipelineProbe({}); }
    ViewerMessageLog(const ViewerMessageLog&) = delete;
    ViewerMessageLog& operator=(const ViewerMessageLog&) = delete;

    std::vector<nlohmann::json> of(const std::string& sid) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = bySession_.find(sid);
        return it == bySession_.end() ? std::vector<nlohmann::json>{} : it->second;
    }
    std::vector<std::string> typesOf(const std::string& sid) const {
        std::vector<std::string> out;
        for (const auto& m : of(sid)) out.push_back(m.value("type", ""));
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        bySession_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<nlohmann::json>> bySession_;
};

// Two small displays by default (the first the main one), a manual synthetic screen behind a
// gate, a STUN server on loopback and a host whose sessions have (unconnected) data-channel
// managers, so everything the host tells them is recorded and nothing needs a network.
class CapturePipelineTest : public ::testing::Test {
public:  // the cases of table-driven tests reach the fixture's parts
    static constexpr int kWidth0 = 320, kHeight0 = 240;
    static constexpr int kWidth1 = 256, kHeight1 = 192;

    void SetUp() override {
        displays->set({platform::headless::makeDisplay(101, kWidth0, kHeight0, true),
                       platform::headless::makeDisplay(102, kWidth1, kHeight1, false)});
        platform::installDisplayInventory(displays);
        platform::headless::SyntheticScreen::Script script;
        script.manual = true;
        synthetic->setScript(script);
        platform::installScreenSource(gate);
        HostControllerTestPeer::capture(*host).stun = {"127.0.0.1", stun.port(), 3000};
    }
    void TearDown() override {
        gate->open();
        if (host) host->stop();
        host.reset();
        platform::installScreenSource(nullptr);
        platform::installDisplayInventory(nullptr);
    }

    // A session as approval and the peer connection would leave it: a data-channel manager,
    // and the address the signaling server saw the viewer at.
    void addViewer(const std::string& id) {
        addSession(*host, id);
        withSession(*host, id, [](ViewerSession& s) {
            s.channels = std::make_unique<DataChannelManager>(true);
            s.serverSeenAddress = "127.0.0.1";
        });
    }
    // Adds viewer `id`, starts its pipeline and returns the port its media socket announced in
    // "udp-endpoint" (0: none was announced).
    int startAndReadMediaPort(const std::string& id) {
        addViewer(id);
        HostControllerTestPeer::pipeline(*host).start(id);
        int port = 0;
        for (const auto& m : sent.of(id)) {
            if (m.value("type", "") == "udp-endpoint") port = m.value("localPort", 0);
        }
        return port;
    }
    ViewerSession& record(const std::string& id) { return *HostControllerTestPeer::sessions(*host).byId.at(id); }
    // The media key of the last "udp-endpoint" the session was sent.
    std::optional<quorvin::MediaKey> announcedKey(const std::string& id) {
        std::optional<quorvin::MediaKey> key;
        for (const auto& m : sent.of(id)) {
            if (m.value("type", "") == "udp-endpoint") key = quorvin::test::mediaKeyOf(m);
        }
        return key;
    }
    int captureOf(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return record(id).captureId;
    }
    int displayOf(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return record(id).displayIndex;
    }
    bool streaming(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return record(id).streaming.load();
    }
    int sharedCaptureId() {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return HostControllerTestPeer::capture(*host).sharedCaptureId;
    }
    std::optional<quorvin::host::DisplayCaptureRegistry::Entry> entry(int display) {
        return HostControllerTestPeer::displayCaptures(*host).entry(display);
    }
    size_t registrySize() { return HostControllerTestPeer::displayCaptures(*host).size(); }
    static bool hasTarget(int captureId, const std::string& target) {
        return captureId >= 0 && CaptureGetTargetInfo(captureId, target).found;
    }
    // Waits for what the engine stops on its own threads to have stopped.
    bool capturesRunning(int n) {
        return eventually([&] { return synthetic->streamsRunning() == n; });
    }

    std::shared_ptr<platform::headless::ScriptedDisplays> displays =
        std::make_shared<platform::headless::ScriptedDisplays>();
    std::shared_ptr<platform::headless::SyntheticScreen> synthetic =
        std::make_shared<platform::headless::SyntheticScreen>();
    std::shared_ptr<GatedScreen> gate = std::make_shared<GatedScreen>(synthetic);
    FakeStunServer stun;
    ViewerMessageLog sent;
    TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", dir.path().c_str()};
    ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
    std::unique_ptr<HostController> host = std::make_unique<HostController>();
};

}  // namespace quorvin::test
