// What the viewer's media receiver holds of the keys of one session, and the rule that no key is
// taken up twice from scratch: a key given again either gets back the very state it had (its
// counters go on, its replay windows still refuse what opened) or is refused.
//
// The host draws a key per transport epoch, and epochs only go forward within a session (each
// display switch, pipeline rebuild or relay allocation is one), so what the book must hold to
// keep that rule stays small however long the session runs:
// - the newest kKeptKeys keys in full (cipher, sealers, replay windows): a route has one, a move
//   to the relay one more, and a host may give a recent one again;
// - of the older keys of the newest epoch only their fingerprint (a few bytes), to refuse them;
// - of older epochs nothing: a key of an epoch behind the newest one taken that is not kept in
//   full is refused by its epoch alone, whether it was seen before or not.
// A host honest about its epochs draws one or two keys per epoch; one that draws more than
// kMaxKeysPerEpoch within one epoch gets the rest refused until it moves to a new epoch, so what
// it can make the book hold is bounded without ever refusing a key of a new epoch.
//
// Not thread-safe: its owner guards it. Pure logic (the cipher contexts are the transport's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "transport/media_seal.h"

namespace quorvin::viewer {

// What this end holds of one media key: the sending side its punch answers and time echoes draw
// their sequences from, and the opener (with its replay windows) of what the host seals. Made by
// the book; once handed to the receive thread, its sealers and opener are used there only.
struct HeldMediaKey {
    MediaKey key;
    MediaKeyFingerprint fingerprint{};
    std::shared_ptr<SealingKey> sending;
    std::unique_ptr<MediaSealer> answerSealer;
    std::unique_ptr<MediaSealer> echoSealer;
    std::unique_ptr<MediaOpener> opener;
};

class MediaKeyBook {
public:
    // Keys held in full.
    static constexpr size_t kKeptKeys = 8;
    // Keys of one epoch at most; beyond them the epoch's further keys are refused.
    static constexpr size_t kMaxKeysPerEpoch = 64;

    enum class Verdict : uint8_t {
        Taken,     // `state` is the key's: the one it had, or a new one
        Refused,   // given before and let go of, of an epoch left, or one too many for its epoch
        Unusable,  // no cipher could be made for it (nothing was recorded)
    };
    struct Lookup {
        Verdict verdict = Verdict::Unusable;
        std::shared_ptr<HeldMediaKey> state;
        const char* why = "";  // the reason of a refusal, for a log line
    };

    // The state of `key`, or why it is refused.
    Lookup take(const MediaKey& key);
    // A new session: nothing of the last one's keys is held any more.
    void clear();

    // What is held (the bound a test checks): keys in full, and fingerprints.
    size_t keptKeys() const { return kept_.size(); }
    size_t fingerprints() const { return retired_.size(); }
    // The newest epoch a key was taken for, nullopt before the first.
    std::optional<uint32_t> newestEpoch() const { return newestEpoch_; }

private:
    std::deque<std::shared_ptr<HeldMediaKey>> kept_;  // oldest first
    // Fingerprints of the keys of newestEpoch_ let go of.
    std::vector<MediaKeyFingerprint> retired_;
    std::optional<uint32_t> newestEpoch_;
    size_t keysOfNewestEpoch_ = 0;
};

}  // namespace quorvin::viewer
