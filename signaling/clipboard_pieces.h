// Clipboard text longer than one data-channel message carries, sent as ordered pieces on the
// reliable, ordered clipboard channel and put together again on the other side. The peer
// connection refuses a message above kMaxChannelMessageBytes, and the engine beneath it hands a
// longer one over in parts it does not mark, so a long "clipboard-sync" goes out as a run of
// "clipboard-sync-part" messages instead:
//   {"type": "clipboard-sync-part", "id": <text number>, "index": <0..count-1>,
//    "count": <pieces>, "content": <this piece of the text>}
// Pure logic: no engine, no lock (the assembler's one user feeds it in message order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvin::signaling::clipboard_pieces {

using json = nlohmann::json;

inline constexpr const char* kSyncType = "clipboard-sync";
inline constexpr const char* kPartType = "clipboard-sync-part";
// The largest message the peer connection takes (a longer one is refused).
inline constexpr size_t kMaxChannelMessageBytes = 65536;
// Text bytes in one piece: even with every byte escaped as \u00XX (six bytes) a piece's message
// stays below kMaxChannelMessageBytes.
inline constexpr size_t kPieceTextBytes = 8192;
// Pieces of one text: 256 KiB, twice the longest clipboard text either end sends, so the
// applications' own limits decide, and a peer cannot make one text cost more than that.
inline constexpr uint32_t kMaxPieces = 32;
inline constexpr size_t kMaxTextBytes = size_t(kMaxPieces) * kPieceTextBytes;

// `text` cut into pieces of at most `maxBytes` bytes, never inside a UTF-8 sequence (a lead
// byte with its continuation bytes stays whole; stray bytes count as one character each).
// Empty text: no pieces. `maxBytes` below 4 is taken as 4.
std::vector<std::string> splitUtf8(const std::string& text, size_t maxBytes);

// The part messages of text number `id`; empty when the text is empty or needs more than
// kMaxPieces pieces.
std::vector<json> partMessages(uint32_t id, const std::string& text);

// Puts one text together from its part messages, strictly in order. A part out of place (a
// wrong id, index or count, a piece too long, a text beyond kMaxTextBytes) drops what was
// collected; a part with index 0 always starts a new text, abandoning an unfinished one.
class Assembler {
public:
    enum class Result { NotPart, Accepted, Complete, Rejected };

    Result take(const json& message);
    // The text finished by the last Complete, moved out.
    std::string takeText();
    // Drops the text being collected and a finished one.
    void reset();
    bool collecting() const { return collecting_; }
    size_t collectedBytes() const { return text_.size(); }

private:
    bool collecting_ = false;
    uint32_t id_ = 0;
    uint32_t count_ = 0;
    uint32_t next_ = 0;
    std::string text_;
    std::string finished_;
};

}  // namespace quorvin::signaling::clipboard_pieces
