// The host's sound path: CPU per listening stream (20 ms framing and Opus encoding of one second
// of sound, scripted source, one queued target), the whole process's CPU while the real capture
// records the test sound server, and the end-to-end latency on loopback: from a sound in the
// default sink to the same sound in the sink the player plays into (the sink monitors' own
// delays cancel, as both are recorded the same way). The last two need PULSE_SERVER.
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "media/audio_capture.h"
#include "media/audio_player.h"
#include "platform/linux/pulse_audio.h"
#include "platform/system_audio_source.h"
#include "tests/platform/pulse_test_server.h"
#include "tests/support/loopback_udp.h"
#include "transport/frame_sender.h"

namespace {

namespace pulse = quorvin::test::pulse;
using Clock = std::chrono::steady_clock;

// CPU seconds of this process's threads named `name` (from /proc: user + system ticks).
double threadCpuSeconds(const std::string& name) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}

// Music-like test sound: three partials and a little noise, so the encoder has work to do.
std::vector<float> programme(size_t frames) {
    std::vector<float> out(frames * 2);
    uint32_t x = 1;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        x = x * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.05;
        const double v = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 660 * t + 1) +
                         0.1 * std::sin(2 * M_PI * 3300 * t) + noise;
        out[2 * i] = static_cast<float>(v);
        out[2 * i + 1] = static_cast<float>(0.8 * v);
    }
    return out;
}

// Per stream: one second of sound in 10 ms chunks, framed, encoded and queued to one target.
void BM_EncodePerStream(benchmark::State& state) {
    auto source = std::make_shared<quorvin::platform::headless::ScriptedAudioSource>();
    quorvin::platform::installSystemAudioSource(source);
    uint16_t port = 0;
    const int sink = quorvin::test::openStampedLoopbackSocket(port, 4 * 1024 * 1024);
    quorvin::UdpFecState st;
    uint16_t local = 0;
    st.socket = quorvin::openMediaSocket(&local);
    st.setSealing(std::make_shared<quorvin::SealingKey>(quorvin::drawMediaKey(1, quorvin::systemRandom()),
                                                        quorvin::SealDirection::HostToViewer));
    st.setDestination("127.0.0.1", port);
    quorvin::AsyncFrameSender sender;
    sender.start(&st);
    SystemAudioCapture capture;
    capture.start();
    capture.addTarget("bench", &sender);
    const auto pcm = programme(48000);
    for (auto _ : state) {
        for (size_t at = 0; at < 48000; at += 480) source->deliver(pcm.data() + at * 2, 480, {48000, 2});
    }
    // One iteration is one second of sound: its CPU time in ms / 10 is the share of one core.
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()));
    capture.stop();
    sender.stop();
    ::close(st.socket.exchange(-1));
    ::close(sink);
    quorvin::platform::installSystemAudioSource(nullptr);
}
BENCHMARK(BM_EncodePerStream)->Unit(benchmark::kMillisecond);

bool pulseReady(benchmark::State& state) {
    if (pulse::soundServerAnswers()) return true;
    state.SkipWithError("no sound server (PULSE_SERVER)");
    return false;
}

// The real capture of the default sink with a tone playing: the CPU share of the audio thread,
// which reads the stream, frames, encodes and queues each packet.
void BM_CaptureCpuOnSoundServer(benchmark::State& state) {
    if (!pulseReady(state)) return;
    quorvin::platform::installSystemAudioSource(quorvin::platform::linux_backend::makeSystemAudioSource());
    pulse::ToneProgram tone("ci_sink", 440, 0.4);
    SystemAudioCapture capture;
    for (auto _ : state) {
        if (!capture.start()) {
            state.SkipWithError("capture did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first read
        const double cpu0 = threadCpuSeconds("quorvin-audio");
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["audio_thread_cpu_percent"] = 100.0 * (threadCpuSeconds("quorvin-audio") - cpu0) / wall;
        capture.stop();
    }
    quorvin::platform::installSystemAudioSource(nullptr);
}
BENCHMARK(BM_CaptureCpuOnSoundServer)->Iterations(1)->Unit(benchmark::kSecond);

// Onsets of a tone that starts after silence, as steady-clock times of the sample.
class OnsetRecorder {
public:
    bool start(const std::string& device) {
        quorvin::platform::AudioRecordingRequest request;
        request.device = device;
        request.excludeOwnSound = false;
        request.onChunk = [this](const float* pcm, uint32_t frames, const quorvin::platform::AudioFormat&) {
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lock(mutex_);
            for (uint32_t i = 0; i < frames; ++i) {
                const bool loud = std::abs(pcm[2 * i]) > 0.1f;
                if (loud && sinceLoud_ > 4800) {  // the first loud sample after 100 ms without one
                    const double back = static_cast<double>(frames - i) / 48000.0;
                    onsets_.push_back(now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(back)));
                }
                sinceLoud_ = loud ? 0 : sinceLoud_ + 1;
            }
        };
        std::mutex m;
        std::condition_variable cv;
        bool told = false;
        quorvin::platform::systemAudioSource()->startRecording(
            std::move(request), [&](std::unique_ptr<quorvin::platform::AudioRecording> r, const std::string&) {
                std::lock_guard<std::mutex> lock(m);
                recording_ = std::move(r);
                told = true;
                cv.notify_all();
            });
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(15), [&] { return told; });
        return recording_ != nullptr;
    }
    void stop() {
        if (recording_) recording_->stop();
    }
    std::vector<Clock::time_point> onsets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return onsets_;
    }

