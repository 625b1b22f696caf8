// The host's display modes as viewers change them: for each display it changed, the mode the
// display had before its first change, so it can be put back.
// NOT YET WIRED: nothing ever changes a mode yet, so nothing is ever saved.
#pragma once

#include <string>

class ResolutionManager {
public:
    struct RestoreSummary {
        std::string text;
    };
    bool hasSavedModes() const { return false; }
    // Puts back every saved mode; `changed` (optional) is set when a mode actually changed.
    RestoreSummary restoreAll(bool* changed = nullptr);
};
