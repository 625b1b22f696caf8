// The update server's answer to a check, read with the checked readers.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "updates/auto_updater.h"

namespace quorvin::updates {

struct CheckAnswer {
    bool hasUpdate = false;
    AutoUpdater::UpdateInfo info;
};

// Throws std::runtime_error when the body is not a JSON object or a present key has the wrong
// type; numbers outside their range count as absent.
CheckAnswer parseCheckAnswer(const std::string& body);

}  // namespace quorvin::updates
