/*
 * Makes transfer ids, checks offered names and sizes, reads typed values from a JSON message and
 * reads file chunks at computed offsets. The message accessors share one flag that starts true and
 * is only ever cleared, so a caller can read several keys and then ask once whether they were all
 * well formed. Chunk reads keep no position between calls, so chunks can be read in any order.
 */
#include "filetransfer/file_channel_protocol.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <limits>

#include "base/checked_json.h"

namespace quorvin::filetransfer {

namespace {
constexpr char kBase36[] = "0123456789abcdefghijklmnopqrstuvwxyz";
}

// The cap is tested first, so the rounding up in chunkCountFor cannot wrap for a huge size. 16385
// bytes need exactly 2 chunks, and an empty file needs 0.
bool offerSizeIsSound(uint64_t size, int64_t totalChunks) {
    return size <= kMaxFileSize && totalChunks >= 0 && totalChunks == chunkCountFor(size);
}

bool isSafeFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

std::string makeTransferId(uint64_t unixMs, uint32_t randomBits) {
    std::string time;
    do {
        // Digits come out lowest first, so each goes in front: 36 becomes "10". The loop body runs
        // at least once, which makes time zero "0" and not an empty string.
        time.insert(time.begin(), kBase36[unixMs % 36]);
        unixMs /= 36;
    } while (unixMs != 0);
    std::string tail;
    // The tail is always four characters, lowest digit first and padded with zeros: 37 gives
    // "1100".
    for (int i = 0; i < 4; ++i) {
        tail.push_back(kBase36[randomBits % 36]);
        randomBits /= 36;
    }
    return time + tail;
}

std::string generateTransferId() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Four uniform base-36 digits: draw below 36^4 by rejection so no digit is favoured.
    constexpr uint32_t kRange = 36u * 36u * 36u * 36u;
    // The largest multiple of 36^4 that fits, 4294778112. Draws from there up are thrown away,
    // since they would make the low remainders more likely.
    constexpr uint32_t kLimit = std::numeric_limits<uint32_t>::max() - std::numeric_limits<uint32_t>::max() % kRange;
    uint32_t r = 0;
    do {
        if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint32_t>(ms * 2654435761u);
    } while (r >= kLimit);
    return makeTransferId(static_cast<uint64_t>(ms < 0 ? 0 : ms), r % kRange);
}

std::string lastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Trailing slashes are gone by now, so "/a/b//" gives "b". A lone "/" is kept by the loop
    // above and gives "".
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Points into the caller's message, which must outlive the reader. A message that is not an object
// looks like one with absent keys here; ok() tells the two apart.
const nlohmann::json* MessageReader::member(std::string_view key) const {
    if (!message_.is_object()) return nullptr;
    auto it = message_.find(key);
    return it == message_.end() ? nullptr : &*it;
}

std::string MessageReader::text(std::string_view key, std::string fallback) {
    const auto* v = member(key);
    if (!v) return fallback;
    // A JSON null counts as present with the wrong kind, so it marks the message bad.
    if (!v->is_string()) {
        ok_ = false;
        return fallback;
    }
    return v->get<std::string>();
}

uint64_t MessageReader::unsignedNumber(std::string_view key) {
    const auto* v = member(key);
    if (!v) return 0;
    auto n = quorvin::checked::asNumber<uint64_t>(*v);
    if (!n) ok_ = false;
    return n.value_or(0);
}

int64_t MessageReader::integer(std::string_view key) {
    const auto* v = member(key);
    if (!v) return 0;
    auto n = quorvin::checked::asNumber<int64_t>(*v);
    if (!n) ok_ = false;
    return n.value_or(0);
}

int32_t MessageReader::integer32(std::string_view key) {
    const auto* v = member(key);
    if (!v) return 0;
    auto n = quorvin::checked::asNumber<int32_t>(*v);
    if (!n) ok_ = false;
    return n.value_or(0);
}

bool MessageReader::flag(std::string_view key) {
    const auto* v = member(key);
    if (!v) return false;
    if (!v->is_boolean()) {
        ok_ = false;
        return false;
    }
    return v->get<bool>();
}

std::optional<size_t> readFileChunk(int fd, uint64_t index, uint64_t size, std::vector<std::byte>& chunk) {
    return readFileChunk(fd, index, size, chunk, {});
}

std::optional<size_t> readFileChunk(int fd, uint64_t index, uint64_t size, std::vector<std::byte>& chunk,
                                    const ChunkReadFn& read) {
    const uint64_t offset = index * kChunkSize;
    // An offset equal to the size passes and yields length 0, so chunk 0 of an empty file succeeds
    // without a read.
    if (offset > size || chunk.size() < kChunkSize) return std::nullopt;
    // Only the last chunk can be short: with size 20000, chunk 1 starts at 16384 and has 3616
    // bytes.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kChunkSize, size - offset));
    size_t got = 0;
    while (got < length) {
        const off_t at = static_cast<off_t>(offset + got);
        const ssize_t n = read ? read(fd, chunk.data() + got, length - got, at)
                               : ::pread(fd, chunk.data() + got, length - got, at);
        if (n < 0 && errno == EINTR) continue;
        // Short reads go round the loop again; end of file or an error leaves it, and the length
        // check below then refuses the partial chunk.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != length) return std::nullopt;
    return length;
}

}  // namespace quorvin::filetransfer
