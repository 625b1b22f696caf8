// The sound server's local socket: a plain unix stream-socket connect, so the host needs no
// audio library just to decide whether to offer system audio.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/linux_platform.h"

namespace quorvin::platform::linux_backend {
namespace {

class UnixSocketSystemAudio final : public SystemAudio {
public:
    bool serverAnswersAt(const std::string& path) override {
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
};

}  // namespace

std::shared_ptr<SystemAudio> makeSystemAudio() { return std::make_shared<UnixSocketSystemAudio>(); }

}  // namespace quorvin::platform::linux_backend
