// Long clipboard texts in ordered pieces; see clipboard_pieces.h.
#include "signaling/clipboard_pieces.h"

#include <algorithm>
#include <utility>

#include "base/checked_json.h"

namespace quorvin::signaling::clipboard_pieces {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that starts at `at`: its lead byte and the continuation
// bytes that follow it (at most three); 1 for a stray byte.
size_t sequenceLength(const std::string& text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t want = 1;
    if ((lead & 0xE0) == 0xC0) want = 2;
    else if ((lead & 0xF0) == 0xE0) want = 3;
    else if ((lead & 0xF8) == 0xF0) want = 4;
    // Stops early at the end of the text or at a byte that is no continuation, so a cut-off
    // sequence counts only what is there: E2 82 41 gives 2, and 41 starts the next one.
    size_t n = 1;
    while (n < want && at + n < text.size() && isContinuation(static_cast<unsigned char>(text[at + n]))) ++n;
    return n;
}

}  // namespace

std::vector<std::string> splitUtf8(const std::string& text, size_t maxBytes) {
    // A sequence has at most four bytes, so one always fits in an empty piece; with a smaller
    // limit `end` could stay at `start` and the outer loop would never finish.
    maxBytes = std::max<size_t>(maxBytes, 4);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size()) {
            const size_t n = sequenceLength(text, end);
            // With a limit of 4 and sequences of 1, 2 and 3 bytes, the third would make 6, so the
            // pieces hold 3 and 3 bytes.
            if (end + n - start > maxBytes) break;
            end += n;
        }
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

std::vector<json> partMessages(uint32_t id, const std::string& text) {
    const std::vector<std::string> pieces = splitUtf8(text, kPieceTextBytes);
    // Pieces may end short of the limit to keep a sequence whole, so a text just under
    // kMaxTextBytes can still need a 33rd piece and yield nothing.
    if (pieces.empty() || pieces.size() > kMaxPieces) return {};
    std::vector<json> out;
    out.reserve(pieces.size());
    const auto count = static_cast<uint32_t>(pieces.size());
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back({{"type", kPartType}, {"id", id}, {"index", i}, {"count", count}, {"content", pieces[i]}});
    }
    return out;
}

void Assembler::reset() {
    collecting_ = false;
    id_ = count_ = next_ = 0;
    text_.clear();
    finished_.clear();
}

// Leaves finished_ empty, so a second call returns an empty string until another text completes.
std::string Assembler::takeText() { return std::exchange(finished_, std::string()); }

Assembler::Result Assembler::take(const json& message) {
    if (!message.is_object() || checked::textOr(message, "type", "") != kPartType) return Result::NotPart;
    const auto id = checked::number<uint32_t>(message, "id");
    const auto index = checked::number<uint32_t>(message, "index");
    const auto count = checked::numberIn<uint32_t>(message, "count", 1, kMaxPieces);
    const auto content = message.find("content");
    // The order matters: index and count are tested before they are dereferenced, and get_ref
    // throws unless content is a string.
    const bool readable = id && index && count && *index < *count && content != message.end() &&
                          content->is_string() && !content->get_ref<const std::string&>().empty() &&
                          content->get_ref<const std::string&>().size() <= kPieceTextBytes;
    if (readable && *index == 0) {
        // A new text, whatever was being collected.
        collecting_ = true;
        id_ = *id;
        count_ = *count;
        next_ = 0;
        text_.clear();
    }
    // A repeated part fails too, as next_ has already moved on; after that everything is rejected
    // until a readable part with index 0. An untaken finished_ survives this.
    if (!readable || !collecting_ || *id != id_ || *count != count_ || *index != next_ ||
        text_.size() + content->get_ref<const std::string&>().size() > kMaxTextBytes) {
        collecting_ = false;
        id_ = count_ = next_ = 0;
        text_.clear();
        return Result::Rejected;
    }
    text_ += content->get_ref<const std::string&>();
    ++next_;
    if (next_ < count_) return Result::Accepted;
    // Replaces a finished text nobody took. A moved-from string has unspecified contents, hence
    // the clear() that follows.
    finished_ = std::move(text_);
    text_.clear();
    collecting_ = false;
    id_ = count_ = next_ = 0;
    return Result::Complete;
}

}  // namespace quorvin::signaling::clipboard_pieces
