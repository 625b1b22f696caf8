// Viewers' input onto the X display through XTest.
//
// Keys travel by evdev code (X keycode = evdev code + 8 on every evdev/libinput keymap, and on
// Xvfb's). Text goes by keysym: a character the keymap types at its base or shifted level is
// pressed there (Shift added for the moment when needed); anything else (characters outside
// the layout, emoji, any code point beyond the BMP) is typed on a spare keycode (one with no
// keysym) bound to the character for the press. The binding stays until that spare keycode is
// needed again (round robin), so a client that looks the key up late still reads the character
// we typed; every binding is undone when the injector goes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/clock.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_input_support.h"
#include "platform/local_input_monitor.h"

namespace quorvin::platform::linux_backend {
namespace {

constexpr const char* kTag = "Input";
// The keymap copy is read again after this long, so a layout switch by the user is seen
// within a second while typing does not fetch the map for every character.
constexpr int64_t kKeymapMaxAgeMs = 1000;
// X keycodes of the wheel buttons.
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

int64_t realSteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class XTestInjector final : public InputInjector {
public:
    explicit XTestInjector(std::string displayName) : displayName_(std::move(displayName)) {}

    ~XTestInjector() override {
        std::lock_guard<std::mutex> lock(mutex_);
        restoreSpareKeys();
    }

    bool available() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return display() != nullptr;
    }

    void movePointer(int32_t x, int32_t y) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = display();
        if (!d) return;
        XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
        note(LocalInputKind::PointerMove);
        XFlush(d);
    }

    void button(MouseButton button, bool down, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = display();
        if (!d) return;
        XTestFakeButtonEvent(d, static_cast<unsigned>(button), down ? True : False, CurrentTime);
        note(LocalInputKind::Button);
        XFlush(d);
    }

    void scroll(int32_t stepsX, int32_t stepsY) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = display();
        if (!d) return;
        auto click = [&](unsigned wheel, int32_t steps) {
            for (int32_t i = 0; i < steps; ++i) {
                XTestFakeButtonEvent(d, wheel, True, CurrentTime);
                XTestFakeButtonEvent(d, wheel, False, CurrentTime);
                note(LocalInputKind::Scroll);
                note(LocalInputKind::Scroll);
            }
        };
        click(stepsY < 0 ? kWheelUp : kWheelDown, stepsY < 0 ? -stepsY : stepsY);
        click(stepsX < 0 ? kWheelLeft : kWheelRight, stepsX < 0 ? -stepsX : stepsX);
        XFlush(d);
    }

    void key(uint32_t evdevCode, bool down) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = display();
        if (!d) return;
        const uint32_t keycode = evdevCode + 8;
        if (keycode < static_cast<uint32_t>(minKeycode_) || keycode > static_cast<uint32_t>(maxKeycode_)) return;
        XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
        note(LocalInputKind::Key);
        XFlush(d);
    }

    void typeCodePoint(char32_t codePoint) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = display();
        if (!d) return;
        const uint32_t keysym = keysymForCodePoint(codePoint);
        if (keysym == 0) return;
        refreshKeymapIfOld();
        if (!typeFromKeymap(d, keysym)) typeOnSpareKey(d, keysym);
        XFlush(d);
    }

    const char* sourceName() const override { return "XTest"; }

