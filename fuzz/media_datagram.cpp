// Fuzzes the media-socket classifier and every datagram parser with arbitrary bytes: nothing may
// read outside the datagram, and whatever parses must write back to the bytes it came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "transport/media_datagram.h"

using namespace quorvin;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The receive buffer is 1496 bytes; allow a little more so the oversize verdict is reached.
    if (size > kMaxMediaDatagramBytes + 64) return 0;
    const std::span<const uint8_t> dg(data, size);

    const DatagramKind kind = classifyDatagram(dg);
    check(datagramKindName(kind)[0] != '?');

    if (const auto header = parseMediaHeader(dg)) {
        uint8_t back[kMediaHeaderBytes];
        check(writeMediaHeader(*header, back));
        check(std::memcmp(back, data, kMediaHeaderBytes) == 0);
    } else {
        check(size < kMediaHeaderBytes);
    }

    if (const auto audio = parseAudioDatagram(dg)) {
        check(!audio->payload.empty());
        check(audio->payload.data() == data + kMediaHeaderBytes);
        check(audio->payload.size() <= size - kMediaHeaderBytes);
        // The probe marker 0xFE has the audio bit set; the probe rule comes first.
        check(kind == DatagramKind::Audio || kind == DatagramKind::Probe || kind == DatagramKind::Oversize);
    } else {
        check(kind != DatagramKind::Audio);
    }

    if (const auto relay = parseRelayControl(dg)) {
        const auto back = serializeRelayControl(*relay);
        check(size == back.size() && std::memcmp(back.data(), data, size) == 0);
        check(kind == DatagramKind::RelayControl);
    } else {
        check(kind != DatagramKind::RelayControl);
    }

    if (const auto probe = parseProbeDatagram(dg)) check(probe->magic == kProbeMagic);
    if (const auto echo = parseTimeEcho(dg)) {
        const auto back = buildTimeEcho(echo->hostStampMs, echo->viewerWallMs);
        check(std::memcmp(back.data() + 8, data + 8, 16) == 0);
    }

    if (kind == DatagramKind::Video) {
        check(size >= kMediaHeaderBytes && size <= kMaxMediaDatagramBytes);
        check((data[0] & kMediaFlagAudio) == 0);
        // A video datagram built from what was parsed carries the same header and payload prefix.
        const auto header = parseMediaHeader(dg);
        const auto rebuilt = buildVideoDatagram(*header, dg.subspan(kMediaHeaderBytes));
        const size_t payload = std::min(size - kMediaHeaderBytes, kMediaPayloadBytes);
        check(std::memcmp(rebuilt.data(), data, kMediaHeaderBytes + payload) == 0);
    }
    return 0;
}
