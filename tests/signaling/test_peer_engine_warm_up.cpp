// The start-up warm-up of the peer-connection engine finds every element a connection's
// transports are built from (a name it cannot make would leave the first connection to pay for
// it unnoticed), and a second call is harmless.
#include <gtest/gtest.h>

#include <string>

#include "signaling/peer_connection.h"

TEST(PeerEngineWarmUp, MakesEveryElementAConnectionUsesAndCanRunAgain) {
    for (int round = 0; round < 2; ++round) {
        std::string failure;
        EXPECT_TRUE(quorvin::rtc::warmUpPeerConnectionEngine(&failure)) << failure;
        EXPECT_TRUE(failure.empty()) << failure;
    }
}
