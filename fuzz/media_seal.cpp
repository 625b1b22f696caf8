// Fuzzes the media seal's readers with arbitrary bytes: the opener, both on the bytes as they
// come and with a valid seal header of its epoch and direction in front (so the cipher runs on
// them); the punch challenge and the sealed punch answer; and the key text of "udp-endpoint" and
// "media-key". Nothing may read or write outside the buffers, nothing forged may open, a datagram
// that opens once never opens again, and a key text that reads writes back as the same text.
// Every input gets an opener and sealers of its own, so a saved input replays exactly.
//
// Input: one selector byte, then the bytes: selector % 4 == 3 reads the rest as a key text, with
// the next byte as the epoch; anything else runs the datagram checks on the rest.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "transport/media_datagram.h"
#include "transport/media_seal.h"

using namespace quorvin;

namespace {

// Stops the run at a broken promise, naming the line, since the optimised build's stack has none.
#define check(ok) checkAt((ok), __LINE__)
void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "media_seal: check at line %d failed\n", line);
        std::abort();
    }
}

MediaKey fixedKey() {
    MediaKey key;
    key.epoch = 7;
    for (size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<uint8_t>(i * 13 + 1);
    for (size_t i = 0; i < key.salt.size(); ++i) key.salt[i] = static_cast<uint8_t>(i * 7 + 3);
    return key;
}

void keyText(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const uint32_t epoch = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto key = parseMediaKeyText(text, epoch);
    if (!key) return;
    check(text.size() == 2 * (kMediaKeyBytes + kMediaSaltBytes));
    check(key->epoch == epoch);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    });
    check(mediaKeyText(*key) == lower);
}

void datagrams(const uint8_t* data, size_t size) {
    const MediaKey key = fixedKey();
    MediaOpener opener(key, SealDirection::HostToViewer);
    std::array<uint8_t, kMaxMediaDatagramBytes> out{};

    std::span<const uint8_t> plain;
    const OpenResult raw = opener.open({data, size}, out, plain);
    check(openResultName(raw)[0] != '?');
    // Only a datagram sealed under the key opens (a seed is one), then as a whole minus the
    // overhead, and never a second time; nothing else writes its plain bytes.
    if (raw == OpenResult::Opened) {
        check(plain.size() + kSealOverheadBytes == size);
        std::span<const uint8_t> again;
        check(opener.open({data, size}, out, again) == OpenResult::Replayed && again.empty());
    } else {
        check(plain.empty());
    }
    (void)parseSealHeader({data, size});

    // The same bytes behind a header the opener would take: its epoch and direction, a stream
    // and clear count from the input.
    std::array<uint8_t, kMaxMediaDatagramBytes + 64 + kSealHeaderBytes> framed{};
    framed[0] = kSealMarker;
    framed[1] = static_cast<uint8_t>(SealDirection::HostToViewer);
    framed[2] = static_cast<uint8_t>(1 + (size > 0 ? data[0] % 6 : 0));
    framed[3] = size > 1 ? data[1] : 0;
    std::memcpy(framed.data() + 4, &key.epoch, sizeof(key.epoch));
    const uint64_t sequence = 1 + (size > 2 ? data[2] : 0);
    std::memcpy(framed.data() + 8, &sequence, sizeof(sequence));
    if (size > 0) std::memcpy(framed.data() + kSealHeaderBytes, data, size);
    plain = {};
    const OpenResult framedResult = opener.open({framed.data(), kSealHeaderBytes + size}, out, plain);
    check(framedResult != OpenResult::Opened && plain.empty());

    // A real seal of the input opens once, whole, and is a replay the second time.
    MediaSealer sealer(key, SealDirection::HostToViewer, SealStream::Video);
    if (size + kSealOverheadBytes <= kMaxMediaDatagramBytes) {
        std::array<uint8_t, kMaxMediaDatagramBytes> sealed{};
        const size_t clear = size > 0 ? data[0] % (std::min<size_t>(size, 255) + 1) : 0;
        const size_t n = sealer.seal({data, size}, sealed, clear);
        check(n == size + kSealOverheadBytes);
        // An opener of its own: the input itself may have been a seal at the same sequence.
        MediaOpener fresh(key, SealDirection::HostToViewer);
        check(fresh.open({sealed.data(), n}, out, plain) == OpenResult::Opened);
        check(plain.size() == size && (size == 0 || std::memcmp(plain.data(), data, size) == 0));
        std::span<const uint8_t> again;
        check(fresh.open({sealed.data(), n}, out, again) == OpenResult::Replayed && again.empty());
    }

    // The host's punch challenge: exactly what its builder writes reads back.
    if (const auto challenge = parsePunchChallenge({data, size})) {
        const auto rebuilt = buildPunchChallenge(*challenge);
        check(size == rebuilt.size() && std::memcmp(rebuilt.data(), data, size) == 0);
    }
    // The viewer's answer, as the host reads it: forged bytes never open as one; the real answer
    // to the input's challenge bytes opens once, with those bytes.
    MediaOpener answers(key, SealDirection::ViewerToHost);
    if (const auto read = openPunchAnswer(answers, {data, size})) {
        // A true answer (a seed is one) opens once.
        check(!openPunchAnswer(answers, {data, size}));
    }
    PunchChallenge challenge{};
    std::memcpy(challenge.data(), data, std::min(size, challenge.size()));
    MediaSealer viewer(key, SealDirection::ViewerToHost, SealStream::PunchAnswer);
    const auto answer = sealPunchAnswer(viewer, challenge);
    check(answer.has_value());
    MediaOpener host(key, SealDirection::ViewerToHost);
    const auto opened = openPunchAnswer(host, *answer);
    check(opened && *opened == challenge);
    check(!openPunchAnswer(host, *answer));
    // Sealed by the host's side (an echo of its own direction) it is no answer.
    MediaSealer hostSide(key, SealDirection::HostToViewer, SealStream::PunchAnswer);
    const auto echoed = sealPunchAnswer(hostSide, challenge);
    check(!echoed || !openPunchAnswer(host, *echoed));
}

