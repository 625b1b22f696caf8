// A private Xvfb for the tests that change what every client of a server sees: modes, monitors,
// the pointer, the keymap, device grabs. Those run against a server of their own rather than the
// shared one other test programs draw on. The server dies with the test process (parent-death
// signal), and is stopped by its pid otherwise.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvin::test {

class PrivateXServer {
public:
    // Starts `Xvfb -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR` plus
    // `extraArgs` on a free display; ok() says whether it came up.
    explicit PrivateXServer(std::vector<std::string> extraArgs = {});
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // The default server of the test program, started on first use.
    static PrivateXServer& shared();
    // `Xorg` with the dummy video driver of `configPath` (it has real display modes, which
    // Xvfb lacks), logging to `logPath`. Check ok() as for Xvfb.
    static std::unique_ptr<PrivateXServer> dummyXorg(const std::string& configPath, const std::string& logPath);

    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }  // ":N"
    const std::string& startError() const { return error_; }

    // Runs a program (found on PATH) with DISPLAY set to this server; its exit status, or -1.
    // Standard output and error go to `output` when given.
    int run(const std::vector<std::string>& argv, std::string* output = nullptr) const;
    // Stops the server now (tests of a server that goes away).
    void kill();

private:
    struct Command {
        std::vector<std::string> argv;  // argv[0] is looked up on PATH
    };
    explicit PrivateXServer(Command command);
    void start(std::vector<std::string> args);

    pid_t pid_ = -1;
    std::string name_;
    std::string error_;
};

}  // namespace quorvin::test
