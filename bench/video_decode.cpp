// Decode time per frame of the viewer's H.264 decoder (libavcodec) on an x264 superfast stream
// as the host sends it (four slices a frame), at 1080p and 720p, with the slice threads the
// program uses on this machine and with fixed counts beside it.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/video_decoder.h"
#include "tests/viewer/x264_test_stream.h"

namespace {

struct Unit {
    std::vector<uint8_t> annexB;
    bool keyframe = false;
};

// Annex B units as the host sends them, and the first keyframe's SPS and PPS.
struct Clip {
    std::vector<Unit> units;
    std::vector<uint8_t> sps, pps;
};

Clip makeClip(int w, int h, int frames) {
    // As the host encodes: four threads, four slices a frame.
    quorvin::test::X264Stream enc(w, h, 1000, 4, 4);
    Clip clip;
    for (int i = 0; i < frames; ++i) {
        const auto f = enc.encodeBars(i * 4, i == 0);
        Unit u;
        u.keyframe = f.keyframe;
        const auto& a = f.annexB;
        std::vector<size_t> starts;
        for (size_t k = 0; k + 3 <= a.size(); ++k)
            if (a[k] == 0 && a[k + 1] == 0 && a[k + 2] == 1) starts.push_back(k + 3);
        for (size_t k = 0; k < starts.size(); ++k) {
            size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : a.size();
            if (k + 1 < starts.size() && a[end - 1] == 0) --end;
            const int type = a[starts[k]] & 0x1F;
            if (type == 7 && clip.sps.empty()) clip.sps.assign(a.begin() + starts[k], a.begin() + end);
            if (type == 8 && clip.pps.empty()) clip.pps.assign(a.begin() + starts[k], a.begin() + end);
        }
        u.annexB = a;
        clip.units.push_back(std::move(u));
    }
    return clip;
}

const Clip& clip(int /*width*/, int h) {
    static const Clip c1080 = makeClip(1920, 1080, 60);
    static const Clip c720 = makeClip(1280, 720, 60);
    return h == 1080 ? c1080 : c720;
}

void BM_DecodeFrame(benchmark::State& state) {
    const int h = static_cast<int>(state.range(0));
    const int w = h == 1080 ? 1920 : 1280;
    const bool programs = state.range(1) == 0;
    const int threads =
        programs ? quorvin::platform::linux_backend::decodeThreadsForMachine() : static_cast<int>(state.range(1));
    const Clip& c = clip(w, h);
    auto decoder = quorvin::platform::linux_backend::makeAvcodecVideoDecoder(threads);
    std::string error;
    auto session = decoder->open(w, h, c.sps.data(), c.sps.size(), c.pps.data(), c.pps.size(), &error);
    if (!session) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        auto r = session->decode(c.units[i].annexB.data(), c.units[i].annexB.size());
        benchmark::DoNotOptimize(r.picture);
        if (r.status != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        i = (i + 1) % c.units.size();
    }
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " threads=" + std::to_string(threads) +
                   (programs ? " (the program's count)" : ""));
}
// 0 threads: the count the program decodes with on this machine.
BENCHMARK(BM_DecodeFrame)
    ->Args({1080, 0})
    ->Args({1080, 1})
    ->Args({1080, 2})
    ->Args({1080, 4})
    ->Args({720, 0})
    ->Args({720, 1})
    ->Args({720, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
