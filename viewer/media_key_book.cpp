// The keys of one session the viewer's media receiver holds: the newest in full, the older ones
// of the newest epoch by fingerprint, the rest refused by epoch.
#include "viewer/media_key_book.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace quorvin::viewer {

MediaKeyBook::Lookup MediaKeyBook::take(const MediaKey& key) {
    for (const auto& state : kept_) {
        if (state->key == key) return {Verdict::Taken, state, ""};
    }
    if (newestEpoch_ && key.epoch < *newestEpoch_) {
        // Epochs only go forward: a key of one left is either let go of (its replay windows gone)
        // or one the host never drew in that epoch's time.
        return {Verdict::Refused, nullptr, "its epoch is over"};
    }
    const bool sameEpoch = newestEpoch_ && key.epoch == *newestEpoch_;
    auto state = std::make_shared<HeldMediaKey>();
    state->key = key;
    try {
        state->fingerprint = mediaKeyFingerprint(key);
        if (sameEpoch && std::find(retired_.begin(), retired_.end(), state->fingerprint) != retired_.end()) {
            return {Verdict::Refused, nullptr, "it was let go of, and what it opened could be replayed"};
        }
        if (sameEpoch && keysOfNewestEpoch_ >= kMaxKeysPerEpoch) {
            return {Verdict::Refused, nullptr, "too many keys in one epoch"};
        }
        state->sending = std::make_shared<SealingKey>(key, SealDirection::ViewerToHost);
        state->answerSealer = std::make_unique<MediaSealer>(state->sending, SealStream::PunchAnswer);
        state->echoSealer = std::make_unique<MediaSealer>(state->sending, SealStream::TimeEcho);
        state->opener = std::make_unique<MediaOpener>(key, SealDirection::HostToViewer);
    } catch (const std::exception&) {
        // Without a cipher nothing is sealed or opened under the key: there is nothing to keep.
        return {Verdict::Unusable, nullptr, "no cipher could be made for it"};
    }
    if (!sameEpoch) {
        // A new epoch: every key before it is refused by its epoch from now on.
        newestEpoch_ = key.epoch;
        retired_.clear();
        keysOfNewestEpoch_ = 0;
    }
    ++keysOfNewestEpoch_;
    kept_.push_back(state);
    if (kept_.size() > kKeptKeys) {
        // The oldest goes. Of the newest epoch its fingerprint stays; of an older one, its epoch
        // already refuses it. A receive thread still using it keeps it alive until it moves on.
        const auto& oldest = kept_.front();
        if (oldest->key.epoch == *newestEpoch_) retired_.push_back(oldest->fingerprint);
        kept_.pop_front();
    }
    return {Verdict::Taken, std::move(state), ""};
}

void MediaKeyBook::clear() {
    kept_.clear();
    retired_.clear();
    newestEpoch_.reset();
    keysOfNewestEpoch_ = 0;
}

}  // namespace quorvin::viewer
