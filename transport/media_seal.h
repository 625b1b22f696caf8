// Sealing of the UDP media path. Every datagram a host and a viewer exchange on the media socket
// (video and parity shards, audio, probes, time echoes, the answer to a hole punch) travels
// sealed with AES-128-GCM under a key the host draws for the session's current transport epoch
// and hands to the viewer on the encrypted control channel. Only the two ends of a session can
// read a datagram or write one the other accepts; a relay forwards the sealed bytes unchanged.
//
// What stays plain: the viewer's own 4-byte punch (it only opens NAT mappings and proves
// nothing), the host's punch challenge (random bytes a viewer must answer sealed) and the relay
// control packets, which are between an end and the relay and carry the relay's own token.
//
// Sealed layout, little-endian:
//   0  marker 0xD5       1  direction (1 host to viewer, 2 viewer to host)
//   2  stream (kind)     3  clear bytes c (plaintext kept readable, authenticated)
//   4  epoch (u32)       8  sequence (u64, below 2^48)
//   16 c clear bytes, then the encrypted rest, then the 16-byte tag.
// The first 16 bytes and the clear bytes are the associated data. The nonce is the session salt
// XOR (direction, stream, 48-bit sequence, epoch): each stream of one key's sending side counts
// its own sequence from 1, so under one key no nonce repeats, and a new epoch brings a new key.
//
// What makes the nonce unique is the sending side, SealingKey: there is exactly one per key and
// direction at each end, held by whoever holds the key (the host's session, the viewer's
// receiver), and every sealer draws its sequences from it. The holder keeps the sending side of
// every key it was given for as long as that key could be installed again (the viewer's receiver:
// the whole session, also after it let the key's opener go), and a key installed again reuses it;
// only a key never given before starts from 1.
//
// A MediaSealer belongs to one sending thread and a MediaOpener to one receiving thread; each
// holds one cipher context made at construction, so sealing and opening allocate nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quorvin {

inline constexpr size_t kMediaKeyBytes = 16;
inline constexpr size_t kMediaSaltBytes = 12;
inline constexpr size_t kSealHeaderBytes = 16;
inline constexpr size_t kSealTagBytes = 16;
inline constexpr size_t kSealOverheadBytes = kSealHeaderBytes + kSealTagBytes;
inline constexpr uint8_t kSealMarker = 0xD5;
// Sequences stay below 2^48 (they share the nonce with the epoch); a stream that got there
// refuses to seal until the route is keyed again.
inline constexpr uint64_t kSealMaxSequence = (uint64_t{1} << 48) - 1;

enum class SealDirection : uint8_t { HostToViewer = 1, ViewerToHost = 2 };

// One counter of sequence numbers per kind of datagram a thread sends, so two threads of one
// end never share a counter (and never a nonce).
enum class SealStream : uint8_t {
    Video = 1,      // the frame sender: data and parity shards, repairs, keepalives
    Audio = 2,      // the audio sender
    Probe = 3,      // the bandwidth probe
    PunchAnswer = 4,  // the viewer's answer to a punch challenge
    TimeEcho = 5,   // the viewer's time echoes
    Control = 6,    // anything else a route sends
    // The frame senders of a session's extra displays: each display has a stream (a counter
    // and a replay window at the viewer) of its own, so one display's burst never pushes
    // another's datagrams in flight out of the window. Display 0 is Video.
    VideoDisplay1 = 7,
    VideoDisplay2 = 8,
    VideoDisplay3 = 9,
};
inline constexpr uint8_t kSealStreamCount = 10;  // 1..9 used
// The video stream of logical display `displayId` (0..3; larger ones wrap).
SealStream videoStreamOf(uint8_t displayId);

// Fills the span with unpredictable bytes. Tests pass a seeded source of their own.
using RandomFill = std::function<void(std::span<uint8_t>)>;
// The system's cryptographic generator (OpenSSL's RAND_bytes); throws when it fails.
RandomFill systemRandom();

struct MediaKey {
    std::array<uint8_t, kMediaKeyBytes> key{};
    std::array<uint8_t, kMediaSaltBytes> salt{};
    uint32_t epoch = 0;
    bool operator==(const MediaKey&) const = default;
};

