// Sealing and opening of media datagrams; see media_seal.h.
#include "transport/media_seal.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include <cstring>
#include <stdexcept>

namespace quorvin {

namespace {

// Frames, encrypts and authenticates datagrams with AES-128-GCM, and undoes that on the receiving
// end. A sealer takes a sequence number from a shared SealingKey, writes the plain header, derives
// the nonce from that header and the salt, then encrypts and appends the tag. An opener parses the
// same header, rebuilds the nonce, and lets the cipher check the tag before it records the
// sequence in that stream's replay window. The key helpers draw, print, parse and fingerprint the
// key and salt both ends must share. The punch functions at the end build on seal and open to
// answer a random challenge.
constexpr size_t kNonceBytes = 12;

// These four helpers copy through memcpy because a field inside a datagram need not sit at an
// address aligned for its integer type.
void putU32(uint8_t* out, uint32_t value) { std::memcpy(out, &value, sizeof(value)); }
void putU64(uint8_t* out, uint64_t value) { std::memcpy(out, &value, sizeof(value)); }
uint32_t getU32(const uint8_t* in) {
    uint32_t value = 0;
    std::memcpy(&value, in, sizeof(value));
    return value;
}
uint64_t getU64(const uint8_t* in) {
    uint64_t value = 0;
    std::memcpy(&value, in, sizeof(value));
    return value;
}

// The result guards array indexing: the sequence counters and the replay windows both have
// kSealStreamCount entries, and entry 0 stays unused.
bool knownStream(uint8_t stream) { return stream >= 1 && stream < kSealStreamCount; }

// Wipes what a failed open decrypted before its tag was checked.
void wipe(std::span<uint8_t> out, size_t bytes) { OPENSSL_cleanse(out.data(), std::min(bytes, out.size())); }

// salt XOR (direction, stream, sequence's low 48 bits, epoch).
std::array<uint8_t, kNonceBytes> nonceOf(const std::array<uint8_t, kMediaSaltBytes>& salt, uint8_t direction,
                                         uint8_t stream, uint64_t sequence, uint32_t epoch) {
    // The fields fill the 12 bytes exactly: 1 for direction, 1 for stream, 6 for the sequence, 4
    // for the epoch. Sealer and opener must build this identically, or the tag check fails.
    std::array<uint8_t, kNonceBytes> nonce{};
    nonce[0] = direction;
    nonce[1] = stream;
    // Low byte first: sequence 0x0102 gives nonce[2] = 0x02, nonce[3] = 0x01 and zeros up to
    // nonce[7]. Bits above the 48th are dropped, so two sequences 2^48 apart would collide; the
    // cap in takeSequence() keeps that from happening.
    for (int i = 0; i < 6; ++i) nonce[2 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    putU32(nonce.data() + 8, epoch);
    // XOR with a fixed salt is one-to-one, so distinct field values still give distinct nonces.
    for (size_t i = 0; i < kNonceBytes; ++i) nonce[i] ^= salt[i];
    return nonce;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit, which parseMediaKeyText() tests
// for before combining two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One AES-128-GCM context keyed once; each datagram only sets its nonce.
struct GcmContext {
    EVP_CIPHER_CTX* ctx = nullptr;
    GcmContext(const std::array<uint8_t, kMediaKeyBytes>& key, bool encrypt) {
        ctx = EVP_CIPHER_CTX_new();
        if (!ctx) throw std::runtime_error("no cipher context");
        // Only the cipher and key are set here. Later Init calls pass null for both, which keeps
        // this key schedule and replaces the nonce alone.
        const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr)
                               : EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
        if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1) {
            // A constructor that throws never gets its destructor run, so the context has to be
            // freed by hand here.
            EVP_CIPHER_CTX_free(ctx);
            throw std::runtime_error("cannot key the media cipher");
        }
    }
    ~GcmContext() { EVP_CIPHER_CTX_free(ctx); }
    // The struct owns a raw context pointer; a copy would free it twice.
    GcmContext(const GcmContext&) = delete;
    GcmContext& operator=(const GcmContext&) = delete;
};

}  // namespace

RandomFill systemRandom() {
    return [](std::span<uint8_t> out) {
        // An empty span is left alone. A failed draw throws instead of returning, so a caller
        // cannot go on with a buffer that was not filled.
        if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
            throw std::runtime_error("the system's random generator failed");
        }
    };
}

MediaKey drawMediaKey(uint32_t epoch, const RandomFill& random) {
    MediaKey key;
    key.epoch = epoch;
    // An exception from the random source passes straight through, so no half-drawn key is
    // returned. The key is drawn before the salt, an order a seeded source depends on for
    // repeatable results.
    random(key.key);
    random(key.salt);
    return key;
}

