// File work never holds a session's other channels: the connection hands a session's file
// chunks and its input events to the host on one thread, so while an upload's disk takes
// nothing at all, the chunks are handed over at once and the viewer's input still reaches the
// desktop; once the disk moves again the upload completes whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "filetransfer/host_file_channel.h"
#include "platform/dispatch.h"
#include "platform/display_inventory.h"
#include "platform/input_injector.h"
#include "platform/local_input_monitor.h"
#include "support/temp_dir.h"
#include "test_host_controller_support.h"
#include "test_session_support.h"

using nlohmann::json;
using quorvin::filetransfer::HostFileService;
using quorvin::test::addSession;

namespace {

namespace headless = quorvin::platform::headless;

// A disk that takes nothing until the test lets it go.
struct HeldDisk {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> writesStarted{0};

    ssize_t write(int fd, const std::byte* data, size_t length, off_t offset) {
        ++writesStarted;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [this] { return released; });
        }
        return ::pwrite(fd, data, length, offset);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
};

// Bounded waits well inside the disk's hold: what they wait for needs only the threads to run.
bool within(std::chrono::seconds bound, const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class SessionFileWork : public ::testing::Test {
protected:
    void SetUp() override {
        displays->set({headless::makeDisplay(1, 1920, 1080, true)});
        quorvin::platform::installDisplayInventory(displays);
        quorvin::platform::installInputInjector(recorder);
        quorvin::platform::installLocalInputMonitor(monitor);
        quorvin::platform::injectionLedger().clear();
        host = std::make_unique<HostController>();
        addSession(*host, kSession);
        // The host's own file service hooks (permission and sends through the session table),
        // with the held disk in place of pwrite.
        HostFileService::Hooks hooks = HostControllerTestPeer::fileServiceHooks(*host);
        auto send = hooks.send;
        hooks.send = [this, send](const std::string& sid, const json& m) {
            {
                std::lock_guard<std::mutex> lock(sentMutex);
                sent.push_back(m);
            }
            return send(sid, m);
        };
        hooks.homeFolder = [this] { return dir.path(); };
        hooks.writeFile = [this](int fd, const std::byte* data, size_t length, off_t offset) {
            return disk.write(fd, data, length, offset);
        };
        files = std::make_unique<HostFileService>(std::move(hooks));
    }
    void TearDown() override {
        disk.release();
        if (channelThread.joinable()) channelThread.join();
        files->stop();
        host->stop();
        host.reset();
        quorvin::platform::pumpMainQueue();
        quorvin::platform::installLocalInputMonitor(nullptr);
        quorvin::platform::installInputInjector(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
    }
    bool hostSent(const std::string& type) {
        std::lock_guard<std::mutex> lock(sentMutex);
        for (const auto& m : sent)
            if (m.value("type", "") == type) return true;
        return false;
    }

    static constexpr const char* kSession = "file-work";
    quorvin::test::TempDir dir;
    quorvin::test::ScopedEnv data{"XDG_DATA_HOME", dir.path().c_str()};
    std::shared_ptr<headless::ScriptedDisplays> displays = std::make_shared<headless::ScriptedDisplays>();
    std::shared_ptr<headless::RecordingInjector> recorder = std::make_shared<headless::RecordingInjector>();
    std::shared_ptr<headless::RecordedLocalInput> monitor = std::make_shared<headless::RecordedLocalInput>();
    std::unique_ptr<HostController> host;
    HeldDisk disk;
    std::mutex sentMutex;
    std::vector<json> sent;
    std::unique_ptr<HostFileService> files;
    std::thread channelThread;
};

}  // namespace

TEST_F(SessionFileWork, InputKeepsReachingTheDesktopWhileAnUploadsDiskTakesNothing) {
    // 12 MiB: more than a whole backlog of the session's earlier writers, within one upload's.
    constexpr int kChunks = 768;
    constexpr size_t kChunk = 16384;
    constexpr int kMoves = 6;
    std::string bytes(kChunks * kChunk, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131u) >> 7);

    files->onJson(kSession, json{{"type", "file-offer"}, {"transferId", "up"}, {"name", "big.bin"},
                                 {"size", bytes.size()}, {"totalChunks", kChunks}, {"savePath", dir.path()}});
    ASSERT_TRUE(quorvin::test::eventually([&] { return hostSent("file-accept"); }));

    // The connection's one thread: chunks on the file channel, pointer moves on the input
    // channel between them, each handed over in order as the library delivers them.
    std::atomic<int> chunksHandedOver{0};
    channelThread = std::thread([&] {
        int moves = 0;
        for (int i = 0; i < kChunks; ++i) {
            files->onJson(kSession,
                          json{{"type", "file-chunk-header"}, {"transferId", "up"}, {"chunkIndex", i}, {"totalChunks", kChunks}});
            files->onBinary(kSession, reinterpret_cast<const std::byte*>(bytes.data()) + i * kChunk, kChunk);
            ++chunksHandedOver;
            if ((i + 1) % (kChunks / kMoves) == 0) {
                ++moves;
                HostControllerTestPeer::controlMessage(
                    *host, kSession,
                    json{{"type", "mousemove"}, {"normalX", 0.1 * moves}, {"normalY", 0.5}, {"displayIndex", 0}});
            }
        }
        files->onJson(kSession, json{{"type", "file-complete"}, {"transferId", "up"}});
    });

    // Every chunk is handed over and every move injected while the disk still holds the first
    // write: nothing on that thread waited for it.
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return chunksHandedOver.load() == kChunks && recorder->events().size() >= static_cast<size_t>(kMoves);
    })) << chunksHandedOver.load() << " chunks, " << recorder->events().size() << " events";
    EXPECT_EQ(disk.writesStarted.load(), 1);
    EXPECT_FALSE(hostSent("file-error"));

    // The disk moves again: the upload completes whole, and nothing failed it meanwhile.
    disk.release();
    channelThread.join();
    const std::string target = dir.path() + "/big.bin";
    ASSERT_TRUE(quorvin::test::eventually([&] { return files->uploadCount() == 0 && files->openUploadCount() == 0; }));
    std::ifstream in(target, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(written == bytes) << written.size() << " of " << bytes.size() << " bytes";
    EXPECT_FALSE(hostSent("file-error"));
}
