// Fuzzes the media opener with arbitrary bytes, both as they come and with a valid seal header
// of the opener's epoch and direction in front (so the cipher runs on them): nothing may read or
// write outside the buffers, nothing forged may open, and a datagram that opens once never opens
// again.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "transport/media_datagram.h"
#include "transport/media_seal.h"

using namespace quorvin;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

MediaKey fixedKey() {
    MediaKey key;
    key.epoch = 7;
    for (size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<uint8_t>(i * 13 + 1);
    for (size_t i = 0; i < key.salt.size(); ++i) key.salt[i] = static_cast<uint8_t>(i * 7 + 3);
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxMediaDatagramBytes + 64) return 0;
    static const MediaKey key = fixedKey();
    static MediaOpener opener(key, SealDirection::HostToViewer);
    std::array<uint8_t, kMaxMediaDatagramBytes> out{};

    std::span<const uint8_t> plain;
    const OpenResult raw = opener.open({data, size}, out, plain);
    check(openResultName(raw)[0] != '?');
    // Without the key nobody writes a tag that holds.
    check(raw != OpenResult::Opened);
    check(plain.empty());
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
    const OpenResult framedResult = opener.open({framed.data(), kSealHeaderBytes + size}, out, plain);
    check(framedResult != OpenResult::Opened && plain.empty());

    // A real seal of the input opens once, whole, and is a replay the second time.
    static MediaSealer sealer(key, SealDirection::HostToViewer, SealStream::Video);
    if (size + kSealOverheadBytes <= kMaxMediaDatagramBytes) {
        std::array<uint8_t, kMaxMediaDatagramBytes> sealed{};
        const size_t clear = size > 0 ? data[0] % (std::min<size_t>(size, 255) + 1) : 0;
        const size_t n = sealer.seal({data, size}, sealed, clear);
        check(n == size + kSealOverheadBytes);
        check(opener.open({sealed.data(), n}, out, plain) == OpenResult::Opened);
        check(plain.size() == size && (size == 0 || std::memcmp(plain.data(), data, size) == 0));
        std::span<const uint8_t> again;
        check(opener.open({sealed.data(), n}, out, again) == OpenResult::Replayed && again.empty());
    }
    return 0;
}