std::string mediaKeyText(const MediaKey& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * (kMediaKeyBytes + kMediaSaltBytes));
    for (uint8_t b : key.key) {
        // High half first: byte 0x3f becomes "3f". parseMediaKeyText() reads the pairs in the same
        // order, key before salt.
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    for (uint8_t b : key.salt) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::optional<MediaKey> parseMediaKeyText(const std::string& text, uint32_t epoch) {
    // With the length fixed at 2 * (16 + 12) = 56, the indexing in the loop below stays inside the
    // string.
    if (text.size() != 2 * (kMediaKeyBytes + kMediaSaltBytes)) return std::nullopt;
    MediaKey key;
    key.epoch = epoch;
    for (size_t i = 0; i < kMediaKeyBytes + kMediaSaltBytes; ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example "a3" gives hi = 10 and lo = 3, so 10 * 16 + 3 = 163. Bytes 0 to 15 go to the
        // key and bytes 16 to 27 to the salt.
        const auto byte = static_cast<uint8_t>(hi * 16 + lo);
        if (i < kMediaKeyBytes) {
            key.key[i] = byte;
        } else {
            key.salt[i - kMediaKeyBytes] = byte;
        }
    }
    return key;
}

MediaKeyFingerprint mediaKeyFingerprint(const MediaKey& key) {
    std::array<uint8_t, 4 + kMediaKeyBytes + kMediaSaltBytes> input{};
    // The epoch is hashed too, so the same key and salt under two epochs give different
    // fingerprints. The input is 4 + 16 + 12 = 32 bytes.
    for (int i = 0; i < 4; ++i) input[i] = static_cast<uint8_t>(key.epoch >> (8 * i));
    std::memcpy(input.data() + 4, key.key.data(), kMediaKeyBytes);
    std::memcpy(input.data() + 4 + kMediaKeyBytes, key.salt.data(), kMediaSaltBytes);
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const bool ok = EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1;
    // The buffer holds a copy of the key, so it is wiped before the check below, which may throw.
    OPENSSL_cleanse(input.data(), input.size());
    if (!ok || length < sizeof(MediaKeyFingerprint)) throw std::runtime_error("media key digest failed");
    MediaKeyFingerprint out{};
    std::memcpy(out.data(), digest.data(), out.size());
    return out;
}

std::optional<SealHeader> parseSealHeader(std::span<const uint8_t> datagram) {
    // looksSealed() also requires at least 32 bytes, which makes the fixed header offsets read
    // below valid.
    if (!looksSealed(datagram)) return std::nullopt;
    const uint8_t direction = datagram[1];
    if (direction != static_cast<uint8_t>(SealDirection::HostToViewer) &&
        direction != static_cast<uint8_t>(SealDirection::ViewerToHost)) {
        return std::nullopt;
    }
    if (!knownStream(datagram[2])) return std::nullopt;
    SealHeader header;
    header.direction = static_cast<SealDirection>(direction);
    header.stream = datagram[2];
    header.clearBytes = datagram[3];
    // The minimum grows with the clear bytes: a header announcing 20 of them needs 32 + 20 = 52
    // bytes. Without this, the size subtractions in MediaOpener::open() could wrap around.
    if (datagram.size() < kSealOverheadBytes + header.clearBytes) return std::nullopt;
    header.epoch = getU32(datagram.data() + 4);
    header.sequence = getU64(datagram.data() + 8);
    // Sealers start at 1, so 0 is never a real sequence; the upper bound matches what fits in the
    // nonce.
    if (header.sequence == 0 || header.sequence > kSealMaxSequence) return std::nullopt;
    return header;
}

// ---- sealer --------------------------------------------------------------------------------

struct MediaSealer::Cipher : GcmContext {
    using GcmContext::GcmContext;
};

SealStream videoStreamOf(uint8_t displayId) {
    // Only the low two bits count: display 5 gives 1 and so VideoDisplay1, while display 4 gives 0
    // and shares Video with display 0.
    switch (displayId & 3u) {
        case 1: return SealStream::VideoDisplay1;
        case 2: return SealStream::VideoDisplay2;
        case 3: return SealStream::VideoDisplay3;
        default: return SealStream::Video;
    }
}

uint64_t SealingKey::takeSequence(SealStream stream) {
    const auto index = static_cast<uint8_t>(stream);
    if (!knownStream(index)) return 0;
    // Counters start at 0 and hand out the value after the one they hold: the first is 1.
    std::atomic<uint64_t>& counter = next_[index];
    uint64_t used = counter.load(std::memory_order_relaxed);
    do {
        // The limit is tested again on each retry, because a failed exchange reloads `used`. A
        // plain fetch_add would keep counting past the limit; here the counter stops there and
        // each later call returns 0.
        if (used >= kSealMaxSequence) return 0;
    } while (!counter.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
    // If two threads both read 0, one stores 1 and returns 1; the other's exchange fails, it
    // reloads 1 and returns 2. Relaxed ordering is enough since only the uniqueness of the number
    // matters, not the visibility of other data.
    return used + 1;
}

// `key` must not be null. The cipher is keyed through key_, not the moved-from parameter, which
// relies on key_ being declared before cipher_ in the class.
MediaSealer::MediaSealer(std::shared_ptr<SealingKey> key, SealStream stream)
    : key_(std::move(key)), cipher_(std::make_unique<Cipher>(key_->key().key, true)), stream_(stream) {}

MediaSealer::MediaSealer(const MediaKey& key, SealDirection direction, SealStream stream)
    : MediaSealer(std::make_shared<SealingKey>(key, direction), stream) {}

std::unique_ptr<MediaSealer> MediaSealer::make(std::shared_ptr<SealingKey> key, SealStream stream, std::string* why) {
    try {
        // The constructor dereferences the key, so null is caught first and reported through the
        // same path as a cipher failure.
        if (!key) throw std::runtime_error("no key");
        return std::make_unique<MediaSealer>(std::move(key), stream);
    } catch (const std::exception& e) {
        if (why) *why = e.what();
    } catch (...) {
        if (why) *why = "unknown failure";
    }
    return nullptr;
}

MediaSealer::~MediaSealer() = default;

size_t MediaSealer::seal(std::span<const uint8_t> plain, std::span<uint8_t> out, size_t clearBytes) {
    // The clear length travels in a single header byte, hence the limit of 255.
    if (clearBytes > 255 || clearBytes > plain.size()) return 0;
    // OpenSSL takes lengths as int; this bound keeps the casts below from overflowing.
    if (plain.size() > static_cast<size_t>(INT32_MAX) - kSealOverheadBytes) return 0;
    const size_t total = plain.size() + kSealOverheadBytes;
    if (out.size() < total) return 0;
    // Taken only after the argument checks, so a refused call uses up nothing. If the cipher fails
    // later, the number is lost, not handed back: reusing it could repeat a nonce.
    const uint64_t sequence = key_->takeSequence(stream_);
    if (sequence == 0) return 0;
    const uint32_t epoch = key_->epoch();
    uint8_t* o = out.data();
    o[0] = kSealMarker;
    o[1] = static_cast<uint8_t>(key_->direction());
    o[2] = static_cast<uint8_t>(stream_);
    o[3] = static_cast<uint8_t>(clearBytes);
    putU32(o + 4, epoch);
    putU64(o + 8, sequence);
    // The clear bytes must be in place before the associated data is fed in, since that is read
    // from the output buffer.
    if (clearBytes > 0) std::memmove(o + kSealHeaderBytes, plain.data(), clearBytes);
    const auto nonce = nonceOf(key_->key().salt, o[1], o[2], sequence, epoch);
    EVP_CIPHER_CTX* ctx = cipher_->ctx;
    int length = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return 0;
    // A null output makes this associated data: authenticated but not encrypted. With 100 plain
    // bytes of which 12 are clear, it covers 28 bytes, 88 encrypted bytes follow at offset 28, the
    // tag sits at 116, and the total is 132.
    if (EVP_EncryptUpdate(ctx, nullptr, &length, o, static_cast<int>(kSealHeaderBytes + clearBytes)) != 1) return 0;
    const size_t secret = plain.size() - clearBytes;
    uint8_t* body = o + kSealHeaderBytes + clearBytes;
    if (secret > 0 &&
        EVP_EncryptUpdate(ctx, body, &length, plain.data() + clearBytes, static_cast<int>(secret)) != 1) {
        return 0;
    }
    // GCM has no padding, so the final step writes no bytes and only completes the tag, which the
    // next call stores at the same position.
    if (EVP_EncryptFinal_ex(ctx, body + secret, &length) != 1) return 0;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagBytes), body + secret) != 1) return 0;
    sealed_.fetch_add(1, std::memory_order_relaxed);
    return total;
}

