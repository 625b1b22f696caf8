// Byte layouts of every datagram on the UDP media socket (video and audio media datagrams,
// bandwidth probe, hole punch, relay control, time echo) and the one classifier that sorts a
// received datagram. All fields are little-endian; nothing read here trusts a length on the wire.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "transport/fec_codec.h"

namespace quorvin {

// Fields are copied in host byte order, which is the wire order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "wire fields are copied in host order");

inline constexpr size_t kMediaHeaderBytes = 32;
inline constexpr size_t kMediaPayloadBytes = fec::kShardBytes;                    // 1400
inline constexpr size_t kVideoDatagramBytes = kMediaHeaderBytes + kMediaPayloadBytes;  // 1432
// The viewer's receive buffer; no datagram kind is larger.
inline constexpr size_t kMaxMediaDatagramBytes = 1496;
inline constexpr size_t kHolePunchBytes = 4;
inline constexpr size_t kRelayControlBytes = 40;
inline constexpr size_t kTimeEchoBytes = 24;

// ---- Media header (video and audio) -------------------------------------------------------
// Flag bits of MediaPacketHeader::flags.
inline constexpr uint8_t kMediaFlagKeyframe = 0x01;   // the frame is an IDR
inline constexpr uint8_t kMediaFlagParity = 0x04;     // this datagram carries parity shard `index`
inline constexpr uint8_t kMediaFlagWallClock = 0x08;  // hashOrStamp holds the host wall clock (ms)
inline constexpr uint8_t kMediaFlagAudio = 0x20;      // audio datagram (never on video)
inline constexpr int kMediaFlagDisplayShift = 6;      // bits 6-7: logical display 0..3

// The header as a plain value, naturally aligned so its fields can be bound to references. It is
// NOT a byte image of the wire (the double sits unaligned at offset 12 there): always convert
// with parseMediaHeader / writeMediaHeader, never memcpy.
struct MediaPacketHeader {
    uint8_t flags = 0;
    uint8_t scheme = 0;         // 0: Cauchy Reed-Solomon (or no parity); other: XOR groups
    uint16_t index = 0;         // data shard 0..k-1, or parity shard 0..m-1 with kMediaFlagParity
    uint16_t k = 0;             // data shards of the frame
    uint16_t m = 0;             // parity shards of the frame
    uint16_t width = 0;         // encoded picture size
    uint16_t height = 0;
    double encodeTimeMs = 0;    // host media clock when the encoder returned the frame
    uint16_t frameSeq = 0;      // per-target frame sequence, wraps 65535 -> 0
    uint16_t lastShardLen = 0;  // frame bytes in data shard k-1 (1..1400)
    uint64_t hashOrStamp = 0;   // FNV-1a 64 of the frame, or wall-clock ms with kMediaFlagWallClock

    bool isKeyframe() const { return (flags & kMediaFlagKeyframe) != 0; }
    bool isParity() const { return (flags & kMediaFlagParity) != 0; }
    bool hasWallClock() const { return (flags & kMediaFlagWallClock) != 0; }
    bool isAudio() const { return (flags & kMediaFlagAudio) != 0; }
    uint8_t displayIndex() const { return static_cast<uint8_t>(flags >> kMediaFlagDisplayShift); }
};

// Wire offsets of the header fields; each field follows the previous one without a gap.
namespace media_wire {
inline constexpr size_t kFlags = 0;
inline constexpr size_t kScheme = kFlags + sizeof(MediaPacketHeader::flags);
inline constexpr size_t kIndex = kScheme + sizeof(MediaPacketHeader::scheme);
inline constexpr size_t kK = kIndex + sizeof(MediaPacketHeader::index);
inline constexpr size_t kM = kK + sizeof(MediaPacketHeader::k);
inline constexpr size_t kWidth = kM + sizeof(MediaPacketHeader::m);
inline constexpr size_t kHeight = kWidth + sizeof(MediaPacketHeader::width);
inline constexpr size_t kEncodeTimeMs = kHeight + sizeof(MediaPacketHeader::height);
inline constexpr size_t kFrameSeq = kEncodeTimeMs + sizeof(MediaPacketHeader::encodeTimeMs);
inline constexpr size_t kLastShardLen = kFrameSeq + sizeof(MediaPacketHeader::frameSeq);
inline constexpr size_t kHashOrStamp = kLastShardLen + sizeof(MediaPacketHeader::lastShardLen);
inline constexpr size_t kEnd = kHashOrStamp + sizeof(MediaPacketHeader::hashOrStamp);
}  // namespace media_wire
static_assert(media_wire::kIndex == 2 && media_wire::kK == 4 && media_wire::kM == 6);
static_assert(media_wire::kWidth == 8 && media_wire::kHeight == 10 && media_wire::kEncodeTimeMs == 12);
static_assert(media_wire::kFrameSeq == 20 && media_wire::kLastShardLen == 22 && media_wire::kHashOrStamp == 24);
static_assert(media_wire::kEnd == kMediaHeaderBytes);
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559, "encodeTimeMs is an IEEE-754 double");

