// The recording's video path at 1920x1080: one picture through the recording's own x264
// (quality preset, a keyframe every 2 s) and into the MP4 writer on a real file, per picture;
// and the writer alone. The rate achieved (pictures per second) is printed beside the time, so a
// recording that cannot keep up with the capture's 30 per second shows at once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/mp4_muxer.h"
#include "media/video_encoder.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// A desktop-like picture: text-sized stripes, a quarter of the rows scrolling each frame.
void paint(std::vector<uint8_t>& y, int frame) {
    for (int r = 0; r < kH; ++r) {
        const int shift = r < kH / 4 ? frame * 3 : 0;
        for (int c = 0; c < kW; ++c) y[static_cast<size_t>(r) * kW + c] = static_cast<uint8_t>(((c + shift) / 6 + r / 14) % 3 ? 235 : 30);
    }
}

std::string tempFile() {
    char name[] = "/tmp/bench_recording_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    return name;
}

void BM_RecordingEncodeAndMux(benchmark::State& state) {
    auto enc = quorvin::media::makeVideoEncoder();
    quorvin::media::VideoEncoderConfig cfg;
    cfg.width = kW;
    cfg.height = kH;
    cfg.fps = 30;
    cfg.crf = 21;
    cfg.keyintMax = 60;
    cfg.quality = true;
    if (!enc->open(cfg).ok) {
        state.SkipWithError("x264 did not open");
        return;
    }
    const std::string path = tempFile();
    quorvin::media::Mp4Muxer mux;
    mux.open(path, kW, kH, 0, 0);
    std::vector<uint8_t> y(static_cast<size_t>(kW) * kH), uv(static_cast<size_t>(kW) * kH / 2, 128);
    int frame = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        paint(y, frame);
        state.ResumeTiming();
        quorvin::media::Nv12Input in{y.data(), uv.data(), kW, kW, frame, frame == 0};
        const auto unit = enc->encode(in);
        if (!unit.empty()) mux.writeFrame(unit.data, static_cast<uint32_t>(unit.size), false, frame * 1000.0 / 30);
        bytes += unit.size;
        ++frame;
    }
    mux.close();
    std::remove(path.c_str());
    state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(frame), benchmark::Counter::kIsRate);
    state.counters["kbit_per_picture"] = frame ? static_cast<double>(bytes) * 8 / 1000 / frame : 0;
}
BENCHMARK(BM_RecordingEncodeAndMux)->Unit(benchmark::kMillisecond)->Iterations(150)->UseRealTime();

// The writer alone: a 60 KB access unit split into its NAL units and written to the file.
void BM_RecordingMuxOnly(benchmark::State& state) {
    std::vector<uint8_t> unit = {0, 0, 0, 1, 0x67, 0x64, 0, 0x28, 0xAC, 0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0, 0, 0, 1, 0x65};
    unit.resize(60000, 0x5A);
    const std::string path = tempFile();
    quorvin::media::Mp4Muxer mux;
    mux.open(path, kW, kH, 0, 0);
    int frame = 0;
    for (auto _ : state) {
        unit[20] = frame % 60 == 0 ? 0x65 : 0x41;
        mux.writeFrame(unit.data(), static_cast<uint32_t>(unit.size()), frame % 60 == 0, frame * 1000.0 / 30);
        ++frame;
    }
    mux.close();
    std::remove(path.c_str());
    state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(frame), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordingMuxOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
