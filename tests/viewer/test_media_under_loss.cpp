// The media path of a whole session under a bad link, on 127.0.0.1: quorvin-server, a real host
// controller streaming a synthetic screen and a real viewer controller, with a lossy UDP shim
// between the host's media socket and the viewer's. The viewer's report of its media endpoint
// ("udp-endpoint-ack") names the shim's port instead of its own socket's, so the host punches, confirms
// and streams towards the shim; the host's STUN question goes to the shim, which answers with its
// own endpoint, so the host announces the shim as its public endpoint and the viewer hears the
// shim as the host. Nothing in either program knows about the shim. The shim drops and reorders
// what the host sends; the viewer's datagrams go back unharmed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "signaling/peer_connection.h"
#include "support/process_log.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "viewer_media_test_support.h"
#include "viewer_test_support.h"

using quorvin::test::HostSide;
using quorvin::test::pumpUntil;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using Clock = std::chrono::steady_clock;
using viewer_media_test::loopback;

namespace {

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
    uint64_t fromHost() const { return fromHost_.load(); }
    uint64_t dropped() const { return dropped_.load(); }
    uint64_t fromViewer() const { return fromViewer_.load(); }

private:
    void sendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
        (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    void toViewer(const std::vector<uint8_t>& bytes) {
        if (const uint16_t viewer = viewerPort_.load(); viewer != 0) sendTo(loopback(viewer), bytes);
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
                if (ntohs(from.sin_port) == viewerPort_.load()) {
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

// 30 s of 5 % loss and reordering on the media path; what the viewer delivered per 10 s slice
// and how many repair keyframes it asked for meanwhile.
struct LossyRun {
    std::vector<uint64_t> perSlice;
    int repairRequests = 0;
    std::string requests;
    uint64_t dropped = 0;
};

class MediaUnderLoss : public ::testing::Test {
protected:
    void SetUp() override {
        quorvin::test::ProcessLog::get().mark();  // a failure shows this test's lines only
        DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
        displays->set({quorvin::platform::headless::makeDisplay(101, 640, 360, true)});
        quorvin::platform::installDisplayInventory(displays);
        // The synthetic screen delivers on its own thread at the stream's rate.
        synthetic->setScript({});
        quorvin::platform::installScreenSource(synthetic);
        quorvin::test::ServerProcess::Options options;
        options.relay = true;
        ASSERT_TRUE(server.start(options));
    }
    void TearDown() override {
        quorvin::platform::installScreenSource(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
        DataChannelManager::overrideIceConfiguration(std::nullopt);
    }

    // Connects a viewer to `host` and returns the session id once the route is announced.
    // With `shim`, the viewer's endpoint report names the shim (see the top of the file).
    std::string connect(HostSide& host, ViewerHarness& v, StreamLog& log, LossyShim* shim) {
        // Without a shim nobody is asked; with one, the shim answers for the host's public endpoint.
        host.host->capture.stun = shim ? quorvin::host::MediaStunServer{"127.0.0.1", shim->port(), 3000}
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
                if (route == "control")
                    channels->sendControlMessage(message);
                else
                    channels->sendMessage(message);
            };
        });
        // The viewer presents what it decodes, as the program's window does: a presented
        // keyframe is what tells the host that a recovery worked ("viewer-freeze-exit").
        v.viewer->setRenderSurface(&surface, &device);
        v.viewer->renderStage().setRenderViewSize(640, 360, 1.0);
        v.connect(server.url(), code);
        const std::string rid = host.waitRequestId();
        if (rid.empty()) return {};
        host.host->approveConnection(rid);
        if (!v.waitEvent("connected")) return {};
        const std::string route = host.waitValue("route:");
        return route.substr(0, route.find('|'));
    }

    // Connects through a shim and runs 30 s of loss (see below).
    LossyRun lossyRun();

    // Streams for `seconds` and returns the frames delivered in each of its 10 s slices.
    static std::vector<uint64_t> streamFor(StreamLog& log, int seconds) {
        std::vector<uint64_t> perSlice;
        for (int slice = 0; slice < seconds / 10; ++slice) {
            const uint64_t before = log.frames.load();
            const auto end = Clock::now() + std::chrono::seconds(10);
            pumpUntil([&] { return Clock::now() >= end; }, std::chrono::seconds(11));
            perSlice.push_back(log.frames.load() - before);
        }
        return perSlice;
    }

    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<quorvin::platform::headless::SyntheticScreen> synthetic =
        std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    ViewerFolders folders;
    quorvin::test::ServerProcess server;
    int surface = 0, device = 0;  // the headless presenter's handles
};

// The last `keep` lines of this test's process log that contain one of `keys`, for a failure's
// message.
std::string lastLogLines(std::initializer_list<const char*> keys, size_t keep) {
    std::istringstream lines(quorvin::test::ProcessLog::get().sinceMark());
    std::deque<std::string> kept;
    std::string line;
    while (std::getline(lines, line)) {
        for (const char* key : keys) {
            if (line.find(key) != std::string::npos) {
                kept.push_back(line.substr(0, 300));
                if (kept.size() > keep) kept.pop_front();
                break;
            }
        }
    }
    std::string out;
    for (const std::string& l : kept) out += l + "\n";
    return out;
}

// The route lines of the process log, for a failure's message.
std::string routeLog() {
    return lastLogLines({"HolePunch", "UdpRoute", "Media destination", "Viewer UDP", "udp-endpoint", "stranger",
                         "Learned host"},
                        80);
}

std::string governorLog() {
    return lastLogLines({"GOVERNOR-ACTIVE", "GOVERNOR-DOWNGRADE-SKIP", "GOVERNOR-OBS", "P-TIER-MOVE"}, 40);
}

// What the viewer waited for and asked, and what the host answered.
std::string keyframeLog() {
    return lastLogLines({"AKF", "request-keyframe", "REQUEST-KEYFRAME", "RECOVERY-", "CAPTURE-IDR-FIRED", "FEC-BREAK",
                         "pipeline-reset", "[Diag]", "UDP stats", "STORM", "SUPPRESS", "Frame timer"},
                        60);
}

// The tier in force as its number ("WAN-7" is 7; higher is better), 0 without one.
int tierNumber(HostController& host, const std::string& sid) {
    std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
    const auto it = host.sessions.byId.find(sid);
    if (it == host.sessions.byId.end()) return 0;
    const std::string name = it->second->congestion.currentTierName();
    return name.rfind("WAN-", 0) == 0 ? std::atoi(name.c_str() + 4) : 0;
}

}  // namespace

LossyRun MediaUnderLoss::lossyRun() {
    LossyRun out;
    quorvin::test::ScopedEnv direct{"QUORVIN_UDP_RELAY_MODE", nullptr};
    LossyShim shim(20240611u);
    StreamLog log;  // outlives the viewer, whose hooks feed it
    HostSide host(server.url(), "lossy-host");
    ViewerHarness v;
    const std::string sid = connect(host, v, log, &shim);
    EXPECT_FALSE(sid.empty()) << "no session route was announced";
    if (sid.empty()) return out;
    // The stream runs clean through the shim first: the route really goes through it.
    const bool streaming = pumpUntil([&] { return log.keyframes.load() >= 1 && log.frames.load() >= 10; },
                                     std::chrono::seconds(60));
    EXPECT_TRUE(streaming) << "frames=" << log.frames.load() << " through the shim=" << shim.fromHost() << "\n"
                           << routeLog();
    if (!streaming) return out;
    const int requestsBefore = log.repairRequests();
    shim.setLoss(5, 5);
    out.perSlice = streamFor(log, 30);
    shim.setLoss(0, 0);
    out.dropped = shim.dropped();
    out.repairRequests = log.repairRequests() - requestsBefore;
    out.requests = log.requestsText();
    v.viewer->disconnect();
    return out;
}

// Loss that parity and retransmission can repair keeps the frames coming and costs hardly a
// keyframe: the viewer asks again for every frame it never saw a shard of, and a repair keyframe
// that it presents tells the host that the recovery worked, so nothing escalates.
TEST_F(MediaUnderLoss, FivePercentLossAndReorderingKeepFramesComingWithAtMostOneKeyframeRequestPerTenSeconds) {
    const LossyRun run = lossyRun();
    ASSERT_EQ(run.perSlice.size(), 3u);
    EXPECT_GT(run.dropped, 0u);
    for (size_t i = 0; i < run.perSlice.size(); ++i) EXPECT_GT(run.perSlice[i], 0u) << "no frame in slice " << i;
    EXPECT_LE(run.repairRequests, 3) << "requests:" << run.requests;
}

TEST_F(MediaUnderLoss, TheForcedRelayRouteStreams) {
    quorvin::test::ScopedEnv relayMode{"QUORVIN_UDP_RELAY_MODE", "force"};
    StreamLog log;
    HostSide host(server.url(), "relay-stream-host");
    ViewerHarness v;
    const std::string sid = connect(host, v, log, nullptr);
    ASSERT_FALSE(sid.empty()) << "no session route was announced";
    ASSERT_EQ(host.waitValue("route:").substr(sid.size() + 1), "Relay");
    ASSERT_TRUE(pumpUntil([&] { return log.keyframes.load() >= 1 && log.frames.load() >= 10; },
                          std::chrono::seconds(60)))
        << "frames=" << log.frames.load();
    const std::vector<uint64_t> perSlice = streamFor(log, 20);
    for (size_t i = 0; i < perSlice.size(); ++i) EXPECT_GT(perSlice[i], 0u) << "no frame in slice " << i;
    v.viewer->disconnect();
}

// Loss that the repair path cannot hide moves the session's tier down, softly and without a
// keyframe, and the bitrate with it; once the link is clean again the tier climbs back. (Loss
// that retransmission and parity repair, as at 5 %, leaves the tier alone: see above.)
TEST_F(MediaUnderLoss, HeavyLossMovesTheTierDownAndACleanLinkBringsItBack) {
    quorvin::test::ScopedEnv direct{"QUORVIN_UDP_RELAY_MODE", nullptr};
    LossyShim shim(20240612u);
    StreamLog log;
    HostSide host(server.url(), "tier-host");
    ViewerHarness v;
    const std::string sid = connect(host, v, log, &shim);
    ASSERT_FALSE(sid.empty()) << "no session route was announced";
    ASSERT_TRUE(pumpUntil([&] { return log.frames.load() >= 10; }, std::chrono::seconds(60)));
    ASSERT_TRUE(pumpUntil([&] { return tierNumber(*host.host, sid) > 0; }, std::chrono::seconds(60)))
        << "the session never got a tier";

    struct Reading {
        int tier = 0;
        uint32_t bitrate = 0;  // the primary display's grant
    };
    const auto read = [&] {
        Reading r{tierNumber(*host.host, sid), 0};
        std::lock_guard<std::recursive_mutex> lock(host.host->sessions.mutex);
        const auto it = host.host->sessions.byId.find(sid);
        if (it != host.host->sessions.byId.end()) r.bitrate = it->second->target.lastDisplayGrant.bitrate;
        return r;
    };
    const auto phase = [&](const char* what, const Reading& from, const std::function<bool(int)>& reached) {
        Reading now;
        const bool ok = pumpUntil(
            [&] {
                now = read();
                return reached(now.tier);
            },
            std::chrono::seconds(180));
        EXPECT_TRUE(ok) << what << ": the tier stayed WAN-" << now.tier << " (from WAN-" << from.tier << ")\n"
                        << governorLog();
        return now;
    };

    // A clean link climbs to the top tier first, so that what follows is a move away from it.
    const Reading before = phase("clean start", {}, [](int t) { return t == 10; });
    ASSERT_EQ(before.tier, 10);
    // Half the datagrams: retransmissions are lost too, so repairs fail and the viewer asks for
    // keyframes. Lighter loss may be repaired so well that the controller rightly sees nothing.
    shim.setLoss(50, 5);
    const Reading lossy = phase("50 % loss", before, [&](int t) { return t > 0 && t < before.tier; });
    EXPECT_LT(lossy.bitrate, before.bitrate);
    shim.setLoss(0, 0);
    const Reading recovered = phase("loss over", lossy, [&](int t) { return t > lossy.tier; });
    EXPECT_GT(recovered.bitrate, lossy.bitrate);
    // The picture comes back on the recovered tier, even when the keyframe the viewer asked for
    // was lost along with everything else.
    const uint64_t frames = log.frames.load();
    EXPECT_TRUE(pumpUntil([&] { return log.frames.load() > frames + 10; }, std::chrono::seconds(30)))
        << "frames=" << log.frames.load() << " keyframes=" << log.keyframes.load() << "\n"
        << keyframeLog();
    v.viewer->disconnect();
}
