// Tests of the viewer's book of a session's media keys at its own seam: which key it takes up
// (and with which state), which it refuses, and how little it holds however long the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/media_seal_support.h"
#include "transport/media_seal.h"
#include "viewer/media_key_book.h"

namespace {

using quorvin::MediaKey;
using quorvin::viewer::MediaKeyBook;
using Verdict = MediaKeyBook::Verdict;

// The key `variant` of `epoch`: each (epoch, variant) a key of its own.
MediaKey keyOf(uint32_t epoch, uint16_t variant) {
    MediaKey key = quorvin::test::testMediaKey(epoch);
    key.key[2] ^= static_cast<uint8_t>(variant);
    key.key[3] ^= static_cast<uint8_t>(variant >> 8);
    key.salt[0] ^= static_cast<uint8_t>(epoch);
    key.salt[1] ^= static_cast<uint8_t>(epoch >> 8);
    return key;
}

// A long session: every display switch, rebuild and relay allocation brings an epoch with a key
// of its own, some a second (the relay's). Every one of them is taken with a fresh state (its
// sealing counters from 1), a recent one given again gets its own state back with its counters
// going on, one of an epoch left is refused, and what the book holds never grows with the
// session.
TEST(MediaKeyBook, ALongSessionTakesEveryNewKeyAndHoldsABoundedFew) {
    MediaKeyBook book;
    constexpr uint32_t kEpochs = 5000;
    size_t mostFull = 0, mostFingerprints = 0;
    for (uint32_t epoch = 1; epoch <= kEpochs; ++epoch) {
        SCOPED_TRACE(epoch);
        const int keys = epoch % 3 == 0 ? 2 : 1;
        std::shared_ptr<quorvin::viewer::HeldMediaKey> last;
        for (int v = 0; v < keys; ++v) {
            const auto taken = book.take(keyOf(epoch, static_cast<uint16_t>(v)));
            ASSERT_EQ(taken.verdict, Verdict::Taken);
            ASSERT_TRUE(taken.state && taken.state->opener && taken.state->answerSealer && taken.state->echoSealer);
            ASSERT_EQ(taken.state->sending->takeSequence(quorvin::SealStream::PunchAnswer), 1u) << "a new key";
            last = taken.state;
        }
        // The route's key given again (a rebuild under the key in force): the same state.
        const auto again = book.take(last->key);
        ASSERT_EQ(again.verdict, Verdict::Taken);
        ASSERT_EQ(again.state, last);
        ASSERT_EQ(again.state->sending->takeSequence(quorvin::SealStream::PunchAnswer), 2u) << "its counter goes on";
        if (epoch > 10) {
            // One of an epoch long left: neither kept nor answered with a fresh state.
            ASSERT_EQ(book.take(keyOf(epoch - 10, 0)).verdict, Verdict::Refused);
        }
        mostFull = std::max(mostFull, book.keptKeys());
        mostFingerprints = std::max(mostFingerprints, book.fingerprints());
    }
    EXPECT_EQ(book.newestEpoch(), kEpochs);
    EXPECT_LE(mostFull, MediaKeyBook::kKeptKeys);
    EXPECT_LE(mostFingerprints, 2u) << "only the newest epoch's keys let go of are remembered";
}

// What a key given again finds, by how it was seen before.
TEST(MediaKeyBook, AKeyGivenAgainGetsItsOwnStateBackOrIsRefused) {
    struct Case {
        const char* what;
        std::vector<MediaKey> before;  // taken in order
        MediaKey again;
        Verdict verdict;
        int sameAs;  // the index in `before` whose state comes back, -1: none
    };
    std::vector<MediaKey> tenOfEpoch3;
    for (uint16_t v = 0; v < 10; ++v) tenOfEpoch3.push_back(keyOf(3, v));
    const std::vector<Case> cases = {
        {"the key in force", {keyOf(1, 0)}, keyOf(1, 0), Verdict::Taken, 0},
        {"a key still kept of an epoch left", {keyOf(1, 0), keyOf(2, 0)}, keyOf(1, 0), Verdict::Taken, 0},
        {"a key of the epoch let go of behind eight newer", tenOfEpoch3, keyOf(3, 0), Verdict::Refused, -1},
        {"the next one let go of", tenOfEpoch3, keyOf(3, 1), Verdict::Refused, -1},
        {"the oldest still kept", tenOfEpoch3, keyOf(3, 2), Verdict::Taken, 2},
        {"a key never seen of an epoch left", {keyOf(5, 0)}, keyOf(4, 0), Verdict::Refused, -1},
        {"a key of an epoch left let go of", {keyOf(1, 0), keyOf(2, 0), keyOf(2, 1), keyOf(2, 2), keyOf(2, 3),
                                              keyOf(2, 4), keyOf(2, 5), keyOf(2, 6), keyOf(2, 7)},
         keyOf(1, 0), Verdict::Refused, -1},
        {"a new key of the newest epoch", {keyOf(1, 0)}, keyOf(1, 1), Verdict::Taken, -1},
        {"a key of a new epoch", {keyOf(1, 0)}, keyOf(9, 0), Verdict::Taken, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MediaKeyBook book;
        std::vector<std::shared_ptr<quorvin::viewer::HeldMediaKey>> states;
        for (const auto& k : c.before) {
            const auto taken = book.take(k);
            ASSERT_EQ(taken.verdict, Verdict::Taken);
            states.push_back(taken.state);
        }
        const auto found = book.take(c.again);
        EXPECT_EQ(found.verdict, c.verdict);
        if (c.sameAs >= 0) {
            EXPECT_EQ(found.state, states[static_cast<size_t>(c.sameAs)]);
        } else if (c.verdict == Verdict::Taken) {
            for (const auto& s : states) EXPECT_NE(found.state, s);
        } else {
            EXPECT_FALSE(found.state);
        }
    }
}

// A host that draws key after key within one epoch (an honest one draws one or two): past the
// bound the rest of that epoch's keys are refused, what the book holds stays bounded, and the
// next epoch's key is taken as any new key is; a new session holds nothing of the last.
TEST(MediaKeyBook, KeysFloodedIntoOneEpochAreBoundedAndTheNextEpochIsTaken) {
    MediaKeyBook book;
    size_t taken = 0, refused = 0;
    for (uint16_t v = 0; v < 1000; ++v) {
        const auto found = book.take(keyOf(7, v));
        (found.verdict == Verdict::Taken ? taken : refused) += 1;
        ASSERT_LE(book.keptKeys(), MediaKeyBook::kKeptKeys);
        ASSERT_LE(book.fingerprints(), MediaKeyBook::kMaxKeysPerEpoch);
    }
    EXPECT_EQ(taken, MediaKeyBook::kMaxKeysPerEpoch);
    EXPECT_EQ(refused, 1000 - MediaKeyBook::kMaxKeysPerEpoch);
    EXPECT_EQ(book.take(keyOf(7, 0)).verdict, Verdict::Refused) << "one of the flood let go of";
    EXPECT_EQ(book.take(keyOf(7, 999)).verdict, Verdict::Refused) << "one refused stays refused";

    const auto next = book.take(keyOf(8, 0));
    EXPECT_EQ(next.verdict, Verdict::Taken);
    EXPECT_EQ(book.fingerprints(), 0u) << "the epoch left is refused by its epoch alone";
    EXPECT_EQ(book.take(keyOf(7, 500)).verdict, Verdict::Refused) << "one never seen of the epoch left";

    book.clear();
    EXPECT_EQ(book.keptKeys(), 0u);
    EXPECT_FALSE(book.newestEpoch());
    const auto fresh = book.take(keyOf(1, 0));
    EXPECT_EQ(fresh.verdict, Verdict::Taken) << "a new session's epochs start again";
    EXPECT_NE(fresh.state, next.state);
}

}  // namespace
