// The editable text of one field of the main window: UTF-8 text, a caret and a selection (both
// on code-point boundaries), and the input method's composition while one is under way. The
// field's rules decide what typing, pasting and inserted text may add.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvin {

enum class FieldRule {
    AnyInput,   // typed keys add printable ASCII; pasted and inserted text adds any character from 32 up
    CodeDigits  // ASCII digits only, at most kCodeFieldMaxDigits
};
inline constexpr size_t kCodeFieldMaxDigits = 9;

// What a field shows: the text (or its mask), the caret and selection within it, and the
// composition that the input method has not committed yet.
struct FieldPresentation {
    std::string text;
    size_t caret = 0;
    size_t selectionStart = 0;
    size_t selectionEnd = 0;
    std::string preedit;
    size_t preeditCursor = 0;  // byte offset within preedit
};

class TextField {
public:
    TextField() = default;
    explicit TextField(std::string_view text) { setText(text); }

    const std::string& text() const { return text_; }
    // Replaces the text (invalid UTF-8 dropped); caret at the end, no selection.
    void setText(std::string_view text);
    // Code points in the text.
    size_t length() const;
    bool empty() const { return text_.empty(); }

    size_t caret() const { return caret_; }
    size_t anchor() const { return anchor_; }
    bool hasSelection() const { return caret_ != anchor_; }
    size_t selectionStart() const { return caret_ < anchor_ ? caret_ : anchor_; }
    size_t selectionEnd() const { return caret_ < anchor_ ? anchor_ : caret_; }
    std::string selectedText() const;

    // A typed key's characters. Nothing happens unless the first character is printable
    // ASCII (32 to 126); a code field then takes that one digit while it holds at most 8
    // characters, any other field the whole string. True when the text changed.
    bool typeCharacters(std::string_view characters, FieldRule rule);
    // Text the input method commits. A code field takes its digits while it holds fewer than
    // 9; any other field takes every character from 32 up.
    bool insertText(std::string_view text, FieldRule rule);
    // Pasted text: a code field takes digits until it holds 9; any other field every
    // character from 32 up, without limit.
    bool paste(std::string_view text, FieldRule rule);

    // The selection, or else the one code point before (after) the caret. True when the text changed.
    bool deleteBackward();
    bool deleteForward();
    // Empties the field.
    void clear();

    // Caret movement by code points; `extend` keeps the anchor, growing the selection.
    void moveLeft(bool extend);
    void moveRight(bool extend);
    void moveHome(bool extend);
    void moveEnd(bool extend);
    void selectAll();
    // Sets caret and anchor (byte offsets, moved back to a code-point boundary).
    void select(size_t anchor, size_t caret);

    // The input method's composition, shown at the caret until it is committed or cleared.
    void setPreedit(std::string_view text, size_t cursorBytes);
    void clearPreedit();
    const std::string& preedit() const { return preedit_; }

    // What the field shows; masked fields show one bullet per character.
    FieldPresentation present(bool masked) const;

private:
    // Puts `s` in place of the selection (or at the caret); caret after it.
    void replaceSelection(std::string_view s);

    std::string text_;
    size_t caret_ = 0;
    size_t anchor_ = 0;
    std::string preedit_;
    size_t preeditCursor_ = 0;
};

namespace utf8 {
// The text with every byte that does not start or belong to a well-formed sequence removed.
std::string sanitize(std::string_view s);
size_t codePoints(std::string_view s);
// Byte offset of the code point before / after `pos` (0 / size at the ends).
size_t previous(std::string_view s, size_t pos);
size_t next(std::string_view s, size_t pos);
// Decodes the code point at `pos` of a sanitized text and advances `pos`.
char32_t decode(std::string_view s, size_t& pos);
}  // namespace utf8

}  // namespace quorvin
