// Editing the main window's text fields: the field model (caret, selection, multi-byte text,
// the two code fields' limits) and the keys, pastes and input-method text the view turns into
// edits.
#include <gtest/gtest.h>

#include <string>

#include "ui/text_field.h"
#include "ui_support.h"

namespace quorvin::test {
namespace {

// Drives text editing at two levels: TextField objects edited directly, and a view that receives
// clicks, keys, clipboard answers and input-method text. The model tests run edits on fresh fields
// and compare text, byte caret and UTF-8 validity, where a string counts as valid if
// utf8::sanitize returns it unchanged. The view tests first paint a field and click it for focus,
// since keys and inserted text go to the focused field. They then read results from the field, the
// view's state and the counters and recorded clipboard traffic of the fixture and its window.
bool validUtf8(const std::string& s) { return utf8::sanitize(s) == s; }

// One editing step on a field that starts with `start` (caret at its end).
struct EditCase {
    const char* name;
    std::string start;
    FieldRule rule;
    // Returns true when the step answered as the row expects, not when the text changed. Rows for
    // ignored input therefore negate the field's own result, so one EXPECT_TRUE serves both kinds.
    std::function<bool(TextField&)> edit;
    std::string expected;
    // A byte offset, not a character count: "ab" followed by the two-byte ş puts the caret at 4,
    // although the field shows three characters.
    size_t expectedCaret;
};

// Each row gets its own field, so rows cannot influence each other and may be added in any order.
// A refused edit is checked as strictly as an accepted one, because text and caret must then equal
// the starting ones.
TEST(TextFieldModel, EditingTable) {
    const auto A = FieldRule::AnyInput;
    const auto D = FieldRule::CodeDigits;
    const std::string s = "\xc5\x9f";        // ş, two bytes
    const std::string e = "\xc3\xa9";        // é
    const std::string cjk = "\xe4\xb8\xad";  // 中, three bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // four bytes
    // Some lambdas capture the sample strings by reference, so the rows have to run inside this
    // test while those locals exist.
    const EditCase cases[] = {
        {"type ASCII", "ab", A, [](TextField& f) { return f.typeCharacters("c", FieldRule::AnyInput); }, "abc", 3},
        {"typed letter outside ASCII is ignored", "ab", A, [&](TextField& f) { return !f.typeCharacters(s, FieldRule::AnyInput); }, "ab", 2},
        {"typed control character is ignored", "ab", A, [](TextField& f) { return !f.typeCharacters("\t", FieldRule::AnyInput); }, "ab", 2},
        {"pasted letter outside ASCII is added", "ab", A, [&](TextField& f) { return f.paste(s, FieldRule::AnyInput); }, "ab" + s, 4},
        {"inserted text is added whole", "", A, [&](TextField& f) { return f.insertText(e + cjk, FieldRule::AnyInput); }, e + cjk, 5},
        {"paste drops control characters", "", A, [](TextField& f) { return f.paste("a\nb\tc\x01", FieldRule::AnyInput); }, "abc", 3},
        {"paste drops malformed UTF-8", "", A, [](TextField& f) { return f.paste("a\xff\xc3" "b", FieldRule::AnyInput); }, "ab", 2},
        {"delete removes a two-byte letter whole", "a" + s, A, [](TextField& f) { return f.deleteBackward(); }, "a", 1},
        {"delete removes a three-byte letter whole", "a" + cjk, A, [](TextField& f) { return f.deleteBackward(); }, "a", 1},
        {"delete removes a four-byte character whole", "a" + emoji, A, [](TextField& f) { return f.deleteBackward(); }, "a", 1},
        {"delete in an empty field does nothing", "", A, [](TextField& f) { return !f.deleteBackward(); }, "", 0},
        {"forward delete at the end does nothing", "ab", A, [](TextField& f) { return !f.deleteForward(); }, "ab", 2},
        {"caret moves by characters", e + "x" + s, A,
         [&](TextField& f) {
             // The text is 2 + 1 + 2 bytes long with the caret at 5. The two moves go to 3 and
             // then 2, so "!" lands between é and x and leaves the caret at 3. Moving by bytes
             // would stop inside a letter.
             f.moveLeft(false);
             f.moveLeft(false);
             return f.typeCharacters("!", FieldRule::AnyInput);
         },
         e + "!x" + s, 3},
        {"forward delete after moving left", "a" + emoji + "b", A,
         [](TextField& f) {
             // From byte 6 the caret goes to 5, before b, and then over the whole four-byte
             // character to 1. The forward delete takes those four bytes and the caret stays at 1.
             f.moveLeft(false);
             f.moveLeft(false);
             return f.deleteForward();
         },
         "ab", 1},
        {"typing replaces the selection", "hello world", A,
         [](TextField& f) {
             f.select(0, 5);
             return f.typeCharacters("J", FieldRule::AnyInput);
         },
         "J world", 1},
        {"shift-selection over multi-byte text, then delete", "x" + s + e + "y", A,
         [](TextField& f) {
             // The first move goes from 6 to 5 without selecting. The two extending moves then
             // reach 3 and 1, so bytes 1 to 5 are selected, and one delete removes both letters
             // together.
             f.moveLeft(false);
             f.moveLeft(true);
             f.moveLeft(true);
             return f.deleteBackward();
         },
         "xy", 1},
        {"paste replaces the selection", "abcdef", A,
         [](TextField& f) {
             // Home puts the caret at 0 and the two extending moves select "ab". The caret ends at
             // 1, just after the pasted Z.
             f.moveHome(false);
             f.moveRight(true);
             f.moveRight(true);
             return f.paste("Z", FieldRule::AnyInput);
         },
         "Zcdef", 1},
        {"digit typed into a code field", "12", D, [](TextField& f) { return f.typeCharacters("3", FieldRule::CodeDigits); }, "123", 3},
        {"tenth digit is ignored", "123456789", D, [](TextField& f) { return !f.typeCharacters("0", FieldRule::CodeDigits); }, "123456789", 9},
        {"letter in a code field is ignored", "12", D, [](TextField& f) { return !f.typeCharacters("a", FieldRule::CodeDigits); }, "12", 2},
        {"a digit may replace a selection in a full field", "123456789", D,
         [](TextField& f) {
             // Selects the final 9. The length limit has to count what remains after the selection
             // is replaced: eight digits plus the new one make nine, so the 0 is accepted here
             // although the same key is refused in a full field without a selection.
             f.moveLeft(true);
             return f.typeCharacters("0", FieldRule::CodeDigits);
         },
         "123456780", 9},
        {"paste of mixed text keeps the first nine digits", "", D,
         [](TextField& f) { return f.paste("12-34 56/78 9-0", FieldRule::CodeDigits); }, "123456789", 9},
        {"paste into a full code field adds nothing", "123456789", D, [](TextField& f) { return !f.paste("5", FieldRule::CodeDigits); }, "123456789", 9},
        {"other digits than ASCII are no code digits", "", D, [](TextField& f) { return !f.paste("\xd9\xa1\xd9\xa2", FieldRule::CodeDigits); }, "", 0},
        {"inserted text in a code field takes its digits", "1", D, [](TextField& f) { return f.insertText("2a3", FieldRule::CodeDigits); }, "123", 3},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share the same expectations.
        SCOPED_TRACE(c.name);
        TextField f(c.start);
        EXPECT_TRUE(c.edit(f));
        EXPECT_EQ(f.text(), c.expected);
        EXPECT_EQ(f.caret(), c.expectedCaret);
        EXPECT_TRUE(validUtf8(f.text()));
    }
}

TEST(TextFieldModel, DeletingEveryCharacterOfMixedTextNeverLeavesBrokenBytes) {
    // Each step of a Delete held down stays valid UTF-8 all the way to empty: the saved
    // setting can never hold half a character.
    TextField f("Ağ \xe4\xb8\xad\xf0\x9f\x98\x80 \xc5\x9f\xc3\xa9");
    size_t steps = 0;
    while (f.deleteBackward()) {
        ASSERT_TRUE(validUtf8(f.text())) << "after " << steps << " deletes: " << f.text();
        ++steps;
    }
    // The text has eight characters in sixteen bytes: A, ğ, a space, 中, the emoji, a space, ş and
    // é. The count shows that each delete took one whole character, which the validity check alone
    // would not prove.
    EXPECT_EQ(steps, 8u);
    EXPECT_TRUE(f.empty());
}

TEST(TextFieldModel, TenKilobytesArePastedWholeIntoAnOrdinaryField) {
    std::string big;
    while (big.size() < 10 * 1024) big += "path/\xc3\xa7" "ok-";
    TextField f("x");
    EXPECT_TRUE(f.paste(big, FieldRule::AnyInput));
    EXPECT_EQ(f.text(), "x" + big);
    EXPECT_EQ(f.caret(), f.text().size());
    TextField code;
    // The long text holds no digit, so it must be skipped without using up the nine places. The
    // digits at its end then fill the field up to 8, and the 9 is left out.
    EXPECT_TRUE(code.paste(big + "0123456789", FieldRule::CodeDigits));
    EXPECT_EQ(code.text(), "012345678");
}

TEST(TextFieldModel, PasswordsAreShownAsOneBulletPerCharacter) {
    TextField f("p\xc5\x9fw");
    f.moveLeft(false);
    // The caret now stands after ş, at byte 3 of the stored text. The composition is kept apart
    // from that text, so the masked text still has three bullets, not five.
    f.setPreedit("ab", 1);
    const FieldPresentation p = f.present(true);
    EXPECT_EQ(p.text, "\u2022\u2022\u2022");
    // The caret has to be converted to the masked text: two characters precede it, and a bullet
    // takes three bytes in UTF-8, so it becomes 6 rather than the stored 3.
    EXPECT_EQ(p.caret, 2 * std::string("\u2022").size());
    EXPECT_EQ(p.preedit, "\u2022\u2022") << "a composition is masked too";
    EXPECT_EQ(f.present(false).text, "p\xc5\x9fw");
}

// Keys through the view, on a field focused by clicking it.
class FieldKeys : public ViewTest {
protected:
    // A field of the given identifier placed on the page, clicked to focus it.
    void focusField(HitId id) {
        // The overlay looks the field up again on each painting, so it shows the current text. It
        // captures the identifier by value because the view keeps the lambda after this helper
        // returns.
        view->setPageOverlayForTesting([this, id](DrawContext& g, double left, double top, double) {
            TextField& f = isDialogTextField(id) ? view->modalTextFor(id) : view->inputTextFor(id);
            const FieldPresentation p = f.present(false);
            DrawInputField(g, {left, top + 500, 300, 32}, p.text, "", view->state().focusedInput == id, id, nullptr,
                           TextAlign::Left, &p);
        });
        // The field must be painted before the click, since the overlay that places it runs while
        // painting. With the page starting at 56, the click falls 10 below the top edge of the
        // 32-high field.
        render();
        click(300, 56 + 500 + 10);
        ASSERT_EQ(view->state().focusedInput, id);
    }
    std::string text(HitId id) { return isDialogTextField(id) ? view->modalTextFor(id).text() : view->inputTextFor(id).text(); }
};

TEST_F(FieldKeys, PartnerCodeFieldTakesNineDigitsAndReturnConnects) {
    focusField(HitID::InputPartnerCode);
    // Eleven keys are sent: nine digits fill the field, then the 0 meets the length limit and the
    // a is refused as no digit.
    for (char c : std::string("1234567890a")) type(std::string(1, c));
    EXPECT_EQ(text(HitID::InputPartnerCode), "123456789");
    const int before = window.repaints;
    EXPECT_TRUE(key(Key::Return));
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(view->state().focusedInput, HitID::None);
    EXPECT_GT(window.repaints, before);
}

TEST_F(FieldKeys, CommandAEmptiesTheFieldAndRemovesTheMessageUnderIt) {
    focusField(HitID::InputPartnerCode);
    type("4");
    // The message is planted directly, without a failed connection, so its removal below can come
    // only from the key.
    view->state().dashConnectMsg = "Invalid ID";
    EXPECT_TRUE(key(Key::Character, true, PhysicalKey::A));
    EXPECT_EQ(text(HitID::InputPartnerCode), "");
    EXPECT_FALSE(view->state().dashConnectMsg.has_value());
    EXPECT_TRUE(key(Key::Backspace)) << "Delete in an empty field is handled and does nothing";
    EXPECT_EQ(text(HitID::InputPartnerCode), "");
}

TEST_F(FieldKeys, PasteIsFilteredByTheFieldAndLandsOnlyInTheFieldThatAsked) {
    focusField(HitID::InputPartnerCode);
    window.clipboard = "12-34 56-78 9-0";
    view->state().dashConnectMsg = "old";
    EXPECT_TRUE(key(Key::Character, true, PhysicalKey::V));
    EXPECT_EQ(text(HitID::InputPartnerCode), "123456789");
    EXPECT_FALSE(view->state().dashConnectMsg.has_value());
    EXPECT_TRUE(key(Key::Character, true, PhysicalKey::V));
    EXPECT_EQ(text(HitID::InputPartnerCode), "123456789") << "a full field takes nothing more";

    // An answer that arrives after the focus moved on is dropped.
    window.answerClipboardLater = true;
    // Emptying the field first makes a wrongly delivered answer visible: a full code field would
    // refuse "555" in any case, and the test would pass for the wrong reason.
    key(Key::Character, true, PhysicalKey::A);
    key(Key::Character, true, PhysicalKey::V);
    // Takes the focus away while the clipboard read is still open, so the answer below finds its
    // field no longer focused.
    key(Key::Escape);
    ASSERT_EQ(window.pendingReads.size(), 1u);
    window.pendingReads[0](std::string("555"));
    EXPECT_EQ(text(HitID::InputPartnerCode), "");
    // And one that arrives after the view is gone reaches nothing.
    focusField(HitID::InputNickname);
    key(Key::Character, true, PhysicalKey::V);
    auto late = window.pendingReads.back();
    // The view is destroyed before the answer runs, so the callback must notice that its view is
    // gone instead of using it.
    view.reset();
    late(std::string("late"));
}

TEST_F(FieldKeys, ALetterOutsideAsciiIsIgnoredWhenTypedAndAddedWhenPastedOrInserted) {
    focusField(HitID::InputNickname);
    type("a");
    type("\xc5\x9f");
    EXPECT_EQ(text(HitID::InputNickname), "a");
    window.clipboard = "\xc5\x9f";
    key(Key::Character, true, PhysicalKey::V);
    EXPECT_EQ(text(HitID::InputNickname), "a\xc5\x9f");
    // Stands for text from an input method, which is accepted where the same kind of letter
    // arriving as a typed key is ignored.
    view->insertText("\xc3\xa9");
    EXPECT_EQ(text(HitID::InputNickname), "a\xc5\x9f\xc3\xa9");
    // Delete takes the last whole letter each time.
    key(Key::Backspace);
    key(Key::Backspace);
    EXPECT_EQ(text(HitID::InputNickname), "a");
}

TEST_F(FieldKeys, CommitKeysLeavePageFieldsAndSaveThem) {
    struct Case {
        Key key;
        const char* name;
    };
    for (const Case c : {Case{Key::Return, "Return"}, Case{Key::KeypadEnter, "Enter"}, Case{Key::Tab, "Tab"},
                         Case{Key::Escape, "Escape"}}) {
        SCOPED_TRACE(c.name);
        focusField(HitID::InputServerHost);
        // Read after the field is focused, so that a save caused by focusing would not be counted
        // as the key's.
        const int before = saves;
        EXPECT_TRUE(key(c.key));
        EXPECT_EQ(saves, before + 1);
        EXPECT_EQ(view->state().focusedInput, HitID::None);
    }
    // Without a focused field keys are not the view's, so the window's shortcuts still work.
    EXPECT_FALSE(type("q"));
    EXPECT_FALSE(key(Key::Escape));
}

TEST_F(FieldKeys, ReturnInTheConnectingPasswordSubmitsAndKeepsTheFocus) {
    focusField(HitID::InputConnectingPassword);
    type("s");
    key(Key::Return);
    EXPECT_EQ(passwordSubmits, 1);
    EXPECT_EQ(view->state().focusedInput, HitID::InputConnectingPassword);
    // A password is never copied out.
    key(Key::Home, false, PhysicalKey::None, true);
    // Shift+Home has selected the typed text, so the copy has something to take and the empty
    // clipboard record shows a refusal, not an empty selection.
    key(Key::Character, true, PhysicalKey::C);
    EXPECT_TRUE(window.written.empty());
}

TEST_F(FieldKeys, TheDeviceDialogCyclesItsFieldsWithTabAndClosesWithEscape) {
    render();
    view->setPageOverlayForTesting([](DrawContext& g, double left, double top, double) {
        g.registerAction(HitID::AddDevice, {left, top + 500, 100, 30});
    });
    render();
    click(300, 56 + 500 + 10);
    ASSERT_TRUE(view->state().showAddDeviceModal);
    EXPECT_EQ(view->state().focusedInput, HitID::ModalDeviceName);
    // Tab runs from the name to the code, to the password and back to the name, where the dialog
    // started.
    const HitId order[] = {HitID::ModalDeviceId, HitID::ModalUnattendedPassword, HitID::ModalDeviceName};
    for (HitId next : order) {
        key(Key::Tab);
        EXPECT_EQ(view->state().focusedInput, next);
    }
    // The remote-code field is a code field.
    key(Key::Tab);
    for (char c : std::string("98765432101")) type(std::string(1, c));
    EXPECT_EQ(text(HitID::ModalDeviceId), "987654321");
    key(Key::Return);
    EXPECT_EQ(deviceSaves, 1);
    // Counted after Return, so the comparison below covers Escape alone.
    const int before = saves;
    key(Key::Escape);
    EXPECT_FALSE(view->state().showAddDeviceModal);
    EXPECT_EQ(view->state().focusedInput, HitID::None);
    EXPECT_EQ(saves, before) << "closing the dialog saves nothing";

    // Escape closes it without a focused field as well.
    view->state().showAddDeviceModal = true;
    // The dialog was raised through the state, so no field has the focus and Escape must be
    // handled by the dialog itself.
    EXPECT_TRUE(key(Key::Escape));
    EXPECT_FALSE(view->state().showAddDeviceModal);
}

TEST_F(FieldKeys, SelectionCutAndCopyThroughTheClipboard) {
    focusField(HitID::InputNickname);
    for (char c : std::string("hello")) type(std::string(1, c));
    key(Key::Left, false, PhysicalKey::None, true);
    key(Key::Left, false, PhysicalKey::None, true);
    key(Key::Character, true, PhysicalKey::C);
    ASSERT_EQ(window.written.size(), 1u);
    EXPECT_EQ(window.written[0], "lo");
    // Copying must leave the selection in place, because the cut relies on the same "lo" still
    // being selected.
    key(Key::Character, true, PhysicalKey::X);
    EXPECT_EQ(text(HitID::InputNickname), "hel");
    key(Key::Home);
    type("[");
    key(Key::End);
    type("]");
    EXPECT_EQ(text(HitID::InputNickname), "[hel]");
    // Shortcuts the view does not know are not typed.
    EXPECT_FALSE(key(Key::Character, true, PhysicalKey::None));
}

TEST_F(FieldKeys, TheCompositionShowsInTheFieldUntilCommitted) {
    focusField(HitID::InputNickname);
    view->setMarkedText("ni", 2);
    EXPECT_TRUE(view->hasMarkedText());
    EXPECT_EQ(text(HitID::InputNickname), "") << "a composition is not text yet";
    auto c = render();
    ASSERT_TRUE(view->caretRect());
    // The committed text takes the place of the composition: the field holds the one character,
    // with no "ni" left before it.
    view->insertText("\xe4\xbd\xa0");
    EXPECT_FALSE(view->hasMarkedText());
    EXPECT_EQ(text(HitID::InputNickname), "\xe4\xbd\xa0");
    // Moving the focus drops a composition under way.
    view->setMarkedText("x", 1);
    const int changes = window.focusChanges;
    key(Key::Tab);
    EXPECT_GT(window.focusChanges, changes);
    // Focusing the same field again shows that the composition was discarded, not merely hidden
    // while the focus was elsewhere.
    focusField(HitID::InputNickname);
    EXPECT_FALSE(view->hasMarkedText());
}

}  // namespace
}  // namespace quorvin::test
