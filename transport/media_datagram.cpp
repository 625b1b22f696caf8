// Readers and writers of the media-socket datagrams and the receive-side classifier.
// Every reader checks the datagram's real length before it copies a byte.
#include "transport/media_datagram.h"

#include <algorithm>
#include <cstring>

namespace quorvin {

namespace {

// The fourth byte of the magic names the packet type. relayMagicLetter writes it and
// relayTypeOfLetter reads it, so a new type needs a case in both.
constexpr std::array<char, 3> kRelayMagicPrefix = {'Q', 'V', 'R'};

char relayMagicLetter(RelayPacketType type) {
    switch (type) {
        case RelayPacketType::Hello: return 'Y';
        case RelayPacketType::Ack: return 'A';
        case RelayPacketType::Error: return 'E';
    }
    // Reached only for a value outside the enum. relayTypeOfLetter does not know '?', so
    // parseRelayControl refuses such a packet.
    return '?';
}

// The type the fourth magic byte names, or 0 for none.
uint8_t relayTypeOfLetter(uint8_t letter) {
    switch (letter) {
        case 'Y': return static_cast<uint8_t>(RelayPacketType::Hello);
        case 'A': return static_cast<uint8_t>(RelayPacketType::Ack);
        case 'E': return static_cast<uint8_t>(RelayPacketType::Error);
        // No packet type has the value 0, so it can stand for "unknown letter".
        default: return 0;
    }
}

// The type of the value sets how many bytes are written, so changing a header field's type changes
// the wire. There is no bounds check: the caller must have made room for offset plus the field's
// size.
template <class T>
void put(uint8_t* base, size_t offset, const T& value) {
    // memcpy works at any alignment. The double at offset 12 could not be written portably through
    // a cast pointer.
    std::memcpy(base + offset, &value, sizeof value);
}

// The reading counterpart of put: it fills the whole of value, so the caller must first have
// checked that the datagram reaches that far.
template <class T>
void get(const uint8_t* base, size_t offset, T& value) {
    std::memcpy(&value, base + offset, sizeof value);
}

// The caller must provide kMediaHeaderBytes bytes at out. The wire fields have no gaps, so all 32
// of them are overwritten.
void writeHeaderBytes(const MediaPacketHeader& h, uint8_t* out) {
    using namespace media_wire;
    put(out, kFlags, h.flags);
    put(out, kScheme, h.scheme);
    put(out, kIndex, h.index);
    put(out, kK, h.k);
    put(out, kM, h.m);
    put(out, kWidth, h.width);
    put(out, kHeight, h.height);
    put(out, kEncodeTimeMs, h.encodeTimeMs);
    put(out, kFrameSeq, h.frameSeq);
    put(out, kLastShardLen, h.lastShardLen);
    put(out, kHashOrStamp, h.hashOrStamp);
}

}  // namespace

// A keyframe with a wall clock on display 2 gives 0x01 | 0x08 | 0x80 = 0x89. The audio bit 0x20 is
// never set, so classifyDatagram cannot take the result for audio, nor for a probe, whose first
// byte 0xFE contains that bit.
uint8_t videoFlags(bool keyframe, bool parity, bool wallClock, uint8_t display) {
    uint8_t flags = 0;
    if (keyframe) flags |= kMediaFlagKeyframe;
    if (parity) flags |= kMediaFlagParity;
    if (wallClock) flags |= kMediaFlagWallClock;
    // The mask keeps the shift inside bits 6 and 7: display 5 becomes 1 and gives 0x40.
    flags |= static_cast<uint8_t>((display & 0x3) << kMediaFlagDisplayShift);
    return flags;
}

std::optional<MediaPacketHeader> parseMediaHeader(std::span<const uint8_t> datagram) {
    // The length is the only check made here. Field values come back as they were sent, and range
    // checks are left to the caller.
    if (datagram.size() < kMediaHeaderBytes) return std::nullopt;
    using namespace media_wire;
    const uint8_t* in = datagram.data();
    MediaPacketHeader h;
    get(in, kFlags, h.flags);
    get(in, kScheme, h.scheme);
    get(in, kIndex, h.index);
    get(in, kK, h.k);
    get(in, kM, h.m);
    get(in, kWidth, h.width);
    get(in, kHeight, h.height);
    get(in, kEncodeTimeMs, h.encodeTimeMs);
    get(in, kFrameSeq, h.frameSeq);
    get(in, kLastShardLen, h.lastShardLen);
    get(in, kHashOrStamp, h.hashOrStamp);
    return h;
}

bool writeMediaHeader(const MediaPacketHeader& header, std::span<uint8_t> out) {
    // A buffer that is too short is left untouched.
    if (out.size() < kMediaHeaderBytes) return false;
    writeHeaderBytes(header, out.data());
    return true;
}

std::array<uint8_t, kVideoDatagramBytes> buildVideoDatagram(const MediaPacketHeader& header,
                                                            std::span<const uint8_t> payload) {
    // Zeroing the array up front supplies the padding: a 300-byte payload leaves bytes 332 to 1431
    // at zero.
    std::array<uint8_t, kVideoDatagramBytes> out{};
    writeHeaderBytes(header, out.data());
    // The cut does not alter the header: lastShardLen goes out as the caller set it, so it must
    // already describe the real payload.
    const size_t n = std::min(payload.size(), kMediaPayloadBytes);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(out.data() + kMediaHeaderBytes, payload.data(), n);
    return out;
}

MediaPacketHeader makeAudioHeader(uint16_t audioSeq, double monotonicMs, uint16_t payloadLen) {
    MediaPacketHeader header;
    header.flags = kMediaFlagAudio;
    // The same number goes into frameSeq below; parseAudioDatagram reads it back from index.
    header.index = audioSeq;
    header.k = kAudioKField;
    header.m = kAudioMField;
    header.encodeTimeMs = monotonicMs;
    header.frameSeq = audioSeq;
    header.lastShardLen = payloadLen;
    return header;
}

std::vector<uint8_t> buildAudioDatagram(uint16_t audioSeq, double monotonicMs, std::span<const uint8_t> opus) {
    // The upper limit of 1400 also makes the narrowing to uint16_t below lossless.
    if (opus.empty() || opus.size() > kMaxAudioPayloadBytes) return {};
    std::vector<uint8_t> out(kMediaHeaderBytes + opus.size());
    writeHeaderBytes(makeAudioHeader(audioSeq, monotonicMs, static_cast<uint16_t>(opus.size())), out.data());
    std::memcpy(out.data() + kMediaHeaderBytes, opus.data(), opus.size());
    return out;
}

std::optional<AudioDatagramView> parseAudioDatagram(std::span<const uint8_t> datagram) {
    const auto header = parseMediaHeader(datagram);
    if (!header || !header->isAudio()) return std::nullopt;
    const size_t payloadLen = header->lastShardLen;
    // parseMediaHeader has already ensured at least 32 bytes, so the subtraction cannot wrap. In a
    // 132-byte datagram a length of 100 passes and 101 is refused. Fewer bytes than the datagram
    // holds is accepted, and the rest is ignored.
    if (payloadLen == 0 || payloadLen > datagram.size() - kMediaHeaderBytes) return std::nullopt;
    // The payload is a view into the caller's buffer, not a copy, so it is valid only while that
    // buffer is alive and unchanged.
    return AudioDatagramView{header->index, datagram.subspan(kMediaHeaderBytes, payloadLen)};
}

std::vector<uint8_t> buildProbeDatagram(const ProbeHeader& header, size_t payloadBytes) {
    // The cap is 1496 - 32 = 1464 payload bytes. The default of 1200 makes a datagram of 1232
    // bytes.
    payloadBytes = std::min(payloadBytes, kMaxMediaDatagramBytes - kMediaHeaderBytes);
    std::vector<uint8_t> out(kMediaHeaderBytes + payloadBytes, kProbeFiller);
    // Work is done on a copy so that the magic is right whatever the caller left in that field.
    // Bytes 8 to 31 keep the filler.
    ProbeHeader stamped = header;
    stamped.magic = kProbeMagic;
    std::memcpy(out.data(), &stamped, sizeof stamped);
    return out;
}

std::optional<ProbeHeader> parseProbeDatagram(std::span<const uint8_t> datagram) {
    // The size is tested first, so an empty datagram is never indexed. Phase, index and counts are
    // returned unchecked.
    if (datagram.size() < kMediaHeaderBytes || datagram[0] != kProbeMagic) return std::nullopt;
    ProbeHeader header;
    std::memcpy(&header, datagram.data(), sizeof header);
    return header;
}

RelayControlPacket makeRelayControlPacket(RelayPacketType type, RelayRole role, uint32_t transportEpoch,
                                          uint64_t allocationId, const std::array<uint8_t, kRelayTokenBytes>& token,
                                          uint32_t status) {
    RelayControlPacket packet;
    // The letter and the type byte below come from the same argument, so they agree, as
    // parseRelayControl demands.
    packet.magic = {kRelayMagicPrefix[0], kRelayMagicPrefix[1], kRelayMagicPrefix[2], relayMagicLetter(type)};
    packet.version = kRelayVersion;
    packet.type = static_cast<uint8_t>(type);
    packet.role = static_cast<uint8_t>(role);
    packet.reserved = 0;
    packet.transportEpoch = transportEpoch;
    packet.allocationId = allocationId;
    packet.token = token;
    packet.status = status;
    return packet;
}

std::array<uint8_t, kRelayControlBytes> serializeRelayControl(const RelayControlPacket& packet) {
    using namespace relay_wire;
    // Fields are placed one by one because the struct in memory aligns allocationId to eight bytes
    // where the platform requires it, while the wire has it at 12.
    std::array<uint8_t, kRelayControlBytes> out{};
    uint8_t* o = out.data();
    put(o, kMagic, packet.magic);
    put(o, kVersion, packet.version);
    put(o, kType, packet.type);
    put(o, kRole, packet.role);
    put(o, kReserved, packet.reserved);
    put(o, kTransportEpoch, packet.transportEpoch);
    put(o, kAllocationId, packet.allocationId);
    put(o, kToken, packet.token);
    put(o, kStatus, packet.status);
    return out;
}

std::optional<RelayControlPacket> parseRelayControl(std::span<const uint8_t> datagram) {
    // The length must match exactly, unlike for media headers; this also covers the indexing and
    // every fixed-offset read below.
    if (datagram.size() != kRelayControlBytes) return std::nullopt;
    if (datagram[0] != 'Q' || datagram[1] != 'V' || datagram[2] != 'R') return std::nullopt;
    const uint8_t namedType = relayTypeOfLetter(datagram[3]);
    using namespace relay_wire;
    const uint8_t* in = datagram.data();
    RelayControlPacket packet;
    get(in, kMagic, packet.magic);
    get(in, kVersion, packet.version);
    get(in, kType, packet.type);
    get(in, kRole, packet.role);
    get(in, kReserved, packet.reserved);
    get(in, kTransportEpoch, packet.transportEpoch);
    get(in, kAllocationId, packet.allocationId);
    get(in, kToken, packet.token);
    get(in, kStatus, packet.status);
    // The type is stated twice, by letter and by number, and both must agree: "QVRA" with type 1
    // is refused.
    if (namedType == 0 || packet.version != kRelayVersion || packet.type != namedType) return std::nullopt;
    // The role is still a raw byte at this point, so it is checked before callers convert it to
    // RelayRole.
    if (packet.role != static_cast<uint8_t>(RelayRole::Host) && packet.role != static_cast<uint8_t>(RelayRole::Viewer)) {
        return std::nullopt;
    }
    return packet;
}

std::array<uint8_t, kTimeEchoBytes> buildTimeEcho(uint64_t hostStampMs, int64_t viewerWallMs) {
    TimeEchoPacket packet;
    packet.hostStampMs = hostStampMs;
    packet.viewerWallMs = viewerWallMs;
    std::array<uint8_t, kTimeEchoBytes> out{};
    // The marker and the seven zero bytes come from the struct's defaults. The zeros are a real
    // member rather than padding, so every byte sent has a defined value.
    std::memcpy(out.data(), &packet, kTimeEchoBytes);
    return out;
}

std::optional<TimeEchoPacket> parseTimeEcho(std::span<const uint8_t> datagram) {
    // The seven zero bytes are not checked, so a packet with other values there is still accepted.
    if (datagram.size() != kTimeEchoBytes || datagram[0] != kTimeEchoMarker) return std::nullopt;
    TimeEchoPacket packet;
    std::memcpy(&packet, datagram.data(), kTimeEchoBytes);
    return packet;
}

// The names are string literals, so the caller may keep the pointer and must not free it.
const char* datagramKindName(DatagramKind kind) {
    switch (kind) {
        case DatagramKind::RelayControl: return "relay-control";
        case DatagramKind::HolePunch: return "hole-punch";
        case DatagramKind::Probe: return "probe";
        case DatagramKind::Audio: return "audio";
        case DatagramKind::BadAudio: return "bad-audio";
        case DatagramKind::Video: return "video";
        case DatagramKind::TooShort: return "too-short";
        case DatagramKind::Oversize: return "oversize";
    }
    return "?";
}

DatagramKind classifyDatagram(std::span<const uint8_t> datagram) {
    const size_t len = datagram.size();
    if (len > kMaxMediaDatagramBytes) return DatagramKind::Oversize;
    // This must precede the media tests: a relay packet is 40 bytes long and starts with 'Q'
    // (0x51), which lacks the audio bit, so it would otherwise count as video.
    if (parseRelayControl(datagram)) return DatagramKind::RelayControl;
    // Only the first two bytes are compared, so the last two may differ from kHolePunchDatagram.
    // The test stands before the length check because four bytes would otherwise be too short.
    if (len == kHolePunchBytes && datagram[0] == 'Q' && datagram[1] == 'V') return DatagramKind::HolePunch;
    if (len < kMediaHeaderBytes) return DatagramKind::TooShort;
    // The probe's 0xFE also has the audio bit 0x20 set, so testing for audio first would turn
    // probes into audio or bad audio.
    if (datagram[0] == kProbeMagic) return DatagramKind::Probe;
    if ((datagram[0] & kMediaFlagAudio) != 0) {
        return parseAudioDatagram(datagram) ? DatagramKind::Audio : DatagramKind::BadAudio;
    }
    // Whatever is left counts as video, even a bare 32-byte header. Shard numbers and lengths are
    // not checked here, so the code that takes the video has to check them.
    return DatagramKind::Video;
}

}  // namespace quorvin
