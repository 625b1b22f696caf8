/*
 * Keeps a field's UTF-8 text well formed while it is typed into, pasted into, erased and walked
 * through. New text is filtered first, by utf8::sanitize, printable or the digit rule, and then
 * goes through replaceSelection or setText, which leave the caret at its end with nothing
 * selected. caret_ and anchor_ are byte offsets into text_, equal when nothing is selected, and
 * they must stay on code-point boundaries or an edit would split a character. The composition is
 * kept apart from text_: committing or clearing text does not end it, only setPreedit and
 * clearPreedit change it.
 */
#include "ui/text_field.h"

#include <algorithm>

namespace quorvin {

namespace utf8 {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence at `pos`, or 0 when the bytes there are not one.
size_t sequenceLength(std::string_view s, size_t pos) {
    // `pos` must be below s.size(), because b(0) is read before any length check. Later bytes are
    // read only once `left` shows that they exist.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const size_t left = s.size() - pos;
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. A stray
    // continuation byte, 80 to BF, matches no range and ends at the final 0.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && isContinuation(b(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !isContinuation(b(1)) || !isContinuation(b(2))) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !isContinuation(b(1)) || !isContinuation(b(2)) || !isContinuation(b(3))) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::string sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = sequenceLength(s, i);
        if (n == 0) {
            // Skips one byte, not the length the lead byte claims, so good text after a broken
            // start survives: E2 82 41 loses E2, then 82, and keeps 41.
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

size_t codePoints(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) {
        // A well-formed code point has exactly one byte that is not a continuation, so counting
        // those needs no decoding.
        if (!isContinuation(c)) ++n;
    }
    return n;
}

size_t previous(std::string_view s, size_t pos) {
    pos = std::min(pos, s.size());
    if (pos == 0) return 0;
    // Steps off the current boundary first, then over continuation bytes to the lead byte: in "aé"
    // (61 C3 A9) position 3 goes to 2, then to 1.
    --pos;
    while (pos > 0 && isContinuation(static_cast<unsigned char>(s[pos]))) --pos;
    return pos;
}

size_t next(std::string_view s, size_t pos) {
    if (pos >= s.size()) return s.size();
    ++pos;
    while (pos < s.size() && isContinuation(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos;
}

// The lead byte gives its payload bits and each further byte six more: C3 A9 starts as 3, then 3 *
// 64 + 41 = 233, which is é. `pos` must be below the size, as s[pos] is read unchecked.
char32_t decode(std::string_view s, size_t& pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    const size_t end = next(s, pos);
    char32_t cp = 0;
    if (c < 0x80) {
        cp = c;
    } else if (c < 0xE0) {
        cp = c & 0x1F;
    } else if (c < 0xF0) {
        cp = c & 0x0F;
    } else {
        cp = c & 0x07;
    }
    for (size_t i = pos + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    pos = end;
    return cp;
}

}  // namespace utf8

namespace {

bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Every character of `text` from code 32 up, as UTF-8.
std::string printable(std::string_view text) {
    const std::string clean = utf8::sanitize(text);
    std::string out;
    out.reserve(clean.size());
    for (size_t i = 0; i < clean.size();) {
        const size_t start = i;
        const char32_t c = utf8::decode(clean, i);
        // decode has already moved i past the character, so its bytes run from `start` to i. Tabs
        // and line breaks are below 32 and vanish: "a\tb" becomes "ab".
        if (c >= 32) out.append(clean, start, i - start);
    }
    return out;
}

}  // namespace

void TextField::setText(std::string_view text) {
    text_ = utf8::sanitize(text);
    caret_ = anchor_ = text_.size();
}

size_t TextField::length() const { return utf8::codePoints(text_); }

std::string TextField::selectedText() const { return text_.substr(selectionStart(), selectionEnd() - selectionStart()); }

void TextField::replaceSelection(std::string_view s) {
    // Taken before the text changes, since the caret's new place is counted from here.
    const size_t start = selectionStart();
    text_.replace(start, selectionEnd() - start, s);
    caret_ = anchor_ = start + s.size();
}

bool TextField::typeCharacters(std::string_view characters, FieldRule rule) {
    const std::string chars = utf8::sanitize(characters);
    if (chars.empty()) return false;
    size_t pos = 0;
    const char32_t first = utf8::decode(chars, pos);
    if (first < 32 || first > 126) return false;
    if (rule == FieldRule::CodeDigits) {
        // Selected characters do not count, because the digit replaces them: 9 digits with 2
        // selected keep 7, so one more fits, while 9 with none selected refuse the key.
        const size_t kept = length() - utf8::codePoints(selectedText());
        if (!isAsciiDigit(first) || kept > kCodeFieldMaxDigits - 1) return false;
        replaceSelection(chars.substr(0, 1));
        return true;
    }
    replaceSelection(chars);
    return true;
}

bool TextField::insertText(std::string_view text, FieldRule rule) {
    // Both code-field rules (insertion while fewer than 9, paste until 9) add the same digits.
    return paste(text, rule);
}

bool TextField::paste(std::string_view text, FieldRule rule) {
    std::string add;
    if (rule == FieldRule::CodeDigits) {
        size_t have = length() - utf8::codePoints(selectedText());
        // Bytes can be tested one by one without sanitizing, since no byte of a multi-byte UTF-8
        // character falls in the ASCII range. With 7 digits kept, "12-34" adds 1 and 2 and then
        // stops.
        for (char c : text) {
            if (have >= kCodeFieldMaxDigits) break;
            if (isAsciiDigit(static_cast<unsigned char>(c))) {
                add.push_back(c);
                ++have;
            }
        }
    } else {
        add = printable(text);
    }
    // Leaving before replaceSelection matters: with nothing to add, it would delete the selection.
    if (add.empty()) return false;
    replaceSelection(add);
    return true;
}

bool TextField::deleteBackward() {
    if (hasSelection()) {
        replaceSelection({});
        return true;
    }
    if (caret_ == 0) return false;
    const size_t from = utf8::previous(text_, caret_);
    text_.erase(from, caret_ - from);
    caret_ = anchor_ = from;
    return true;
}

bool TextField::deleteForward() {
    if (hasSelection()) {
        replaceSelection({});
        return true;
    }
    if (caret_ >= text_.size()) return false;
    const size_t to = utf8::next(text_, caret_);
    text_.erase(caret_, to - caret_);
    anchor_ = caret_;
    return true;
}

void TextField::clear() {
    text_.clear();
    caret_ = anchor_ = 0;
}

void TextField::moveLeft(bool extend) {
    if (!extend && hasSelection()) {
        // The caret only drops to the selection's left edge here; it does not also step one
        // character further.
        caret_ = anchor_ = selectionStart();
        return;
    }
    caret_ = utf8::previous(text_, caret_);
    if (!extend) anchor_ = caret_;
}

void TextField::moveRight(bool extend) {
    if (!extend && hasSelection()) {
        caret_ = anchor_ = selectionEnd();
        return;
    }
    caret_ = utf8::next(text_, caret_);
    if (!extend) anchor_ = caret_;
}

void TextField::moveHome(bool extend) {
    caret_ = 0;
    if (!extend) anchor_ = caret_;
}

void TextField::moveEnd(bool extend) {
    caret_ = text_.size();
    if (!extend) anchor_ = caret_;
}

void TextField::selectAll() {
    anchor_ = 0;
    caret_ = text_.size();
}

void TextField::select(size_t anchor, size_t caret) {
    // The end of the text is a boundary too, so an offset past it becomes the size. One inside a
    // character falls back to its lead byte: 1 in "é" becomes 0.
    const auto boundary = [&](size_t p) {
        p = std::min(p, text_.size());
        while (p > 0 && p < text_.size() && (static_cast<unsigned char>(text_[p]) & 0xC0) == 0x80) --p;
        return p;
    };
    anchor_ = boundary(anchor);
    caret_ = boundary(caret);
}

void TextField::setPreedit(std::string_view text, size_t cursorBytes) {
    preedit_ = utf8::sanitize(text);
    // Clamped against the sanitized text, which may be shorter than `text`, so present can cut at
    // this offset.
    preeditCursor_ = std::min(cursorBytes, preedit_.size());
}

void TextField::clearPreedit() {
    preedit_.clear();
    preeditCursor_ = 0;
}

FieldPresentation TextField::present(bool masked) const {
    FieldPresentation p;
    p.preedit = preedit_;
    p.preeditCursor = preeditCursor_;
    if (!masked) {
        p.text = text_;
        p.caret = caret_;
        p.selectionStart = selectionStart();
        p.selectionEnd = selectionEnd();
        return p;
    }
    static constexpr std::string_view kBullet = "\u2022";
    // Offsets in text_ count real bytes, so they are turned into characters and then into bullets
    // of 3 bytes each: caret 3 in "aé" is 2 characters, which gives 6.
    const auto maskedOffset = [&](size_t bytes) { return utf8::codePoints(std::string_view(text_).substr(0, bytes)) * kBullet.size(); };
    for (size_t i = 0, n = length(); i < n; ++i) p.text += kBullet;
    // A composition in a password field is no more readable than the committed text.
    p.preedit.clear();
    for (size_t i = 0, n = utf8::codePoints(preedit_); i < n; ++i) p.preedit += kBullet;
    // Counted in the member preedit_, because p.preedit already holds bullets and the cursor is an
    // offset into the real composition.
    p.preeditCursor = utf8::codePoints(std::string_view(preedit_).substr(0, preeditCursor_)) * kBullet.size();
    p.caret = maskedOffset(caret_);
    p.selectionStart = maskedOffset(selectionStart());
    p.selectionEnd = maskedOffset(selectionEnd());
    return p;
}

}  // namespace quorvin
