// A lossy link for whole sessions on 127.0.0.1, shared by the loss tests and the tier
// benchmark: a UDP shim between the host's media socket and the viewer's that drops and
// reorders what the host sends, what the viewer delivered, and a viewer connected to a host
// through quorvin-server with its media path steered through the shim. The viewer's report of
// its media endpoint ("udp-endpoint-ack") names the shim's port instead of its own socket's, so
// the host punches, confirms and streams towards the shim; the host's STUN question goes to the
// shim, which answers with its own endpoint, so the host announces the shim as its public
// endpoint and the viewer hears the shim as the host. Nothing in either program knows about it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/punch_answer.h"
#include "transport/media_seal.h"
#include "viewer_media_test_support.h"
#include "viewer_test_support.h"

namespace quorvin::test {

// Between the host's media socket and the viewer's: what comes from the host is lost with
// `lossPercent` and held back behind the next datagram with `holdBackPercent` (reordering);
// what comes from the viewer goes to the host as it is. The host's
// address is learned from the first datagram that is not the viewer's.
class LossyShim {
public:
    explicit LossyShim(uint32_t seed) : random_(seed) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // On every address, as the viewer's own socket is: the viewer reports its interface
        // address, which the host takes for a LAN route.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        const int buffer = 8 * 1024 * 1024;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
        (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer));
        thread_ = std::thread([this] { run(); });
    }
    ~LossyShim() {
        running_ = false;
        thread_.join();
        ::close(fd_);
    }
    LossyShim(const LossyShim&) = delete;
    LossyShim& operator=(const LossyShim&) = delete;

    uint16_t port() const { return port_; }
    void setViewerPort(uint16_t port) { viewerPort_ = port; }
    void setLoss(uint32_t lossPercent, uint32_t holdBackPercent) {
        lossPercent_ = lossPercent;
        holdBackPercent_ = holdBackPercent;
    }
    // The first `count` hole-punch datagrams of each direction are lost: the host's challenges,
    // the viewer's plain punches and its sealed answers.
    void dropFirstPunches(uint32_t count) { punchesToDrop_[0] = punchesToDrop_[1] = count; }
    uint64_t fromHost() const { return fromHost_.load(); }
    uint64_t dropped() const { return dropped_.load(); }
    uint64_t fromViewer() const { return fromViewer_.load(); }

private:
    static bool isPunchExchange(const std::vector<uint8_t>& bytes) {
        if (bytes.size() == 4 && std::memcmp(bytes.data(), "QVHP", 4) == 0) return true;
        if (isPunchChallenge(bytes)) return true;
        const auto sealed = parseSealHeader(bytes);
        return sealed && sealed->stream == static_cast<uint8_t>(SealStream::PunchAnswer);
    }
    void sendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
        (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    void toViewer(const std::vector<uint8_t>& bytes) {
        if (const uint16_t viewer = viewerPort_.load(); viewer != 0) sendTo(quorvin::test::loopback(viewer), bytes);
    }
    // A STUN Binding Request is answered with the shim's own endpoint on loopback: the public
    // address of whoever asks, as the viewer sees it through the shim.
    bool answerStun(const std::vector<uint8_t>& request, const sockaddr_in& from) {
        if (request.size() < 20 || request[0] != 0x00 || request[1] != 0x01 || request[4] != 0x21 ||
            request[5] != 0x12 || request[6] != 0xA4 || request[7] != 0x42)
            return false;
        std::vector<uint8_t> out = {0x01, 0x01, 0x00, 12};
        out.insert(out.end(), request.begin() + 4, request.begin() + 20);  // cookie, transaction id
        const uint16_t port = port_ ^ 0x2112;
        const uint32_t address = INADDR_LOOPBACK ^ 0x2112A442u;
        out.insert(out.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<uint8_t>(port >> 8),
                               static_cast<uint8_t>(port), static_cast<uint8_t>(address >> 24),
                               static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                               static_cast<uint8_t>(address)});
        sendTo(from, out);
        return true;
    }
    void run() {
        std::optional<std::vector<uint8_t>> held;
        std::optional<sockaddr_in> host;
        uint8_t buffer[2048];
        while (running_.load()) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 2);
            if (ready <= 0) {
                // Nothing behind it: a held datagram goes on by itself.
                if (held) toViewer(*std::exchange(held, std::nullopt));
                continue;
            }
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) break;
                std::vector<uint8_t> bytes(buffer, buffer + n);
                if (answerStun(bytes, from)) continue;
                const bool fromViewer = ntohs(from.sin_port) == viewerPort_.load();
                if (isPunchExchange(bytes)) {
                    std::atomic<uint32_t>& toDrop = punchesToDrop_[fromViewer ? 1 : 0];
                    uint32_t left = toDrop.load();
                    if (left > 0 && toDrop.compare_exchange_strong(left, left - 1)) {
                        ++dropped_;
                        continue;
                    }
                }
                if (fromViewer) {
                    ++fromViewer_;
                    if (host) sendTo(*host, bytes);
                    continue;
                }
                if (!host) host = from;
                ++fromHost_;
                if (random_() % 100 < lossPercent_.load()) {
                    ++dropped_;
                    continue;
                }
                if (!held && random_() % 100 < holdBackPercent_.load()) {
                    held = std::move(bytes);
                    continue;
                }
                toViewer(bytes);
                if (held) toViewer(*std::exchange(held, std::nullopt));
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint16_t> viewerPort_{0};
    std::atomic<uint32_t> lossPercent_{0};
    std::atomic<uint32_t> holdBackPercent_{0};
    std::atomic<uint32_t> punchesToDrop_[2] = {0, 0};  // from the host, from the viewer
    std::minstd_rand random_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> fromHost_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> fromViewer_{0};
    std::thread thread_;
};