// ---- opener --------------------------------------------------------------------------------

struct MediaOpener::Cipher : GcmContext {
    using GcmContext::GcmContext;
};

MediaOpener::MediaOpener(const MediaKey& key, SealDirection from)
    : cipher_(std::make_unique<Cipher>(key.key, false)), salt_(key.salt), epoch_(key.epoch), from_(from) {}

MediaOpener::~MediaOpener() = default;

const char* openResultName(OpenResult result) {
    switch (result) {
        case OpenResult::Opened: return "opened";
        case OpenResult::NotSealed: return "not sealed";
        case OpenResult::Foreign: return "another route's";
        case OpenResult::Forged: return "failed authentication";
        case OpenResult::Replayed: return "replayed";
        case OpenResult::TooLarge: return "too large";
    }
    return "?";
}

// Hands its argument back so that open() can count and return in one expression; each of its exits
// passes through here exactly once.
OpenResult MediaOpener::count(OpenResult result) {
    switch (result) {
        case OpenResult::Opened: counters_.opened.fetch_add(1, std::memory_order_relaxed); break;
        case OpenResult::NotSealed: counters_.notSealed.fetch_add(1, std::memory_order_relaxed); break;
        case OpenResult::Foreign: counters_.foreign.fetch_add(1, std::memory_order_relaxed); break;
        case OpenResult::Forged: counters_.forged.fetch_add(1, std::memory_order_relaxed); break;
        case OpenResult::TooLarge: counters_.tooLarge.fetch_add(1, std::memory_order_relaxed); break;
        case OpenResult::Replayed: counters_.replayed.fetch_add(1, std::memory_order_relaxed); break;
    }
    return result;
}

