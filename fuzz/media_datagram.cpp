// Fuzzes the media-socket classifier and every datagram parser with arbitrary bytes: nothing may
// read outside the datagram, and whatever parses must write back to the bytes it came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fuzz/fuzz_seeds.h"
#include "transport/media_datagram.h"

using namespace quorvin;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void writeSeeds(const std::filesystem::path& folder) {
    std::vector<std::vector<uint8_t>> seeds;
    // Video: a data shard of a keyframe with its hash, and a parity shard with the wall clock.
    MediaPacketHeader video;
    video.flags = videoFlags(true, false, false, 1);
    video.k = 3;
    video.m = 1;
    video.width = 1920;
    video.height = 1080;
    video.encodeTimeMs = 4.5;
    video.frameSeq = 77;
    video.lastShardLen = 900;
    video.hashOrStamp = 0x1122334455667788ull;
    std::vector<uint8_t> payload(kMediaPayloadBytes, 0x42);
    auto built = buildVideoDatagram(video, payload);
    seeds.emplace_back(built.begin(), built.end());
    video.flags = videoFlags(false, true, true, 0);
    video.index = 0;
    video.hashOrStamp = 1'767'225'600'000ull;
    built = buildVideoDatagram(video, payload);
    seeds.emplace_back(built.begin(), built.begin() + 200);
    // Audio, a relay control datagram, a probe, a time echo and the hole punch.
    const uint8_t opus[] = {0xFC, 0xFF, 0xFE, 1, 2, 3};
    seeds.push_back(buildAudioDatagram(9, 1234.5, opus));
    const std::array<uint8_t, 16> token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const auto relay = serializeRelayControl(makeRelayControlPacket(RelayPacketType::Ack, RelayRole::Viewer, 3, 77, token, 5));
    seeds.emplace_back(relay.begin(), relay.end());
    std::vector<uint8_t> probe(64, kProbeFiller);
    probe[0] = kProbeMagic;
    probe[1] = kProbePhaseBurst;
    seeds.push_back(probe);
    const auto echo = buildTimeEcho(1'767'225'600'000ull, 1'767'225'600'020ull);
    seeds.emplace_back(echo.begin(), echo.end());
    seeds.push_back({'Q', 'V', 'H', 'P'});
    quorvin::fuzz::writeSeedFiles(folder, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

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
