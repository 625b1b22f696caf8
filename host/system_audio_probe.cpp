// The PulseAudio reachability check; see system_audio_probe.h.
#include "host/system_audio_probe.h"

#include <cstdlib>
#include <sstream>

#include "platform/system_audio.h"

namespace quorvin::host {

std::vector<std::string> pulseSocketCandidates(const char* pulseServer, const char* xdgRuntimeDir) {
    std::vector<std::string> out;
    // An empty value counts as unset here and falls through to the runtime directory.
    if (pulseServer && *pulseServer) {
        std::istringstream entries{std::string(pulseServer)};
        std::string entry;
        while (entries >> entry) {
            if (!entry.empty() && entry.front() == '{') {
                const size_t close = entry.find('}');
                if (close == std::string::npos) continue;
                // For example "{box}unix:/run/p" becomes "unix:/run/p" here and "/run/p" after the
                // prefix is cut; "tcp:host" keeps no leading slash and is dropped.
                entry.erase(0, close + 1);
            }
            if (entry.rfind("unix:", 0) == 0) entry.erase(0, 5);
            if (!entry.empty() && entry.front() == '/') out.push_back(entry);
        }
        // Returns even with an empty list, so a value naming only tcp: servers makes
        // systemAudioAvailable() false without a knock.
        return out;
    }
    if (xdgRuntimeDir && *xdgRuntimeDir) out.push_back(std::string(xdgRuntimeDir) + "/pulse/native");
    return out;
}

bool systemAudioAvailable() {
    const auto audio = quorvin::platform::systemAudio();
    // getenv gives null for an unset variable, which pulseSocketCandidates() accepts; the first
    // answer ends the search.
    for (const auto& path : pulseSocketCandidates(std::getenv("PULSE_SERVER"), std::getenv("XDG_RUNTIME_DIR"))) {
        if (audio->serverAnswersAt(path)) return true;
    }
    return false;
}

}  // namespace quorvin::host