bool MediaOpener::fresh(uint8_t stream, uint64_t sequence) const {
    const Window& w = windows_[stream];
    // A window starts with newest = 0, so a stream's first sequence always passes here. This test
    // also keeps the subtraction below from wrapping.
    if (sequence > w.newest) return true;
    // With newest at 2000, sequence 977 is 1023 behind and is still looked up, while 976 is 1024
    // behind and refused.
    if (w.newest - sequence >= kReplayWindow) return false;
    const uint64_t slot = sequence % kReplayWindow;
    // Each sequence has one bit: 977 maps to slot 977, which is bit 17 of word 15.
    return (w.seen[slot / 64] & (uint64_t{1} << (slot % 64))) == 0;
}

void MediaOpener::remember(uint8_t stream, uint64_t sequence) {
    Window& w = windows_[stream];
    if (sequence > w.newest) {
        // The slots the window slides over belong to sequences never seen: clear them.
        if (sequence - w.newest >= kReplayWindow) {
            // After a jump of 1024 or more, even the previous newest is out of the window, so no
            // old bit matters. This also bounds the loop in the other branch.
            w.seen.fill(0);
        } else {
            // Moving from 1029 to 1033 clears slots 6 to 8, which may still hold the bits of
            // sequences 6 to 8. Left set, they would make 1030 look replayed when it arrives late.
            for (uint64_t s = w.newest + 1; s < sequence; ++s) {
                const uint64_t slot = s % kReplayWindow;
                w.seen[slot / 64] &= ~(uint64_t{1} << (slot % 64));
            }
        }
        w.newest = sequence;
    }
    // A late sequence inside the window comes straight here: its bit is set and newest does not
    // move back.
    const uint64_t slot = sequence % kReplayWindow;
    w.seen[slot / 64] |= uint64_t{1} << (slot % 64);
}

OpenResult MediaOpener::open(std::span<const uint8_t> sealed, std::span<uint8_t> out, std::span<const uint8_t>& plain,
                             SealStream* stream) {
    const auto header = parseSealHeader(sealed);
    if (!header) return count(OpenResult::NotSealed);
    if (header->direction != from_ || header->epoch != epoch_) return count(OpenResult::Foreign);
    // The header is not authenticated yet, so this only reads the window; it saves decrypting a
    // datagram that would be refused anyway.
    if (!fresh(header->stream, header->sequence)) return count(OpenResult::Replayed);
    const size_t plainSize = sealed.size() - kSealOverheadBytes;
    // The window is untouched at this point, so the same datagram can still be opened with a
    // larger buffer.
    if (out.size() < plainSize || sealed.size() > static_cast<size_t>(INT32_MAX)) return count(OpenResult::TooLarge);

    const size_t clear = header->clearBytes;
    const size_t secret = plainSize - clear;
    const uint8_t* in = sealed.data();
    const uint8_t* body = in + kSealHeaderBytes + clear;
    const auto nonce = nonceOf(salt_, in[1], in[2], header->sequence, header->epoch);
    EVP_CIPHER_CTX* ctx = cipher_->ctx;
    int length = 0;
    // GCM decrypts into `out` before the tag can be checked (at the final step): a datagram that
    // fails it has left unauthenticated bytes there, which are wiped, and the caller's span is
    // only set on success.
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes),
                            const_cast<uint8_t*>(body + secret)) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &length, in, static_cast<int>(kSealHeaderBytes + clear)) != 1) {
        return count(OpenResult::Forged);
    }
    if (secret > 0 && EVP_DecryptUpdate(ctx, out.data() + clear, &length, body, static_cast<int>(secret)) != 1) {
        wipe(out.subspan(clear), secret);
        return count(OpenResult::Forged);
    }
    // This is where the tag is compared. It also runs when there is nothing encrypted, so a
    // datagram made up entirely of clear bytes is still authenticated.
    if (EVP_DecryptFinal_ex(ctx, out.data() + clear + secret, &length) != 1) {
        wipe(out.subspan(clear), secret);
        return count(OpenResult::Forged);
    }
    if (clear > 0) std::memmove(out.data(), in + kSealHeaderBytes, clear);
    // Must come after the tag check. Recorded earlier, a forged header with a high sequence would
    // push the window forward and cause genuine datagrams to be refused.
    remember(header->stream, header->sequence);
    plain = std::span<const uint8_t>(out.data(), plainSize);
    if (stream) *stream = static_cast<SealStream>(header->stream);
    return count(OpenResult::Opened);
}

