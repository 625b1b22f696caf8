// The media seal for stand-ins: a fixed key for tests that start one end by hand, a host-side
// sealer that seals what a fake host sends, and an opener that gives back what a real host sent.
// Every fake end speaks through these, never with bytes of its own.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "transport/media_datagram.h"
#include "transport/media_seal.h"

namespace quorvin::test {

// A fixed key (the epoch is the caller's): tests need no randomness to agree on one.
inline MediaKey testMediaKey(uint32_t epoch = 1) {
    MediaKey key;
    key.epoch = epoch;
    for (size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < key.salt.size(); ++i) key.salt[i] = static_cast<uint8_t>(0x50 + i);
    return key;
}

// The host's sending side of the test key, one for the whole test program: every stand-in host
// and every real sender a test keys with it draws its sequences here, as the senders of one
// session do, so no two of them ever send the same sequence (which a viewer refuses as a replay).
inline std::shared_ptr<SealingKey> testHostSealing() {
    static const auto sealing = std::make_shared<SealingKey>(testMediaKey(), SealDirection::HostToViewer);
    return sealing;
}

// Seals what one side sends, on one thread.
class Sealer {
public:
    explicit Sealer(std::shared_ptr<SealingKey> key = testHostSealing(), SealStream stream = SealStream::Video)
        : sealer_(std::move(key), stream) {}
    Sealer(const MediaKey& key, SealDirection direction, SealStream stream = SealStream::Video)
        : sealer_(key, direction, stream) {}
    std::vector<uint8_t> seal(std::span<const uint8_t> plain) {
        std::vector<uint8_t> out(plain.size() + kSealOverheadBytes);
        out.resize(sealer_.seal(plain, out));
        return out;
    }

private:
    MediaSealer sealer_;
};

// Opens what the other side sent, on one thread; nullopt for what does not open.
class Opener {
public:
    explicit Opener(const MediaKey& key, SealDirection from = SealDirection::HostToViewer) : opener_(key, from) {}
    std::optional<std::vector<uint8_t>> open(std::span<const uint8_t> sealed) {
        std::array<uint8_t, kMaxMediaDatagramBytes + kSealOverheadBytes> buffer{};
        std::span<const uint8_t> plain;
        if (opener_.open(sealed, buffer, plain) != OpenResult::Opened) return std::nullopt;
        return std::vector<uint8_t>(plain.begin(), plain.end());
    }
    const OpenCounters& counters() const { return opener_.counters(); }

private:
    MediaOpener opener_;
};

}  // namespace quorvin::test
