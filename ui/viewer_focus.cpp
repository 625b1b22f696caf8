#include "ui/viewer_focus.h"

#include <cstdio>

#include "viewer/viewer_controller.h"

namespace quorvin::ui {

namespace {
// The modifier keys released on the host when a window loses the keyboard, in this order.
constexpr const char* kReleasedModifiers[] = {"ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight",
                                              "AltLeft",     "AltRight",     "MetaLeft",  "MetaRight"};
}  // namespace

void viewerWindowBecameKey(ViewerController* engine, bool isSubViewer, int displayIndex) {
    if (engine == nullptr) return;
    engine->congestionReport().setActive(true);
    std::fprintf(stderr, "[Viewer] Window focus (sub=%d di=%d) — resuming congestion feedback\n", isSubViewer ? 1 : 0,
                 displayIndex);
}

void viewerWindowResignedKey(ViewerController* engine, bool isSubViewer, int displayIndex) {
    if (engine == nullptr || !engine->inputChannelOpen()) return;
    // A modifier held while the focus left would stay down on the host: its key-up goes to
    // another window.
    for (const char* code : kReleasedModifiers) engine->input().sendKeyUp(0, code, "", false, false, false, false, -1);
    engine->congestionReport().setActive(false);
    std::fprintf(stderr, "[Viewer] Window blur (sub=%d di=%d) — released modifiers, pausing congestion feedback\n",
                 isSubViewer ? 1 : 0, displayIndex);
}

}  // namespace quorvin::ui
