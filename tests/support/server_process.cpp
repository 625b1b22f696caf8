// Child-process control for the local signaling server in tests.
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quorvin::test {

namespace {
uint16_t portAfter(const std::string& line, const char* prefix) {
    if (line.rfind(prefix, 0) != 0) return 0;
    size_t colon = line.rfind(':');
    if (colon == std::string::npos) return 0;
    return static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
}
// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname. 0 means failure.
uint16_t freeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}
}  // namespace

ServerProcess::~ServerProcess() { stop(); }

// Replaces any server already running, then forks the new one with its stdout on a pipe and reads
// the ports from the lines it prints. Every failure after the fork goes through kill(), so no
// child is left behind.
bool ServerProcess::start(const Options& options) {
    stop();
    std::vector<std::string> args = {QUORVIN_BINARY_DIR "/server/quorvin-server", "--host", "127.0.0.1", "--port",
                                     std::to_string(options.port)};
    if (options.stun) {
        // The server reads --stun-port 0 as "no STUN", so a free UDP port is picked here.
        uint16_t udp = freeUdpPort();
        if (udp == 0) return false;
        args.push_back("--stun-port");
        args.push_back(std::to_string(udp));
    }
    // Cleared on each start, so ports and scheme from an earlier run do not linger when this one
    // lacks those options.
    secure_ = false;
    port_ = 0;
    stunPort_ = 0;
    relayPort_ = 0;
    if (options.relay) {
        args.push_back("--relay-port");
        args.push_back("0");
    }
    for (const auto& a : options.extraArgs) {
        if (a == "--cert") secure_ = true;
        args.push_back(a);
    }
    int out[2];
    // Both pipe ends close on exec, leaving the server only its stdout copy.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    const bool showLog = std::getenv("QUORVIN_TEST_SERVER_LOG") != nullptr;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (!showLog) {
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test program. The
        // parent notices the failed exec as end of file on the pipe.
        _exit(127);
    }
    // With this copy of the write end open, read() would never report end of file after the server
    // exits.
    close(out[1]);
    pid_ = pid;
    // Read its stdout until the listening line (or time-out, or exit).
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ready = false;
    while (!ready) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the remaining time is
        // worked out again.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[256];
        ssize_t n = read(out[0], chunk, sizeof(chunk));
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (uint16_t p2 = portAfter(line, "stun ")) stunPort_ = p2;
            if (uint16_t p2 = portAfter(line, "relay ")) relayPort_ = p2;
            if (uint16_t p2 = portAfter(line, "listening ")) {
                port_ = p2;
                ready = true;
            }
        }
    }
    close(out[0]);
    if (!ready) {
        kill();
        return false;
    }
    return true;
}

// Expects a signal to have been sent already. It polls for the exit every 5 ms, and past the grace
// time sends SIGKILL and waits without a limit. A waitpid error also ends the loop, as there is
// then no child to collect.
void ServerProcess::reap(int graceMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || r < 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once collected, the pid may be given to another process, so it is forgotten; a later stop()
    // or kill() does nothing.
    pid_ = -1;
}

void ServerProcess::stop() {
    // The guard matters beyond tidiness: signalling pid -1 would reach every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    reap(5000);
}

void ServerProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(5000);
}

// port_ outlives stop() and kill(), so the address stays the same for a server restarted on that
// port.
std::string ServerProcess::url(const std::string& host) const {
    return std::string(secure_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_);
}

}  // namespace quorvin::test
