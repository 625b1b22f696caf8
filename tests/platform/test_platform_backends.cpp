// The platform roles behind the host's OS edges: headless until something is installed, the
// display-events table every backend shares, and the Linux backends against the real system
// (a listening unix socket, a stand-in loginctl on PATH).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/display_events.h"
#include "platform/linux/linux_platform.h"
#include "platform/screen_lock.h"
#include "platform/system_audio.h"
#include "support/temp_dir.h"

using namespace quorvin::platform;

namespace {

// Waits for `done`, bounded generously for a loaded machine.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Raised {
    std::vector<std::pair<uint32_t, uint32_t>> events;
    static void callback(uint32_t displayId, uint32_t flags, void* userData) {
        static_cast<Raised*>(userData)->events.emplace_back(displayId, flags);
    }
};

// A listening unix socket: a sound server as far as a connect can tell.
class ListeningSocket {
public:
    explicit ListeningSocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 8) == 0;
    }
    ~ListeningSocket() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace

TEST(PlatformBackends, HeadlessUntilInstalledAndAgainAfterNull) {
    struct Counting final : ScreenLock {
        int locks = 0;
        void lockSession() override { ++locks; }
    };
    struct Answering final : SystemAudio {
        bool serverAnswersAt(const std::string&) override { return true; }
    };
    const auto headlessLock = screenLock();
    EXPECT_FALSE(systemAudio()->serverAnswersAt("/anything"));
    EXPECT_STREQ(displayEvents()->sourceName(), "headless");

    auto lock = std::make_shared<Counting>();
    installScreenLock(lock);
    installSystemAudio(std::make_shared<Answering>());
    installDisplayEvents(linux_backend::makeDisplayEvents());
    screenLock()->lockSession();
    EXPECT_EQ(lock->locks, 1);
    EXPECT_TRUE(systemAudio()->serverAnswersAt("/anything"));
    EXPECT_STREQ(displayEvents()->sourceName(), "X11");

    installScreenLock(nullptr);
    installSystemAudio(nullptr);
    installDisplayEvents(nullptr);
    EXPECT_EQ(screenLock(), headlessLock);
    EXPECT_FALSE(systemAudio()->serverAnswersAt("/anything"));
    EXPECT_STREQ(displayEvents()->sourceName(), "headless");
}

// Every backend keeps the same table: one registration per (callback, data), events raised on
// each registration, none after unregistering.
TEST(DisplayEventsBackends, KeepOneRegistrationPerCallbackAndData) {
    const std::vector<std::pair<const char*, std::shared_ptr<DisplayEvents>>> backends = {
        {"headless", headless::makeDisplayEvents()},
        {"X11", linux_backend::makeDisplayEvents()},
    };
    for (const auto& [name, events] : backends) {
        Raised a, b;
        EXPECT_NE(events->registerCallback(nullptr, &a), 0) << name;
        EXPECT_EQ(events->registerCallback(&Raised::callback, &a), 0) << name;
        EXPECT_EQ(events->registerCallback(&Raised::callback, &a), 0) << name;
        EXPECT_EQ(events->registerCallback(&Raised::callback, &b), 0) << name;
        EXPECT_EQ(events->registrationCount(), 2) << name;

        events->raise(7, kDisplaySetMode);
        EXPECT_EQ(a.events, (std::vector<std::pair<uint32_t, uint32_t>>{{7, kDisplaySetMode}})) << name;
        EXPECT_EQ(b.events.size(), 1u) << name;

        events->unregisterCallback(&Raised::callback, &a);
        events->raise(8, kDisplayAdded);
        EXPECT_EQ(a.events.size(), 1u) << name;
        EXPECT_EQ(b.events.size(), 2u) << name;
        events->unregisterCallback(&Raised::callback, &b);
        EXPECT_EQ(events->registrationCount(), 0) << name;
    }
}

// The free functions act on the installed backend, so a registration made while the Linux
// backend is installed is raised by it and not by the headless one.
TEST(DisplayEventsBackends, FreeFunctionsActOnTheInstalledBackend) {
    auto x11 = linux_backend::makeDisplayEvents();
    installDisplayEvents(x11);
    Raised seen;
    ASSERT_EQ(registerDisplayReconfigurationCallback(&Raised::callback, &seen), 0);
    EXPECT_EQ(x11->registrationCount(), 1);
    simulateDisplayReconfiguration(3, kDisplayRemoved);
    installDisplayEvents(nullptr);
    simulateDisplayReconfiguration(4, kDisplayRemoved);  // headless: nobody registered there
    EXPECT_EQ(seen.events, (std::vector<std::pair<uint32_t, uint32_t>>{{3, kDisplayRemoved}}));
    x11->unregisterCallback(&Raised::callback, &seen);
    EXPECT_EQ(x11->registrationCount(), 0);
}

TEST(LinuxSystemAudio, AnswersOnlyWhereASocketListens) {
    quorvin::test::TempDir dir;
    auto audio = linux_backend::makeSystemAudio();
    EXPECT_FALSE(audio->serverAnswersAt(dir / "native"));
    ListeningSocket server(dir / "native");
    ASSERT_TRUE(server.ok());
    EXPECT_TRUE(audio->serverAnswersAt(dir / "native"));
    EXPECT_FALSE(audio->serverAnswersAt(dir / "other"));
    EXPECT_FALSE(audio->serverAnswersAt(""));
    EXPECT_FALSE(audio->serverAnswersAt("/" + std::string(200, 'x')));  // longer than a socket path
}

// The lock starts "loginctl lock-session" found on PATH, with exactly that argument list.
TEST(LinuxScreenLock, StartsLoginctlLockSessionFromPath) {
    quorvin::test::TempDir dir;
    const std::string marker = dir / "args";
    {
        std::ofstream script(dir / "loginctl");
        script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << marker << ".tmp' && /bin/mv '" << marker << ".tmp' '" << marker
               << "'\n";
    }
    ASSERT_EQ(::chmod((dir / "loginctl").c_str(), 0755), 0);
    quorvin::test::ScopedEnv path("PATH", dir.path().c_str());
    linux_backend::makeScreenLock()->lockSession();
    ASSERT_TRUE(eventually([&] { return ::access(marker.c_str(), F_OK) == 0; }));
    std::ifstream in(marker);
    std::stringstream args;
    args << in.rdbuf();
    EXPECT_EQ(args.str(), "lock-session|");
}