// A fresh key and salt for `epoch`.
MediaKey drawMediaKey(uint32_t epoch, const RandomFill& random);
// Key then salt as 56 lower-case hex digits: the "mediaKey" field of the host's "udp-endpoint".
std::string mediaKeyText(const MediaKey& key);
// The inverse: exactly 56 hex digits (either case); anything else is nullopt.
std::optional<MediaKey> parseMediaKeyText(const std::string& text, uint32_t epoch);
// What tells one key from another without holding it: the first 16 bytes of a SHA-256 over its
// epoch, key and salt (no key material can be read back from it). Throws when the digest fails.
using MediaKeyFingerprint = std::array<uint8_t, 16>;
MediaKeyFingerprint mediaKeyFingerprint(const MediaKey& key);

// The plain fields of a sealed datagram, for the relay or a log line; nothing here is trusted
// until the datagram opens.
struct SealHeader {
    SealDirection direction = SealDirection::HostToViewer;
    uint8_t stream = 0;
    uint8_t clearBytes = 0;
    uint32_t epoch = 0;
    uint64_t sequence = 0;
};
// nullopt unless the datagram has the marker, a known direction and stream, and room for its
// header, clear bytes and tag.
std::optional<SealHeader> parseSealHeader(std::span<const uint8_t> datagram);
// Starts with the seal marker (the cheap test a classifier makes).
inline bool looksSealed(std::span<const uint8_t> datagram) {
    return datagram.size() >= kSealOverheadBytes && datagram[0] == kSealMarker;
}

// One end's sending side of one key: one counter of sequences per stream. Every sealer made from
// it draws its sequence numbers here, so threads sealing under one key (the senders of a
// session's displays, its audio, its probe; two threads on one stream too) never repeat a nonce.
// Its owner keeps it for as long as it may seal under the key; a second one for the same key
// would count from 1 again, which is why sealers share one.
class SealingKey {
public:
    SealingKey(const MediaKey& key, SealDirection direction) : key_(key), direction_(direction) {}
    const MediaKey& key() const { return key_; }
    SealDirection direction() const { return direction_; }
    uint32_t epoch() const { return key_.epoch; }
    // The next unused sequence of `stream`; 0 once they ran out (or for an unknown stream).
    uint64_t takeSequence(SealStream stream);

private:
    const MediaKey key_;
    const SealDirection direction_;
    std::array<std::atomic<uint64_t>, kSealStreamCount> next_{};
};

class MediaSealer {
public:
    // Throws when no cipher context can be made (out of memory, a broken library); a sending
    // thread uses make() instead.
    MediaSealer(std::shared_ptr<SealingKey> key, SealStream stream);
    // A sealer with a sending side of its own: for an end that seals under this key on one
    // thread only, and for tests.
    MediaSealer(const MediaKey& key, SealDirection direction, SealStream stream);
    // The same without throwing: null, and `why` says so, when the cipher cannot be keyed.
    static std::unique_ptr<MediaSealer> make(std::shared_ptr<SealingKey> key, SealStream stream,
                                             std::string* why = nullptr);
    ~MediaSealer();
    MediaSealer(const MediaSealer&) = delete;
    MediaSealer& operator=(const MediaSealer&) = delete;

    // Seals `plain` into `out` (which must not overlap it), keeping its first `clearBytes`
    // readable (at most 255 and at most plain.size()). Returns the sealed length (plain.size() +
    // kSealOverheadBytes), or 0 when `out` is too small, the arguments are out of range, the
    // sequences ran out or the cipher failed. Arguments it refuses take no sequence.
    size_t seal(std::span<const uint8_t> plain, std::span<uint8_t> out, size_t clearBytes = 0);

    uint32_t epoch() const { return key_->epoch(); }
    const std::shared_ptr<SealingKey>& key() const { return key_; }
    uint64_t sealed() const { return sealed_.load(std::memory_order_relaxed); }

private:
    struct Cipher;
    std::shared_ptr<SealingKey> key_;
    std::unique_ptr<Cipher> cipher_;
    SealStream stream_;
    std::atomic<uint64_t> sealed_{0};
};

