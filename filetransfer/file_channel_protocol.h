// The file-channel protocol both ends speak on the "file-transfer" data channel: its constants,
// transfer ids, chunk arithmetic, the checks on peer-supplied names and sizes, and the checked
// reading of a message's keys (a key of the wrong JSON kind drops the whole message).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvin::filetransfer {

// One binary message; small enough for every SCTP stack to carry unfragmented by the library.
inline constexpr size_t kChunkSize = 16384;
// Senders wait while more than this is queued on the channel, so a fast disk never fills the
// process with a whole file's worth of buffered chunks.
inline constexpr size_t kMaxBufferedBytes = 1048576;
// Flow control. A receiver that can report its disk's progress says so with "flowControl": true
// in the message that starts the transfer ("file-request" for a download, "file-accept" for an
// upload), a sender that can keep to it says so in its "file-offer". With both, the receiver
// sends "file-written" {transferId, bytes} as its disk takes the file, and the sender keeps at
// most kFlowWindowBytes sent and not yet written: the transfer goes at the disk's pace, pauses
// through a stall, and the receiver never holds more than the window. Without either end's
// word, the sender goes by its channel's buffer alone.
inline constexpr const char* kFlowControlKey = "flowControl";
inline constexpr size_t kFlowWindowBytes = size_t{4} << 20;
// A receiver reports its disk's progress each time this much more is written (and at the end).
inline constexpr uint64_t kFlowAckStepBytes = 256u << 10;
// A sender whose window stays full this long with no progress reported gives the transfer up:
// the receiving disk has stopped.
inline constexpr int64_t kFlowStallLimitMs = 60'000;
// What a sender answers a transfer with when the receiving end's disk fell that far behind, or
// stopped (the host's texts in "file-error" and the reason of the viewer's "file-cancel").
inline constexpr const char* kDiskTooSlowText = "Disk too slow";
inline constexpr const char* kDiskStalledText = "Disk not responding";

// A listing is sent as pages of at most this many bytes of entries each, so every page stays
// well below the channel's 64 KiB message limit with room for the folder's path beside it.
inline constexpr size_t kListingPageBytes = 32768;
// The most entries one listing carries: the viewer keeps them all until the last page, and a
// window of more rows is of no use to anyone.
inline constexpr size_t kMaxListingEntries = 200000;
// The largest file either end offers or accepts: far above any real transfer, and small enough
// that its chunk count fits the protocol's signed 32-bit "totalChunks".
inline constexpr uint64_t kMaxFileSize = uint64_t{1} << 40;

// ceil(size / 16384).
constexpr int64_t chunkCountFor(uint64_t size) { return static_cast<int64_t>((size + (kChunkSize - 1)) >> 14); }

// The offered size and chunk count make sense together: a size within the cap and exactly the
// chunk count that size needs. Nothing may be allocated or created for an offer that fails.
bool offerSizeIsSound(uint64_t size, int64_t totalChunks);

// A last path component a peer may name: not empty, not "." or "..", and without "/", "\" or
// NUL. Anything else could leave the folder it is meant for.
bool isSafeFileName(std::string_view name);

// A new transfer id: the Unix time in milliseconds in lower-case base 36, then four random
// base-36 characters.
std::string generateTransferId();
// The same with the time and the random source given (tests).
std::string makeTransferId(uint64_t unixMs, uint32_t randomBits);

// The last component of a "/" path ("" for "", the path itself when it has no "/").
std::string lastPathComponent(const std::string& path);

// Reads the keys of one message. Every accessor returns the default for an absent key; a key
// present with the wrong kind (or a number out of the target's range) marks the message bad,
// and the caller drops it whole.
class MessageReader {
public:
    explicit MessageReader(const nlohmann::json& message) : message_(message) {}

    std::string text(std::string_view key, std::string fallback = {});
    uint64_t unsignedNumber(std::string_view key);
    int64_t integer(std::string_view key);
    int32_t integer32(std::string_view key);
    bool flag(std::string_view key);
    bool has(std::string_view key) const { return message_.is_object() && message_.contains(key); }

    // False once any key had the wrong kind, or the message is not an object.
    bool ok() const { return ok_ && message_.is_object(); }

private:
    const nlohmann::json* member(std::string_view key) const;
    const nlohmann::json& message_;
    bool ok_ = true;
};

// Reads chunk `index` of a file of `size` bytes into `chunk` (kChunkSize long): the chunk's
// length, or nullopt when the file gave fewer bytes than that (it shrank or failed under the
// reader), so a short file is never sent as whole.
std::optional<size_t> readFileChunk(int fd, uint64_t index, uint64_t size, std::vector<std::byte>& chunk);
// Reads bytes at an offset as pread(2) does (tests put a disk that holds or fails a read there).
using ChunkReadFn = std::function<ssize_t(int fd, std::byte* data, size_t length, off_t offset)>;
// The same through `read`; an empty one is pread(2).
std::optional<size_t> readFileChunk(int fd, uint64_t index, uint64_t size, std::vector<std::byte>& chunk,
                                    const ChunkReadFn& read);

}  // namespace quorvin::filetransfer
