#include "updates/auto_updater.h"

std::unique_ptr<AutoUpdater> g_updater;