// ---- punch challenge and answer ------------------------------------------------------------

namespace {
constexpr std::array<uint8_t, 4> kChallengeMagic = {'Q', 'V', 'H', 'C'};
constexpr std::array<uint8_t, 4> kAnswerMagic = {'Q', 'V', 'H', 'A'};
}  // namespace

std::array<uint8_t, kPunchChallengeDatagramBytes> buildPunchChallenge(const PunchChallenge& challenge) {
    std::array<uint8_t, kPunchChallengeDatagramBytes> out{};
    std::memcpy(out.data(), kChallengeMagic.data(), kChallengeMagic.size());
    std::memcpy(out.data() + kChallengeMagic.size(), challenge.data(), challenge.size());
    return out;
}

std::optional<PunchChallenge> parsePunchChallenge(std::span<const uint8_t> datagram) {
    // The size is tested first, so the comparison never reads past a short datagram.
    if (datagram.size() != kPunchChallengeDatagramBytes ||
        std::memcmp(datagram.data(), kChallengeMagic.data(), kChallengeMagic.size()) != 0) {
        return std::nullopt;
    }
    PunchChallenge challenge{};
    std::memcpy(challenge.data(), datagram.data() + kChallengeMagic.size(), challenge.size());
    return challenge;
}

std::optional<std::array<uint8_t, kPunchAnswerBytes>> sealPunchAnswer(MediaSealer& sealer,
                                                                     const PunchChallenge& challenge) {
    std::array<uint8_t, kPunchChallengeDatagramBytes> plain{};
    std::memcpy(plain.data(), kAnswerMagic.data(), kAnswerMagic.size());
    std::memcpy(plain.data() + kAnswerMagic.size(), challenge.data(), challenge.size());
    std::array<uint8_t, kPunchAnswerBytes> out{};
    // The sealer must have been made for SealStream::PunchAnswer: nothing here checks that, and
    // openPunchAnswer() rejects other streams. The sealed length is 20 + 32 = 52 bytes, and the
    // magic is encrypted too because no clear bytes are asked for.
    if (sealer.seal(plain, out) != out.size()) return std::nullopt;
    return out;
}

std::optional<PunchChallenge> openPunchAnswer(MediaOpener& opener, std::span<const uint8_t> datagram) {
    std::array<uint8_t, kPunchChallengeDatagramBytes> buffer{};
    std::span<const uint8_t> plain;
    SealStream stream{};
    // A datagram of another size is turned away before the opener sees it, so it is neither
    // counted nor given a place in the replay window.
    if (datagram.size() != kPunchAnswerBytes) return std::nullopt;
    if (opener.open(datagram, buffer, plain, &stream) != OpenResult::Opened) return std::nullopt;
    // A datagram refused here did open, so it has been counted as opened and its sequence is
    // spent.
    if (stream != SealStream::PunchAnswer || plain.size() != kPunchChallengeDatagramBytes ||
        std::memcmp(plain.data(), kAnswerMagic.data(), kAnswerMagic.size()) != 0) {
        return std::nullopt;
    }
    PunchChallenge challenge{};
    std::memcpy(challenge.data(), plain.data() + kAnswerMagic.size(), challenge.size());
    // The challenge is returned as received; comparing it with the one that was sent is up to the
    // caller.
    return challenge;
}

}  // namespace quorvin
