#include "capture/resolution_manager.h"

ResolutionManager::RestoreSummary ResolutionManager::restoreAll(bool* changed) {
    if (changed) *changed = false;
    return {"restoreAll: no originals saved — nothing to restore"};
}