private:
    // Opens the connection on first use; null (logged once) when there is no display or no XTest.
    Display* display() {
        if (conn_) return conn_->broken() ? nullptr : conn_->get();
        if (openTried_) return nullptr;
        openTried_ = true;
        std::string error;
        conn_ = XlibConnection::open(displayName_, &error);
        if (!conn_) {
            Logger::log(LogLevel::Basic, kTag, "Input injection unavailable: %s", error.c_str());
            return nullptr;
        }
        int event = 0, errorBase = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(conn_->get(), &event, &errorBase, &major, &minor)) {
            Logger::log(LogLevel::Basic, kTag, "Input injection unavailable: the X server has no XTest extension");
            conn_.reset();
            return nullptr;
        }
        // Our injections must not wait behind another client's server grab.
        XTestGrabControl(conn_->get(), True);
        XDisplayKeycodes(conn_->get(), &minKeycode_, &maxKeycode_);
        Logger::log(LogLevel::Basic, kTag, "Input injection through XTest %d.%d", major, minor);
        return conn_->get();
    }

    void note(LocalInputKind kind) { injectionLedger().noteInjected(kind, clock().steadyMs()); }

    void fakeKey(Display* d, unsigned keycode, bool down) {
        XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
        note(LocalInputKind::Key);
    }

    void refreshKeymapIfOld() {
        const int64_t now = realSteadyMs();
        if (!keymap_.empty() && now - keymapReadMs_ < kKeymapMaxAgeMs) return;
        Display* d = conn_->get();
        const int count = maxKeycode_ - minKeycode_ + 1;
        if (count <= 0) return;
        int perCode = 0;
        KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(minKeycode_), count, &perCode);
        keymap_.clear();
        perCode_ = 0;
        if (syms && perCode > 0) {
            keymap_.assign(syms, syms + static_cast<size_t>(count) * static_cast<size_t>(perCode));
            perCode_ = perCode;
        }
        if (syms) XFree(syms);
        keymapReadMs_ = now;
        if (spareKeys_.empty() && perCode_ > 0) {
            for (int kc = minKeycode_; kc <= maxKeycode_; ++kc) {
                bool empty = true;
                for (int l = 0; l < perCode_ && empty; ++l) empty = symAt(kc, l) == NoSymbol;
                if (empty) spareKeys_.push_back({kc, NoSymbol});
            }
        }
    }

    KeySym symAt(int keycode, int level) const {
        if (perCode_ <= 0 || level >= perCode_ || keycode < minKeycode_ || keycode > maxKeycode_) return NoSymbol;
        return keymap_[static_cast<size_t>(keycode - minKeycode_) * static_cast<size_t>(perCode_) +
                       static_cast<size_t>(level)];
    }

    // The base and shifted levels of the first group. True when typed.
    bool typeFromKeymap(Display* d, uint32_t keysym) {
        int keycode = 0, level = -1;
        for (int kc = minKeycode_; kc <= maxKeycode_ && level < 0; ++kc) {
            for (int l = 0; l < 2; ++l) {
                if (symAt(kc, l) == keysym && !isSpare(kc)) {
                    keycode = kc;
                    level = l;
                    break;
                }
            }
        }
        if (level < 0) return false;
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
        // Caps Lock turns levels around in ways the core map does not tell; let the spare key,
        // which has the character on both levels, type it.
        if (mask & LockMask) return false;
        const bool shiftDown = (mask & ShiftMask) != 0;
        if (level == 0) {
            if (shiftDown) return false;
            fakeKey(d, static_cast<unsigned>(keycode), true);
            fakeKey(d, static_cast<unsigned>(keycode), false);
            return true;
        }
        const int shiftKeycode = XKeysymToKeycode(d, XK_Shift_L);
        if (!shiftDown && shiftKeycode == 0) return false;
        if (!shiftDown) fakeKey(d, static_cast<unsigned>(shiftKeycode), true);
        fakeKey(d, static_cast<unsigned>(keycode), true);
        fakeKey(d, static_cast<unsigned>(keycode), false);
        if (!shiftDown) fakeKey(d, static_cast<unsigned>(shiftKeycode), false);
        return true;
    }

    bool isSpare(int keycode) const {
        for (const auto& s : spareKeys_) {
            if (s.first == keycode) return true;
        }
        return false;
    }

    void typeOnSpareKey(Display* d, uint32_t keysym) {
        if (spareKeys_.empty()) {
            if (!loggedNoSpare_) {
                Logger::log(LogLevel::Basic, kTag, "Cannot type U+%X: the keymap has no free keycode",
                            keysym & 0xFFFFFF);
                loggedNoSpare_ = true;
            }
            return;
        }
        size_t slot = spareKeys_.size();
        for (size_t i = 0; i < spareKeys_.size(); ++i) {
            if (spareKeys_[i].second == keysym) slot = i;
        }
        if (slot == spareKeys_.size()) {
            slot = nextSpare_;
            nextSpare_ = (nextSpare_ + 1) % spareKeys_.size();
            KeySym both[2] = {keysym, keysym};
            XChangeKeyboardMapping(d, spareKeys_[slot].first, 2, both, 1);
            spareKeys_[slot].second = keysym;
            // The server must have the binding before the press reaches it; the MappingNotify
            // the change sends us is of no use and is dropped.
            XSync(d, True);
        }
        const unsigned keycode = static_cast<unsigned>(spareKeys_[slot].first);
        fakeKey(d, keycode, true);
        fakeKey(d, keycode, false);
    }

    void restoreSpareKeys() {
        if (!conn_ || conn_->broken()) return;
        Display* d = conn_->get();
        bool changed = false;
        for (auto& [keycode, bound] : spareKeys_) {
            if (bound == NoSymbol) continue;
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(d, keycode, 2, none, 1);
            bound = NoSymbol;
            changed = true;
        }
        if (changed) XSync(d, True);
    }

    const std::string displayName_;
    std::mutex mutex_;  // every call: Xlib connection, keymap copy, spare keys
    std::unique_ptr<XlibConnection> conn_;
    bool openTried_ = false;
    int minKeycode_ = 8, maxKeycode_ = 255;
    std::vector<KeySym> keymap_;
    int perCode_ = 0;
    int64_t keymapReadMs_ = 0;
    std::vector<std::pair<int, KeySym>> spareKeys_;  // keycode, keysym bound (NoSymbol: free)
    size_t nextSpare_ = 0;
    bool loggedNoSpare_ = false;
};

}  // namespace

std::shared_ptr<InputInjector> makeInputInjector(const std::string& displayName) {
    return std::make_shared<XTestInjector>(displayName);
}

}  // namespace quorvin::platform::linux_backend