private:
    std::mutex mutex_;
    std::vector<Clock::time_point> onsets_;
    uint64_t sinceLoud_ = 0;
    std::unique_ptr<quorvin::platform::AudioRecording> recording_;
};

void BM_EndToEndLatencyOnLoopback(benchmark::State& state) {
    if (!pulseReady(state)) return;
    quorvin::platform::installSystemAudioSource(quorvin::platform::linux_backend::makeSystemAudioSource());
    quorvin::platform::installAudioSink(quorvin::platform::linux_backend::makeAudioSink());
    pulse::NullSink out("quorvin_bench_out");
    for (auto _ : state) {
        AudioPlayerHolder holder;
        auto player = std::make_unique<SystemAudioPlayer>(out.name());
        player->start(48000, 2);
        AudioPlayer* watched = player.get();  // for its queue depth; the holder owns it
        holder.replace(std::move(player));
        // The viewer's receive thread.
        uint16_t port = 0;
        const int rx = quorvin::test::openStampedLoopbackSocket(port, 1 << 20);
        std::atomic<bool> done{false};
        std::thread receive([&] {
            std::vector<uint8_t> buf(2048);
            while (!done) {
                pollfd p{rx, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = ::recv(rx, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) holder.feedDatagram(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
            }
        });
        OnsetRecorder before, after;
        before.start("ci_sink.monitor");
        after.start(out.monitor());
        // A freshly loaded null sink renders its first blocks late (up to 2 s); a player output
        // started then queues a standing backlog that says nothing about the path. Warm it first.
        std::this_thread::sleep_for(std::chrono::seconds(3));

        quorvin::UdpFecState st;
        uint16_t local = 0;
        st.socket = quorvin::openMediaSocket(&local);
        st.setSealing(std::make_shared<quorvin::SealingKey>(quorvin::drawMediaKey(1, quorvin::systemRandom()),
                                                            quorvin::SealDirection::HostToViewer));
        st.setDestination("127.0.0.1", port);
        quorvin::AsyncFrameSender sender;
        sender.start(&st);
        SystemAudioCapture capture;
        capture.start();
        capture.addTarget("bench", &sender);
        {
            pulse::ToneProgram bursts("ci_sink", 1000, 0.5, 100, 500);
            std::this_thread::sleep_for(std::chrono::seconds(12));
        }
        const size_t standing = watched->queuedFrames();
        before.stop();
        after.stop();
        capture.stop();
        sender.stop();
        done = true;
        receive.join();
        holder.reset();
        ::close(st.socket.exchange(-1));
        ::close(rx);

        std::vector<double> ms;
        const auto a = before.onsets(), b = after.onsets();
        for (const auto& t : a) {
            auto it = std::find_if(b.begin(), b.end(), [&](const auto& u) { return u > t; });
            if (it == b.end()) continue;
            const double d = std::chrono::duration<double, std::milli>(*it - t).count();
            if (d < 400) ms.push_back(d);  // the burst itself, not the next one
        }
        if (ms.empty()) {
            state.SkipWithError("no tone came through");
            break;
        }
        std::sort(ms.begin(), ms.end());
        state.counters["bursts"] = static_cast<double>(ms.size());
        state.counters["player_queue_frames"] = static_cast<double>(standing);
        state.counters["latency_p50_ms"] = ms[ms.size() / 2];
        state.counters["latency_min_ms"] = ms.front();
        state.counters["latency_max_ms"] = ms.back();
    }
    quorvin::platform::installSystemAudioSource(nullptr);
    quorvin::platform::installAudioSink(nullptr);
}
BENCHMARK(BM_EndToEndLatencyOnLoopback)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