// Flags byte of a video datagram from its parts (display is masked to 0..3).
uint8_t videoFlags(bool keyframe, bool parity, bool wallClock, uint8_t display);

// Reads the header of any datagram of at least 32 bytes; nullopt when shorter.
std::optional<MediaPacketHeader> parseMediaHeader(std::span<const uint8_t> datagram);
// Writes the 32 header bytes to out[0..31]; out.size() must be >= 32 (returns false otherwise).
bool writeMediaHeader(const MediaPacketHeader& header, std::span<uint8_t> out);

// A whole 1432-byte video datagram: header, then `payload` (at most 1400 bytes, more is cut)
// zero-filled to 1400 bytes.
std::array<uint8_t, kVideoDatagramBytes> buildVideoDatagram(const MediaPacketHeader& header,
                                                            std::span<const uint8_t> payload);

// ---- Audio --------------------------------------------------------------------------------
inline constexpr uint16_t kAudioKField = 480;  // fixed value of the k field in audio headers
inline constexpr uint16_t kAudioMField = 2;    // fixed value of the m field in audio headers
inline constexpr size_t kMaxAudioPayloadBytes = kMediaPayloadBytes;

// Header of one audio datagram: flags 0x20, the sequence in index and frameSeq, the payload
// length in lastShardLen, zero elsewhere.
MediaPacketHeader makeAudioHeader(uint16_t audioSeq, double monotonicMs, uint16_t payloadLen);
// Header plus one Opus packet; empty when the packet is empty or longer than 1400 bytes.
std::vector<uint8_t> buildAudioDatagram(uint16_t audioSeq, double monotonicMs, std::span<const uint8_t> opus);

struct AudioDatagramView {
    uint16_t seq = 0;                  // from the index field
    std::span<const uint8_t> payload;  // exactly lastShardLen bytes inside the datagram
};
// nullopt unless the datagram is >= 32 bytes, has the audio flag, a non-zero payload length and
// that length fits inside the datagram.
std::optional<AudioDatagramView> parseAudioDatagram(std::span<const uint8_t> datagram);

// ---- Bandwidth probe ----------------------------------------------------------------------
inline constexpr uint8_t kProbeMagic = 0xFE;
inline constexpr uint8_t kProbeFiller = 0xAA;
inline constexpr uint8_t kProbePhaseBurst = 1;
inline constexpr uint8_t kProbePhaseSustained = 2;
inline constexpr size_t kDefaultProbePayloadBytes = 1200;

// Natural layout equals the wire layout (checked below), so it is copied whole.
struct ProbeHeader {
    uint8_t magic = kProbeMagic;
    uint8_t phase = 0;       // kProbePhaseBurst or kProbePhaseSustained
    uint16_t index = 0;      // burst 0..B-1, sustained B..T-1
    uint16_t total = 0;      // T
    uint16_t burstCount = 0; // B
};
static_assert(sizeof(ProbeHeader) == 8);
static_assert(offsetof(ProbeHeader, phase) == 1);
static_assert(offsetof(ProbeHeader, index) == 2);
static_assert(offsetof(ProbeHeader, total) == 4);
static_assert(offsetof(ProbeHeader, burstCount) == 6);

// 32 + payloadBytes bytes of 0xAA with the probe header in bytes 0..7; payloadBytes is capped
// so the datagram never exceeds kMaxMediaDatagramBytes.
std::vector<uint8_t> buildProbeDatagram(const ProbeHeader& header, size_t payloadBytes = kDefaultProbePayloadBytes);
// nullopt unless >= 32 bytes and byte 0 is 0xFE.
std::optional<ProbeHeader> parseProbeDatagram(std::span<const uint8_t> datagram);

// ---- Hole punch ---------------------------------------------------------------------------
inline constexpr std::array<uint8_t, kHolePunchBytes> kHolePunchDatagram = {'Q', 'V', 'H', 'P'};

// ---- Relay control ------------------------------------------------------------------------
enum class RelayPacketType : uint8_t { Hello = 1, Ack = 2, Error = 3 };
enum class RelayRole : uint8_t { Host = 1, Viewer = 2 };
inline constexpr uint8_t kRelayVersion = 1;
inline constexpr size_t kRelayTokenBytes = 16;

