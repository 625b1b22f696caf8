// What the main view needs of the window it lives in, and the input events it is given. The
// GTK window provides the real ones; tests provide fakes, so the view's drawing, hit testing
// and input handling run without a display.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/geometry.h"

namespace quorvin {

enum class CursorKind { Arrow, PointingHand, IBeam };

// Main thread only.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Asks for a repaint of the whole view.
    virtual void setNeedsDisplay() = 0;
    virtual void setCursor(CursorKind kind) = 0;
    // The press being handled starts a system window move.
    virtual void beginWindowDrag() = 0;
    // Maximises the window, or restores it when it is maximised.
    virtual void zoomWindow() = 0;
    virtual void minimizeWindow() = 0;
    // Asks the window to close (the application decides what follows).
    virtual void closeWindow() = 0;
    // Opens the application menu under the given rectangle of the view.
    virtual void showApplicationMenu(const Rect& anchor) = 0;
    // Gives the view the keyboard focus of its window.
    virtual void makeFirstResponder() = 0;
    // The text field with keyboard focus changed: any composition under way is dropped.
    virtual void inputFocusChanged() = 0;
    // Reads the clipboard's text; `done` gets nullopt when it holds none. May answer later, on
    // the main thread.
    virtual void readClipboardText(std::function<void(std::optional<std::string>)> done) = 0;
    virtual void writeClipboardText(const std::string& text) = 0;
    // Shows a folder in the desktop's file manager.
    virtual void openFolder(const std::string& path) = 0;
};

struct PointerEvent {
    Point location;  // view coordinates
    int clickCount = 1;
    // The press of this click was already delivered: only a double click's own meaning (the
    // title band's zoom) is left to handle.
    bool repeat = false;
};

enum class Key {
    Character,  // anything that types
    Return,
    KeypadEnter,
    Tab,
    Backspace,  // deletes before the caret
    ForwardDelete,
    Escape,
    Left,
    Right,
    Home,
    End,
    Other  // function keys and the like: no text, no editing
};

// The key position, whatever the keyboard layout: shortcuts sit on the keys that carry these
// letters on a US keyboard.
enum class PhysicalKey { None, A, C, V, X };

struct KeyEvent {
    Key key = Key::Character;
    PhysicalKey physical = PhysicalKey::None;
    bool command = false;  // the shortcut modifier (Ctrl here)
    bool shift = false;
    std::string characters;  // what the key types, UTF-8; empty for editing keys
};

}  // namespace quorvin