// What the viewer delivered and asked for: frames its FEC decoder completed, and its keyframe
// requests by reason.
struct StreamLog {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> keyframes{0};
    std::mutex mutex;
    std::map<std::string, int> keyframeRequests;  // by reason

    // Requests that say the link hurt the stream: all but the one that opens the media path.
    int repairRequests() {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& [reason, count] : keyframeRequests) n += reason == "udp-setup" ? 0 : count;
        return n;
    }
    std::string requestsText() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& [reason, count] : keyframeRequests) out += " " + reason + "=" + std::to_string(count);
        return out.empty() ? " none" : out;
    }
};

// Connects a viewer to `host` through the server at `serverUrl` and returns the session id once
// the route is announced, empty otherwise. With `shim` (a LossyShim or any hop with port() and
// setViewerPort(), such as the emulated link), the viewer's endpoint report names the shim. The
// viewer presents on the headless presenter's `surface` and `device` handles.
template <class Shim>
std::string connectThroughShim(const std::string& serverUrl, HostSide& host, ViewerHarness& v, StreamLog& log,
                               Shim* shim, int* surface, int* device) {
    // Without a shim nobody is asked; with one, the shim answers for the host's public endpoint.
    HostControllerTestPeer::capture(*host.host).stun = shim ? quorvin::host::MediaStunServer{"127.0.0.1", shim->port(), 3000}
                                                            : quorvin::host::MediaStunServer{"", 0, 0};
    host.host->onConnectionRoute = [&host](const std::string& sid, const std::string& route) {
        host.ui.add("route:" + sid + "|" + route);
    };
    const std::string code = host.waitCode();
    if (code.empty()) return {};
    ViewerController* viewer = v.viewer.get();
    v.viewer->updateStageHooks([&log, shim, viewer](ViewerController::StageHooks& hooks) {
        hooks.primaryFrameObserver = [&log](const quorvin::FinalizedFrame& f) {
            ++log.frames;
            if (f.isKeyframe) ++log.keyframes;
        };
        if (!shim) return;
        // Every host-bound message of the media path still goes to the host, on its channel;
        // the endpoint report is rewritten on the way.
        hooks.outgoingMessageTap = [&log, shim, viewer](const std::string& route, const nlohmann::json& m) {
            nlohmann::json message = m;
            const std::string type = message.value("type", "");
            if (type == "udp-endpoint-ack") {
                shim->setViewerPort(static_cast<uint16_t>(message.value("localPort", 0)));
                // Both endpoints the shim's; the public one on loopback, so that the
                // viewer's own punches (from its interface address) answer neither.
                message["localPort"] = shim->port();
                message["address"] = "127.0.0.1";
                message["port"] = shim->port();
            } else if (type == "request-keyframe") {
                std::lock_guard<std::mutex> lock(log.mutex);
                ++log.keyframeRequests[message.value("reason", "")];
            }
            auto channels = ViewerControllerTestPeer::channels(*viewer);
            if (!channels) return;
            // A hop that carries messages too (the emulated link) takes the unreliable
            // channel's ones under its way back's conditions: they are lost and delayed there as
            // on the path. The host's ping comes over the peer connection, outside the link, so
            // the answer also carries what the ping would have taken forward (the delay and the
            // queue at the bottleneck) and the round trip is the link's, a standing queue's too.
            if constexpr (requires { shim->carryBack(size_t{}, std::function<void()>{}, int64_t{}); }) {
                if (route == "input" && type != "udp-endpoint-ack") {
                    std::weak_ptr<DataChannelManager> weak = channels;
                    const size_t size = message.dump().size();
                    shim->carryBack(
                        size,
                        [weak, message] {
                            if (auto c = weak.lock()) c->sendMessage(message);
                        },
                        type == "rtt-pong" ? shim->forwardPathDelayUs() : 0);
                    return;
                }
            }
            if (route == "control")
                channels->sendControlMessage(message);
            else
                channels->sendMessage(message);
        };
    });
    // The viewer presents what it decodes, as the program's window does: a presented
    // keyframe is what tells the host that a recovery worked ("viewer-freeze-exit").
    v.viewer->setRenderSurface(surface, device);
    v.viewer->renderStage().setRenderViewSize(640, 360, 1.0);
    v.connect(serverUrl, code);
    const std::string rid = host.waitRequestId();
    if (rid.empty()) return {};
    host.host->approveConnection(rid, quorvin::SessionPermissions{});
    if (!v.waitEvent("connected")) return {};
    const std::string route = host.waitValue("route:");
    return route.substr(0, route.find('|'));
}

}  // namespace quorvin::test
