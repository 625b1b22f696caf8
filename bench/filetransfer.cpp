// File-transfer figures on loopback: a download and an upload of one file between the host's
// file service and the viewer's client over a real peer connection on 127.0.0.1 (both ends in
// this one process, each with its own DataChannelManager), with the throughput achieved and
// the process's resident memory before and at its peak during the transfer. The memory must
// not grow with the file: run with two sizes (64 MiB and 1 GiB) and compare the peaks.
//
// The receiving folder is on this machine's file system, or (third argument 1) on a real slow
// disk that bench/slow_disk.sh sets up and names in QUORVIN_BENCH_SLOW_DISK: a file system on a
// loop device whose writes the kernel holds to a few MB/s and whose dirty page cache it keeps
// small, as a USB stick behaves. To it a transfer must complete at the disk's rate, with the
// receiver's memory as flat as at full speed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_relay.h"
#include "filetransfer/host_file_channel.h"
#include "filetransfer/viewer_file_client.h"
#include "signaling/datachannel_manager.h"

using json = nlohmann::json;
using quorvin::filetransfer::HostFileService;
using quorvin::filetransfer::ViewerFileClient;

namespace {

using quorvin::bench::Relay;

long residentKiB() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

// Samples the resident size every 20 ms and keeps the largest.
class RssPeak {
public:
    RssPeak() : thread_([this] {
        while (!stop_) {
            const long now = residentKiB();
            long seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
    ~RssPeak() {
        stop_ = true;
        thread_.join();
    }
    long peak() const { return peak_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

struct Session {
    std::string folder;
    std::unique_ptr<DataChannelManager> host = std::make_unique<DataChannelManager>(true);
    std::unique_ptr<DataChannelManager> viewer = std::make_unique<DataChannelManager>(false);
    std::unique_ptr<Relay> relay = std::make_unique<Relay>();
    std::unique_ptr<HostFileService> service;
    std::unique_ptr<ViewerFileClient> client;
    std::mutex m;
    std::condition_variable cv;
    int opens = 0;
    std::string outcome;

    // `home`: the host's folder (the download's source, the upload's destination).
    explicit Session(std::string home) : folder(std::move(home)) {
        HostFileService::Hooks h;
        h.permission = [](const std::string&) -> std::optional<bool> { return true; };
        h.send = [this](const std::string&, const json& msg) {
            host->sendFileMessage(msg);
            return true;
        };
        h.sendPair = [this](const std::string&, const json& header, const std::byte* d, size_t n) {
            host->sendFileMessage(header);
            host->sendFileData(d, n);
            return true;
        };
        h.bufferedAmount = [this](const std::string&) -> std::optional<size_t> { return host->fileBufferedAmount(); };
        h.homeFolder = [this] { return folder; };
        service = std::make_unique<HostFileService>(h);
        ViewerFileClient::Hooks v;
        v.send = [this](const json& msg) {
            viewer->sendFileMessage(msg);
            return true;
        };
        v.sendData = [this](const std::byte* d, size_t n) {
            viewer->sendFileData(d, n);
            return true;
        };
        v.bufferedAmount = [this]() -> std::optional<size_t> { return viewer->fileBufferedAmount(); };
        v.sessionUp = [] { return true; };
        client = std::make_unique<ViewerFileClient>(v);
        ViewerFileClient::Slots s;
        s.onDownloadComplete = [this](const std::string&, const std::string&, const std::string&) { finish("ok"); };
        s.onFileTransferError = [this](const std::string&, const std::string& e) { finish(e); };
        client->setSlots(s);

        auto opened = [this] {
            std::lock_guard<std::mutex> lock(m);
            ++opens;
            cv.notify_all();
        };
        host->onFileOpen = opened;
        viewer->onFileOpen = [this, opened] {
            client->onFileChannelOpen();
            opened();
        };
        host->onFileMessage = [this](const json& msg) { service->onJson("bench", msg); };
        host->onFileData = [this](const DataChannelManager::bytes& b) { service->onBinary("bench", b.data(), b.size()); };
        viewer->onFileMessage = [this](const json& msg) { client->onFileChannelJson(msg); };
        viewer->onFileData = [this](const DataChannelManager::bytes& b) { client->onFileChannelBinary(b.data(), b.size()); };
        host->onLocalSdp = [this](const std::string& sdp) { relay->post([this, sdp] { viewer->handleOffer(sdp); }); };
        viewer->onLocalSdp = [this](const std::string& sdp) { relay->post([this, sdp] { host->handleAnswer(sdp); }); };
        host->onLocalIceCandidate = [this](const std::string& text) {
            relay->post([this, text] {
                auto j = json::parse(text);
                viewer->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
        viewer->onLocalIceCandidate = [this](const std::string& text) {
            relay->post([this, text] {
                auto j = json::parse(text);
                host->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
        viewer->init();
        host->init();
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [this] { return opens >= 2; });
    }
    ~Session() {
        client->stopUpload();
        service->stop();
        host->close();
        viewer->close();
    }
    void finish(const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        outcome = what;
        cv.notify_all();
    }
    std::string wait(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, limit, [this] { return !outcome.empty(); });
        return std::exchange(outcome, {});
    }
};

bool makeFile(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 9));
    bool ok = true;
    for (uint64_t done = 0; done < size && ok; done += block.size())
        ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    ::close(fd);
    return ok;
}

uint64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A new folder under `root`; empty when it cannot be made.
std::string tempFolder(const std::string& root) {
    std::string tmpl = root + "/quorvin-bench-files-XXXXXX";
    const char* made = ::mkdtemp(tmpl.data());
    return made ? std::string(made) : std::string();
}

// Arg: the file's size in MiB; Arg 1: 0 download, 1 upload; Arg 2: 1 for a receiving folder on
// the slow disk (see the top of the file), 0 for one beside the source.
void BM_FileTransfer(benchmark::State& state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
    const bool upload = state.range(1) == 1;
    const bool slowDisk = state.range(2) == 1;
    const char* slowRoot = std::getenv("QUORVIN_BENCH_SLOW_DISK");
    const char* slowRate = std::getenv("QUORVIN_BENCH_SLOW_DISK_MBPS");
    if (slowDisk && (!slowRoot || !*slowRoot)) {
        state.SkipWithError("no slow disk: run bench/slow_disk.sh (as root) for these rows");
        return;
    }
    DataChannelManager::overrideIceConfiguration([] {
        quorvin::rtc::Configuration c;
        c.localAddresses = {"127.0.0.1"};
        return c;
    }());
    // The sender's file stays on this machine's file system; only what the receiver writes goes
    // to the slow disk. The host's folder is the download's source and the upload's destination.
    const std::string dir = tempFolder("/tmp");
    const std::string receiving = slowDisk ? tempFolder(slowRoot) : dir;
    if (dir.empty() || receiving.empty()) {
        state.SkipWithError("cannot make the transfer's folders");
        return;
    }
    const std::string home = upload ? receiving : dir;
    const std::string source = dir + "/source.bin";
    const std::string copy = receiving + (upload ? "/up" : "/down");
    ::mkdir(copy.c_str(), 0755);
    if (!makeFile(source, size)) {
        state.SkipWithError("cannot write the source file");
        return;
    }
    long before = 0;
    long peak = 0;
    double seconds = 0;
    for (auto _ : state) {
        Session session(home);
        before = residentKiB();
        RssPeak sampler;
        const auto start = std::chrono::steady_clock::now();
        std::string outcome;
        if (upload) {
            session.client->sendFile(source, copy, "bench-up");
            // The upload's end on the host: its record is gone and the file has its full size;
            // or the transfer failed on the way.
            const auto deadline = start + std::chrono::minutes(30);
            std::string failed;
            while (std::chrono::steady_clock::now() < deadline && failed.empty() &&
                   (session.service->uploadCount() != 0 || session.client->isFileTransferActive() ||
                    sizeOf(copy + "/source.bin") != size)) {
                failed = session.wait(std::chrono::seconds(0));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            outcome = !failed.empty() ? failed : sizeOf(copy + "/source.bin") == size ? "ok" : "incomplete";
        } else {
            session.client->downloadFile(source, "bench-down", copy + "/source.bin");
            outcome = session.wait(std::chrono::minutes(30));
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        peak = sampler.peak();
        if (outcome != "ok") state.SkipWithError(("transfer failed: " + outcome).c_str());
        ::unlink((copy + "/source.bin").c_str());
    }
    ::unlink(source.c_str());
    ::rmdir(copy.c_str());
    if (receiving != dir) ::rmdir(receiving.c_str());
    ::rmdir(dir.c_str());
    DataChannelManager::overrideIceConfiguration(std::nullopt);
    state.counters["Mbit/s"] = seconds > 0 ? static_cast<double>(size) * 8 / seconds / 1e6 : 0;
    state.counters["MB/s"] = seconds > 0 ? static_cast<double>(size) / seconds / 1e6 : 0;
    // The rate the slow disk is held to (what bench/slow_disk.sh set), 0 for the file system.
    state.counters["disk_MB/s"] = slowDisk && slowRate ? std::atof(slowRate) : 0;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
    state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.SetLabel(std::string(upload ? "upload" : "download") + (slowDisk ? " to the slow disk" : ""));
}

}  // namespace

BENCHMARK(BM_FileTransfer)
    ->ArgsProduct({{64, 1024}, {0, 1}, {0}})
    ->Args({1024, 0, 1})
    ->Args({1024, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

BENCHMARK_MAIN();
