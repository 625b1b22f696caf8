// Reaching the local sound server: whether a server answers on a local stream socket. Which
// sockets to try is the caller's logic (a PulseAudio client's rules); this only knocks.
// Linux: connects to the unix socket. Headless: no sound server answers anywhere.
#pragma once

#include <memory>
#include <string>

namespace quorvin::platform {

class SystemAudio {
public:
    virtual ~SystemAudio() = default;
    // True when a local stream socket at `socketPath` accepts a connection. Blocking but
    // immediate: a local socket either connects or is refused at once.
    virtual bool serverAnswersAt(const std::string& socketPath) = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<SystemAudio> systemAudio();
// Null restores the headless backend.
void installSystemAudio(std::shared_ptr<SystemAudio> backend);

namespace headless {
std::shared_ptr<SystemAudio> makeSystemAudio();
}  // namespace headless

}  // namespace quorvin::platform
