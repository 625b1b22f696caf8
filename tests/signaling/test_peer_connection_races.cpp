// Calls into a peer connection from other threads while its engine shuts down on a thread of its
// own: a connection closed from its own callback hands the shutdown to a detached thread, and one
// that refuses its peer's certificate shuts down from its own thread without being closed at
// all. The calls that the owner's signaling thread keeps making meanwhile (candidates, a second
// description, another channel) used to read the engine element after that thread had let it go.
// The ThreadSanitizer build reports that read as a race, the AddressSanitizer build as a use
// after free when the timing falls inside the window; here each call must simply succeed or
// throw, and every engine must stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "signaling/peer_connection.h"
#include "test_datachannel_support.h"

namespace rtc = quorvin::rtc;
using quorvin::test::Recorder;
using quorvin::test::Relay;

namespace {

// A generous bound for a loaded two-core machine: a healthy shutdown takes well under a second.
constexpr auto kEngineStopTimeout = std::chrono::seconds(60);

// Any candidate line the engine takes: the calls only have to reach it.
const rtc::Candidate kCandidate("a=candidate:1 1 UDP 2122252543 127.0.0.1 9 typ host", "0");

// Two bare connections wired to each other through a relay thread, as signaling would.
struct Pair {
    Recorder rec;
    std::shared_ptr<rtc::PeerConnection> offerer = std::make_shared<rtc::PeerConnection>(quorvin::test::loopbackConfiguration());
    std::shared_ptr<rtc::PeerConnection> answerer = std::make_shared<rtc::PeerConnection>(quorvin::test::loopbackConfiguration());
    Relay relay;

    explicit Pair(bool forgeOffer) {
        // The relay tasks hold the connections weakly: they may run after the test dropped them.
        std::weak_ptr<rtc::PeerConnection> weakOfferer = offerer, weakAnswerer = answerer;
        offerer->onLocalDescription([this, weakAnswerer, forgeOffer](rtc::Description d) {
            std::string sdp = forgeOffer ? quorvin::test::forgeFingerprint(d.sdp()) : d.sdp();
            relay.post([weakAnswerer, sdp] {
                if (auto pc = weakAnswerer.lock()) {
                    pc->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Offer));
                    pc->setLocalDescription(rtc::Description::Type::Answer);
                }
            });
        });
        answerer->onLocalDescription([this, weakOfferer](rtc::Description d) {
            rec.add("answerer:answer");
            std::string sdp = d.sdp();
            relay.post([weakOfferer, sdp] {
                if (auto pc = weakOfferer.lock()) pc->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer));
            });
        });
        offerer->onLocalCandidate([this, weakAnswerer](rtc::Candidate c) {
            relay.post([weakAnswerer, c] {
                if (auto pc = weakAnswerer.lock()) pc->addRemoteCandidate(c);
            });
        });
        answerer->onLocalCandidate([this, weakOfferer](rtc::Candidate c) {
            relay.post([weakOfferer, c] {
                if (auto pc = weakOfferer.lock()) pc->addRemoteCandidate(c);
            });
        });
        answerer->onStateChange([this](rtc::PeerState s) {
            if (s == rtc::PeerState::Failed) rec.add("answerer:failed");
        });
    }
    ~Pair() {
        relay.stop();
        offerer->close();
        answerer->close();
    }
};

// A thread calling the entry points that reach the engine of `pc` (once it has its remote
// description: before, a channel made here would start an offer of its own) until destroyed.
// Each call may throw; none may touch an engine that is gone.
class Hammer {
public:
    explicit Hammer(rtc::PeerConnection& pc) : thread_([this, &pc] { run(pc); }) {}
    ~Hammer() {
        stop_.store(true);
        thread_.join();
    }
    Hammer(const Hammer&) = delete;
    Hammer& operator=(const Hammer&) = delete;
    int calls() const { return calls_.load(); }

private:
    void run(rtc::PeerConnection& pc) {
        constexpr int kMaxChannels = 8;  // each one is a stream of the association
        int channels = 0;
        for (int i = 0; !stop_.load(); ++i) {
            try {
                if (i % 32 == 31 && channels < kMaxChannels) {
                    ++channels;
                    (void)pc.createDataChannel("extra-" + std::to_string(channels));
                } else if (i % 2 == 0) {
                    pc.addRemoteCandidate(kCandidate);
                } else {
                    (void)pc.localAddress();
                }
            } catch (const std::exception&) {
                // closed, or refused in this state: both are answers
            }
            calls_.fetch_add(1);
            std::this_thread::yield();
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> calls_{0};
    std::thread thread_;
};

bool allEnginesStopped() {
    return quorvin::test::waitUntil([] { return rtc::PeerConnection::liveEngineCount() == 0; }, kEngineStopTimeout);
}

}  // namespace

TEST(PeerConnectionRaces, CallsFromOtherThreadsWhileTheEngineShutsDownOnItsOwnThread) {
    ASSERT_TRUE(allEnginesStopped());
    enum class Ending { ClosedFromItsOwnCallback, RefusedItsPeersCertificate };
    const struct {
        Ending ending;
        const char* name;
    } cases[] = {{Ending::ClosedFromItsOwnCallback, "closed from its own callback"},
                 {Ending::RefusedItsPeersCertificate, "refused its peer's certificate"}};
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const bool forged = c.ending == Ending::RefusedItsPeersCertificate;
            {
                // Declared before the pair, whose callbacks reach them, so they outlive it.
                std::shared_ptr<rtc::DataChannel> incoming;
                std::mutex incomingMutex;
                Pair pair(forged);
                // The connection that ends itself is the one the hammer calls: the answerer.
                if (!forged) {
                    pair.answerer->onDataChannel([&](std::shared_ptr<rtc::DataChannel> ch) {
                        {
                            std::lock_guard<std::mutex> lock(incomingMutex);
                            incoming = ch;
                        }
                        // The first message closes the connection on its own thread.
                        ch->onMessage([&pair](rtc::message_variant) {
                            pair.answerer->close();
                            pair.rec.add("answerer:closed-itself");
                        });
                        pair.rec.add("answerer:channel");
                    });
                }
                auto channel = pair.offerer->createDataChannel("input");
                channel->onOpen([&pair] { pair.rec.add("offerer:open"); });
                ASSERT_TRUE(pair.rec.waitForEvent("answerer:answer"));
                if (!forged) {
                    ASSERT_TRUE(pair.rec.waitForEvent("offerer:open"));
                    ASSERT_TRUE(pair.rec.waitForEvent("answerer:channel"));
                    // Sent before the calls start: the engine delivers messages through the same
                    // queue as the candidates it is given, so the message is ahead of them.
                    ASSERT_TRUE(channel->send(std::string("close now")));
                }
                Hammer caller(*pair.answerer);
                if (forged) {
                    ASSERT_TRUE(pair.rec.waitForEvent("answerer:failed")) << "the forged certificate was not refused";
                } else {
                    ASSERT_TRUE(pair.rec.waitForEvent("answerer:closed-itself"));
                }
                // The calls go on through the shutdown and past it.
                const int before = caller.calls();
                ASSERT_TRUE(quorvin::test::waitUntil([&] { return caller.calls() > before + 50; }));
            }
            ASSERT_TRUE(allEnginesStopped()) << rtc::PeerConnection::liveEngineCount() << " engines still running";
        }
    }
}
