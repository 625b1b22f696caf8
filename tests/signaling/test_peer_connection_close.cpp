// Closing a connection while both ends still send on several channels must always take the
// engine down. The SCTP decoder opens a stream pad (with its own streaming thread) for the
// first message or reset of a stream; one opened while the engine stops was never told to
// flush, and stopping it then waited forever, leaving the engine running until exit. On the
// sending side, a send waiting for room in the SCTP stack (its acknowledgements no longer
// heard) held its pad the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "signaling/datachannel_manager.h"
#include "signaling/peer_connection.h"
#include "test_datachannel_support.h"

using json = nlohmann::json;

namespace {

// A generous bound for a loaded two-core machine: a healthy close takes well under a second.
constexpr auto kEngineStopTimeout = std::chrono::seconds(90);

enum class Closer { HostFirst, ViewerFirst, BothAtOnce };

// Sends on every channel kind of `m` until `stop`: the input, file, video, cursor and
// clipboard channels all carry traffic when the close comes. With `late`, the file, video and
// cursor channels carry nothing until `closing`, so the first message of their streams (which
// opens the receiver's stream pad) is in flight during the close.
void sendUntil(DataChannelManager& m, const std::atomic<bool>& stop, const std::atomic<bool>& closing, bool late) {
    const std::vector<std::byte> chunk(64 * 1024, std::byte{0x5a});
    for (int i = 0; !stop.load(); ++i) {
        m.sendInputEvent({{"type", "mouse-move"}, {"x", i % 100}, {"y", i % 50}});
        if (i % 7 == 0) m.sendClipboardMessage({{"type", "clipboard-sync"}, {"content", std::to_string(i)}});
        if (late && !closing.load()) {
            std::this_thread::yield();
            continue;
        }
        m.sendFileData(chunk.data(), chunk.size());
        if (i % 2 == 0) m.sendVideoData(chunk.data(), chunk.size());
        if (i % 3 == 0) m.sendCursorShapeData(chunk.data(), 512);
    }
}

struct Cycle {
    quorvin::test::Recorder rec;
    std::unique_ptr<DataChannelManager> host = std::make_unique<DataChannelManager>(true);
    std::unique_ptr<DataChannelManager> viewer = std::make_unique<DataChannelManager>(false);
    std::unique_ptr<quorvin::test::Relay> relay = std::make_unique<quorvin::test::Relay>();
    std::atomic<int> inputsSeen[2] = {0, 0};

    Cycle() {
        auto ev = [this](const std::string& side) { return [this, side] { rec.add(side + ":open"); }; };
        for (auto* side : {host.get(), viewer.get()}) {
            const std::string name = side == host.get() ? "host" : "viewer";
            side->onInputOpen = ev(name);
            side->onFileOpen = ev(name);
            side->onVideoOpen = ev(name);
            side->onControlOpen = ev(name);
            side->onClipboardOpen = ev(name);
            side->onCursorShapeOpen = ev(name);
            side->onInputMessage = [this, name](const json&) {
                if (inputsSeen[name == "host"].fetch_add(1) < 3) rec.add(name + ":input");
            };
        }
        host->onLocalSdp = [this](const std::string& sdp) { relay->post([this, sdp] { viewer->handleOffer(sdp); }); };
        viewer->onLocalSdp = [this](const std::string& sdp) { relay->post([this, sdp] { host->handleAnswer(sdp); }); };
        host->onLocalIceCandidate = [this](const std::string& t) {
            relay->post([this, t] {
                auto j = json::parse(t);
                viewer->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
        viewer->onLocalIceCandidate = [this](const std::string& t) {
            relay->post([this, t] {
                auto j = json::parse(t);
                host->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
    }

    bool open() {
        viewer->init();
        host->init();
        return rec.waitForEvent("host:open", 6) && rec.waitForEvent("viewer:open", 6);
    }

    // Closes while both sides send; returns once both managers are gone, true when both sides
    // had heard the other before the close.
    bool closeUnderTraffic(Closer closer, bool late) {
        std::atomic<bool> stop{false};
        std::atomic<bool> closing{false};
        std::thread hostSender([&] { sendUntil(*host, stop, closing, late); });
        std::thread viewerSender([&] { sendUntil(*viewer, stop, closing, late); });
        // Both sides are sending before the close starts.
        const bool heard = rec.waitForEvent("host:input", 3) && rec.waitForEvent("viewer:input", 3);
        closing.store(true);
        switch (closer) {
            case Closer::HostFirst:
                host->close();
                viewer->close();
                break;
            case Closer::ViewerFirst:
                viewer->close();
                host->close();
                break;
            case Closer::BothAtOnce: {
                std::thread other([&] { viewer->close(); });
                host->close();
                other.join();
                break;
            }
        }
        stop.store(true);
        hostSender.join();
        viewerSender.join();
        relay->stop();
        host.reset();
        viewer.reset();
        return heard;
    }
};

}  // namespace

TEST(PeerConnectionClose, ManyClosesWithTrafficInFlightOnSeveralChannelsStopEveryEngine) {
    DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
    ASSERT_TRUE(quorvin::test::waitUntil([] { return quorvin::rtc::PeerConnection::liveEngineCount() == 0; },
                                         kEngineStopTimeout));
    const struct {
        Closer closer;
        const char* name;
    } cases[] = {{Closer::HostFirst, "host first"}, {Closer::ViewerFirst, "viewer first"}, {Closer::BothAtOnce, "both at once"}};
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            Cycle cycle;
            ASSERT_TRUE(cycle.open()) << "the session did not open";
            EXPECT_TRUE(cycle.closeUnderTraffic(c.closer, round % 2 == 1)) << "no traffic before the close";
            ASSERT_TRUE(quorvin::test::waitUntil(
                [] { return quorvin::rtc::PeerConnection::liveEngineCount() == 0; }, kEngineStopTimeout))
                << quorvin::rtc::PeerConnection::liveEngineCount() << " engines still running after the close";
        }
    }
}