// Why a datagram did not open; every reason but Opened drops it.
enum class OpenResult : uint8_t {
    Opened,
    NotSealed,   // no seal header (a plain datagram, or too short for one)
    Foreign,     // another direction, another epoch: not this key's
    Forged,      // failed authentication: altered, truncated, or sealed under another key
    Replayed,    // a sequence already opened, or older than the replay window
    TooLarge,    // no room in the caller's buffer (not the sender's doing: counted apart)
};
const char* openResultName(OpenResult result);

struct OpenCounters {
    std::atomic<uint64_t> opened{0};
    std::atomic<uint64_t> notSealed{0};
    std::atomic<uint64_t> foreign{0};
    std::atomic<uint64_t> forged{0};
    std::atomic<uint64_t> replayed{0};
    std::atomic<uint64_t> tooLarge{0};
    uint64_t dropped() const {
        return notSealed.load(std::memory_order_relaxed) + foreign.load(std::memory_order_relaxed) +
               forged.load(std::memory_order_relaxed) + replayed.load(std::memory_order_relaxed) +
               tooLarge.load(std::memory_order_relaxed);
    }
};

class MediaOpener {
public:
    // Sequences this far behind the newest opened one of a stream still open once; older ones
    // are refused as replays. Wide enough for the reordering of a paced keyframe burst.
    static constexpr uint64_t kReplayWindow = 1024;

    // Opens what the other end sealed: datagrams whose direction is `from`.
    MediaOpener(const MediaKey& key, SealDirection from);
    ~MediaOpener();
    MediaOpener(const MediaOpener&) = delete;
    MediaOpener& operator=(const MediaOpener&) = delete;

    // Checks and decrypts `sealed` into `out`; on Opened, `plain` is the datagram as its sender
    // wrote it (inside `out`) and `stream` its kind. Nothing is written to `plain` otherwise, and
    // whatever a datagram that failed its tag left in `out` is wiped.
    OpenResult open(std::span<const uint8_t> sealed, std::span<uint8_t> out, std::span<const uint8_t>& plain,
                    SealStream* stream = nullptr);

    uint32_t epoch() const { return epoch_; }
    const OpenCounters& counters() const { return counters_; }

private:
    bool fresh(uint8_t stream, uint64_t sequence) const;
    void remember(uint8_t stream, uint64_t sequence);
    OpenResult count(OpenResult result);

    struct Window {
        uint64_t newest = 0;
        std::array<uint64_t, kReplayWindow / 64> seen{};
    };
    struct Cipher;
    std::unique_ptr<Cipher> cipher_;
    std::array<uint8_t, kMediaSaltBytes> salt_{};
    uint32_t epoch_;
    SealDirection from_;
    std::array<Window, kSealStreamCount> windows_{};
    OpenCounters counters_;
};

// ---- The hole punch's challenge and its answer -----------------------------------------------
// The host's punch carries a fresh random challenge ("QVHC" and 16 random bytes, plain: it has to
// reach a viewer through NATs before anything else does). The viewer answers with the sealed
// "QVHA" and the same 16 bytes: only an end holding the session's key can write it, and an echo
// of the punch or of an earlier answer confirms nothing.
inline constexpr size_t kPunchChallengeBytes = 16;
inline constexpr size_t kPunchChallengeDatagramBytes = 4 + kPunchChallengeBytes;
inline constexpr size_t kPunchAnswerBytes = kPunchChallengeDatagramBytes + kSealOverheadBytes;
using PunchChallenge = std::array<uint8_t, kPunchChallengeBytes>;

std::array<uint8_t, kPunchChallengeDatagramBytes> buildPunchChallenge(const PunchChallenge& challenge);
// The challenge of exactly 20 bytes starting "QVHC"; nullopt otherwise.
std::optional<PunchChallenge> parsePunchChallenge(std::span<const uint8_t> datagram);
// The sealed answer to `challenge`; nullopt when the sealer refuses.
std::optional<std::array<uint8_t, kPunchAnswerBytes>> sealPunchAnswer(MediaSealer& sealer, const PunchChallenge& challenge);
// The challenge a sealed answer carries, when it opens as one; nullopt (counted by the opener
// when it did not open) otherwise.
std::optional<PunchChallenge> openPunchAnswer(MediaOpener& opener, std::span<const uint8_t> datagram);

}  // namespace quorvin