// A seed of one tag byte and the bytes after it, made at its final size: GCC 12 misreads an
// insert at the end of a one-byte vector as reading past its source.
std::vector<uint8_t> tagged(uint8_t tag, const uint8_t* bytes, size_t n) {
    std::vector<uint8_t> out(1 + n);
    out[0] = tag;
    std::copy(bytes, bytes + n, out.begin() + 1);
    return out;
}

void writeSeeds(const std::filesystem::path& folder) {
    const MediaKey key = fixedKey();
    std::vector<std::vector<uint8_t>> seeds;
    // A key text of epoch 7, and one in upper case.
    std::string text = mediaKeyText(key);
    std::vector<uint8_t> keySeed = {3, 7};
    keySeed.insert(keySeed.end(), text.begin(), text.end());
    seeds.push_back(keySeed);
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    keySeed = {7, 7};
    keySeed.insert(keySeed.end(), text.begin(), text.end());
    seeds.push_back(keySeed);
    // A punch challenge, a sealed answer and a sealed video datagram.
    PunchChallenge challenge{};
    for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(i * 17);
    const auto built = buildPunchChallenge(challenge);
    seeds.push_back(tagged(0, built.data(), built.size()));
    MediaSealer viewer(key, SealDirection::ViewerToHost, SealStream::PunchAnswer);
    const auto answer = sealPunchAnswer(viewer, challenge);
    seeds.push_back(tagged(1, answer->data(), answer->size()));
    MediaSealer video(key, SealDirection::HostToViewer, SealStream::Video);
    std::array<uint8_t, 64> plain{};
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
    std::array<uint8_t, 64 + kSealOverheadBytes> sealed{};
    const size_t n = video.seal(plain, sealed, 8);
    seeds.push_back(tagged(2, sealed.data(), n));
    quorvin::fuzz::writeSeedFiles(folder, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxMediaDatagramBytes + 64) return 0;
    if (data[0] % 4 == 3) {
        keyText(data + 1, size - 1);
    } else {
        datagrams(data + 1, size - 1);
    }
    return 0;
}
