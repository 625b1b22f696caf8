// The PulseAudio reachability check; see system_audio_probe.h.
#include "host/system_audio_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace quorvin::host {

namespace {

bool socketAccepts(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::vector<std::string> pulseSocketCandidates(const char* pulseServer, const char* xdgRuntimeDir) {
    std::vector<std::string> out;
    if (pulseServer && *pulseServer) {
        std::istringstream entries{std::string(pulseServer)};
        std::string entry;
        while (entries >> entry) {
            if (!entry.empty() && entry.front() == '{') {
                const size_t close = entry.find('}');
                if (close == std::string::npos) continue;
                entry.erase(0, close + 1);
            }
            if (entry.rfind("unix:", 0) == 0) entry.erase(0, 5);
            if (!entry.empty() && entry.front() == '/') out.push_back(entry);
        }
        return out;
    }
    if (xdgRuntimeDir && *xdgRuntimeDir) out.push_back(std::string(xdgRuntimeDir) + "/pulse/native");
    return out;
}

bool systemAudioAvailable() {
    for (const auto& path : pulseSocketCandidates(std::getenv("PULSE_SERVER"), std::getenv("XDG_RUNTIME_DIR"))) {
        if (socketAccepts(path)) return true;
    }
    return false;
}

}  // namespace quorvin::host