// A plain value like MediaPacketHeader: convert with parseRelayControl / serializeRelayControl.
struct RelayControlPacket {
    std::array<char, 4> magic{};  // "QVRY" hello/keepalive, "QVRA" ack, "QVRE" error
    uint8_t version = kRelayVersion;
    uint8_t type = 0;             // RelayPacketType; agrees with magic[3]
    uint8_t role = 0;             // RelayRole
    uint8_t reserved = 0;
    uint32_t transportEpoch = 0;
    uint64_t allocationId = 0;
    std::array<uint8_t, kRelayTokenBytes> token{};
    uint32_t status = 0;          // 0 in hellos; the relay's code in acks and errors
};

// An end bound at the relay whose hello comes from a new address (its NAT moved it) is not moved
// at once: the relay answers the new address with an acknowledgement of this status whose token
// field holds a nonce instead of the end's token, and moves the end only when a hello of this
// status carrying that nonce in its token field comes back from the same address. So an address
// that cannot answer (a forged source) never receives the end's traffic.
inline constexpr uint32_t kRelayStatusEcho = 2;

// Wire offsets of the relay packet fields (allocationId sits unaligned at 12 on the wire).
namespace relay_wire {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kVersion = kMagic + sizeof(RelayControlPacket::magic);
inline constexpr size_t kType = kVersion + sizeof(RelayControlPacket::version);
inline constexpr size_t kRole = kType + sizeof(RelayControlPacket::type);
inline constexpr size_t kReserved = kRole + sizeof(RelayControlPacket::role);
inline constexpr size_t kTransportEpoch = kReserved + sizeof(RelayControlPacket::reserved);
inline constexpr size_t kAllocationId = kTransportEpoch + sizeof(RelayControlPacket::transportEpoch);
inline constexpr size_t kToken = kAllocationId + sizeof(RelayControlPacket::allocationId);
inline constexpr size_t kStatus = kToken + sizeof(RelayControlPacket::token);
inline constexpr size_t kEnd = kStatus + sizeof(RelayControlPacket::status);
}  // namespace relay_wire
static_assert(relay_wire::kVersion == 4 && relay_wire::kType == 5 && relay_wire::kRole == 6);
static_assert(relay_wire::kReserved == 7 && relay_wire::kTransportEpoch == 8 && relay_wire::kAllocationId == 12);
static_assert(relay_wire::kToken == 20 && relay_wire::kStatus == 36 && relay_wire::kEnd == kRelayControlBytes);

// A packet of `type` with the matching magic, version 1, reserved 0.
RelayControlPacket makeRelayControlPacket(RelayPacketType type, RelayRole role, uint32_t transportEpoch,
                                          uint64_t allocationId, const std::array<uint8_t, kRelayTokenBytes>& token,
                                          uint32_t status = 0);
std::array<uint8_t, kRelayControlBytes> serializeRelayControl(const RelayControlPacket& packet);
// nullopt unless exactly 40 bytes, "QVR" + Y/A/E, version 1, type 1..3 matching the magic,
// role 1 or 2.
std::optional<RelayControlPacket> parseRelayControl(std::span<const uint8_t> datagram);

// ---- Time echo (viewer to host) -----------------------------------------------------------
inline constexpr uint8_t kTimeEchoMarker = 0x52;  // 'R'

// Natural layout equals the wire layout (checked below), so it is copied whole.
struct TimeEchoPacket {
    uint8_t marker = kTimeEchoMarker;
    std::array<uint8_t, 7> zero{};
    uint64_t hostStampMs = 0;   // wall-clock stamp of the video datagram that triggered it
    int64_t viewerWallMs = 0;   // viewer wall clock when sent
};
static_assert(sizeof(TimeEchoPacket) == kTimeEchoBytes);
static_assert(offsetof(TimeEchoPacket, hostStampMs) == 8);
static_assert(offsetof(TimeEchoPacket, viewerWallMs) == 16);

std::array<uint8_t, kTimeEchoBytes> buildTimeEcho(uint64_t hostStampMs, int64_t viewerWallMs);
// nullopt unless exactly 24 bytes with marker 0x52.
std::optional<TimeEchoPacket> parseTimeEcho(std::span<const uint8_t> datagram);

// ---- Classifier ---------------------------------------------------------------------------
enum class DatagramKind : uint8_t {
    RelayControl,  // to relay handling only
    HolePunch,     // 4 bytes starting "QV": dropped
    Probe,         // to the probe answer
    Audio,         // well-formed audio: parseAudioDatagram succeeds
    BadAudio,      // audio flag but payload length 0 or past the datagram end: dropped
    Video,         // to the decoder of header.displayIndex()
    TooShort,      // under 32 bytes and nothing above: dropped
    Oversize,      // longer than kMaxMediaDatagramBytes: no sender writes one; dropped
};
const char* datagramKindName(DatagramKind kind);

// Sorts one received datagram by the viewer's rules, first match wins: relay control, hole
// punch, probe, media (audio / video), too short.
DatagramKind classifyDatagram(std::span<const uint8_t> datagram);

}  // namespace quorvin
