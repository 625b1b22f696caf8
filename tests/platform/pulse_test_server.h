// The test sound server's pieces for tests that play and record real sound: whether the server
// (PULSE_SERVER, started by the test scripts) answers, an extra null sink loaded for one test and
// unloaded after it, another program playing a tone (pacat fed from a pipe), and a recorder on
// the installed system-audio source.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_audio_source.h"

extern char** environ;

namespace quorvin::test::pulse {

// Runs a fixed argv with stdout and stderr to /dev/null; its exit status, or -1.
inline int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a command printed (first line), for pactl's answers.
inline std::string firstLineOf(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char line[256];
        if (std::fgets(line, sizeof(line), p)) out = line;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

inline bool soundServerAnswers() {
    const char* server = std::getenv("PULSE_SERVER");
    return server && *server && run({"pactl", "info"}) == 0;
}

// A null sink of its own for one test, unloaded when it goes.
class NullSink {
public:
    explicit NullSink(std::string name) : name_(std::move(name)) {
        const std::string id =
            firstLineOf("pactl load-module module-null-sink sink_name=" + name_ + " rate=48000 channels=2 2>/dev/null");
        module_ = id.empty() ? -1 : std::atoi(id.c_str());
    }
    ~NullSink() {
        if (module_ >= 0) run({"pactl", "unload-module", std::to_string(module_)});
    }
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;
    bool ok() const { return module_ >= 0; }
    const std::string& name() const { return name_; }
    std::string monitor() const { return name_ + ".monitor"; }

private:
    std::string name_;
    int module_ = -1;
};

// Another program playing a stereo sine into `sink`: pacat, fed from a pipe. With a period, the
// tone sounds for the first `onMs` of every `periodMs` and is silent for the rest.
class ToneProgram {
public:
    ToneProgram(const std::string& sink, double hz, double amplitude, int onMs = 0, int periodMs = 0) {
        ::signal(SIGPIPE, SIG_IGN);  // a pacat that ended must end the writer, not the test
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> args = {"pacat", "--playback", "--raw", "--device=" + sink, "--format=float32le",
                                         "--rate=48000", "--channels=2", "--latency-msec=40"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawnp(&pid_, "pacat", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        if (rc != 0) {
            pid_ = -1;
            ::close(fds[1]);
            return;
        }
        writeFd_ = fds[1];
        const size_t period = static_cast<size_t>(periodMs) * 48;
        const size_t on = static_cast<size_t>(onMs) * 48;
        writer_ = std::thread([this, hz, amplitude, period, on] {
            std::vector<float> chunk(2 * 480);
            for (size_t n = 0; !stop_.load(); n += 480) {
                for (size_t i = 0; i < 480; ++i) {
                    const bool sounding = period == 0 || (n + i) % period < on;
                    const float v = sounding ? static_cast<float>(amplitude * std::sin(2.0 * 3.14159265358979323846 * hz *
                                                                                       static_cast<double>(n + i) / 48000.0))
                                             : 0.0f;
                    chunk[2 * i] = chunk[2 * i + 1] = v;
                }
                // pacat reads at the sound's own pace, so this blocks most of the time.
                const char* p = reinterpret_cast<const char*>(chunk.data());
                size_t left = chunk.size() * sizeof(float);
                while (left > 0 && !stop_.load()) {
                    const ssize_t w = ::write(writeFd_, p, left);
                    if (w <= 0) return;
                    p += w;
                    left -= static_cast<size_t>(w);
                }
            }
        });
    }
    ~ToneProgram() {
        stop_ = true;
        if (pid_ > 0) ::kill(pid_, SIGTERM);  // unblocks the writer (EPIPE) and ends pacat
        if (writer_.joinable()) writer_.join();
        if (writeFd_ >= 0) ::close(writeFd_);
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ToneProgram(const ToneProgram&) = delete;
    ToneProgram& operator=(const ToneProgram&) = delete;
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int writeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// Records through the installed system-audio source and keeps everything it got.
class Recorder {
public:
    // Starts and waits (bounded) for the start to be told; false when it failed.
    bool start(const std::string& device, bool excludeOwnSound) {
        platform::AudioRecordingRequest request;
        request.format = platform::AudioFormat{48000, 2};
        request.device = device;
        request.excludeOwnSound = excludeOwnSound;
        auto shared = shared_;
        request.onChunk = [shared](const float* pcm, uint32_t frames, const platform::AudioFormat& format) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->format = format;
            shared->pcm.insert(shared->pcm.end(), pcm, pcm + static_cast<size_t>(frames) * 2);
            shared->cv.notify_all();
        };
        platform::systemAudioSource()->startRecording(
            std::move(request), [shared](std::unique_ptr<platform::AudioRecording> recording, const std::string& error) {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->recording = std::move(recording);
                shared->error = error;
                shared->told = true;
                shared->cv.notify_all();
            });
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared_->told; });
        return shared_->recording != nullptr;
    }
    ~Recorder() { stop(); }
    void stop() {
        std::unique_ptr<platform::AudioRecording> r;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            r = std::move(shared_->recording);
        }
        if (r) r->stop();
    }
    std::string error() const {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->error;
    }
    size_t frames() const {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->pcm.size() / 2;
    }
    platform::AudioFormat format() const {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->format;
    }
    // The newest `count` frames (interleaved stereo), or fewer when not yet recorded.
    std::vector<float> newest(size_t count) const {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        const size_t have = shared_->pcm.size() / 2;
        const size_t from = have > count ? have - count : 0;
        return std::vector<float>(shared_->pcm.begin() + static_cast<std::ptrdiff_t>(from * 2), shared_->pcm.end());
    }
    // Forgets what was recorded so far.
    void clear() {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->pcm.clear();
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable cv;
        bool told = false;
        std::string error;
        std::unique_ptr<platform::AudioRecording> recording;
        std::vector<float> pcm;
        platform::AudioFormat format;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quorvin::test::pulse
