// The X11 screen source's pixel path on 1920 x 1080 frames: grab + convert per frame (MIT-SHM
// and plain GetImage; needs an X display of at least that size), and the BGRX -> NV12 converter
// alone against libswscale's BGR0 -> NV12 with BT.709 limited-range coefficients on the same
// frame in the same run. Goals: grab + convert within 2 ms a frame on one core; our converter at
// least as fast as libswscale.
//
//   bench_screen_grab [--benchmark_filter=...]
// Without a display the grab benchmarks are left out (with a message) and the converter ones
// still run; the program exits 0 either way.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/bgrx_nv12.h"
#include "platform/linux/x11_grabber.h"
#include "platform/video_frame.h"

using namespace quorvin::platform;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// Desktop-like content: flat areas, gradients and fine detail, every byte of it deterministic.
const std::vector<uint8_t>& screenPicture() {
    static const std::vector<uint8_t> pixels = [] {
        std::vector<uint8_t> p(static_cast<size_t>(kWidth) * kHeight * 4);
        uint32_t seed = 12345;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                uint8_t* px = &p[(static_cast<size_t>(y) * kWidth + x) * 4];
                if (y < kHeight / 3) {  // a window background
                    px[0] = 240, px[1] = 240, px[2] = 236;
                } else if (y < 2 * kHeight / 3) {  // a photo-like gradient
                    px[0] = static_cast<uint8_t>(x * 255 / kWidth);
                    px[1] = static_cast<uint8_t>(y * 255 / kHeight);
                    px[2] = static_cast<uint8_t>((x + y) & 0xff);
                } else {  // text-like noise
                    seed = seed * 1664525u + 1013904223u;
                    const uint8_t v = (seed >> 24) & 1 ? 20 : 230;
                    px[0] = px[1] = px[2] = v;
                }
                px[3] = 0;
            }
        return p;
    }();
    return pixels;
}

void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

void BM_ConvertOurs(benchmark::State& state) {
    const auto& src = screenPicture();
    Nv12Frame dst(kWidth, kHeight);
    for (auto _ : state) {
        bgrxToNv12(src.data(), kWidth * 4, kWidth, kHeight, dst.y(), dst.strideY(), dst.uv(), dst.strideUV());
        benchmark::DoNotOptimize(dst.y());
        benchmark::ClobberMemory();
    }
    setBytes(state);
    state.SetLabel(bgrxToNv12Path());
}
BENCHMARK(BM_ConvertOurs)->Unit(benchmark::kMillisecond);

void BM_ConvertOursReference(benchmark::State& state) {
    const auto& src = screenPicture();
    Nv12Frame dst(kWidth, kHeight);
    for (auto _ : state) {
        bgrxToNv12Reference(src.data(), kWidth * 4, kWidth, kHeight, dst.y(), dst.strideY(), dst.uv(), dst.strideUV());
        benchmark::DoNotOptimize(dst.y());
        benchmark::ClobberMemory();
    }
    setBytes(state);
    state.SetLabel("scalar");
}
BENCHMARK(BM_ConvertOursReference)->Unit(benchmark::kMillisecond);

// libswscale with the same conversion: full-range BGR0 in, BT.709 limited-range NV12 out.
void BM_ConvertSwscale(benchmark::State& state) {
    const int flags = static_cast<int>(state.range(0));
    SwsContext* ctx = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR0, kWidth, kHeight, AV_PIX_FMT_NV12, flags, nullptr,
                                     nullptr, nullptr);
    if (!ctx) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(ctx, bt709, 1 /* full-range RGB in */, bt709, 0 /* limited-range out */, 0, 1 << 16,
                             1 << 16);
    const auto& src = screenPicture();
    Nv12Frame dst(kWidth, kHeight);
    const uint8_t* srcPlanes[1] = {src.data()};
    const int srcStrides[1] = {kWidth * 4};
    uint8_t* dstPlanes[2] = {dst.y(), dst.uv()};
    const int dstStrides[2] = {dst.strideY(), dst.strideUV()};
    for (auto _ : state) {
        sws_scale(ctx, srcPlanes, srcStrides, 0, kHeight, dstPlanes, dstStrides);
        benchmark::DoNotOptimize(dst.y());
        benchmark::ClobberMemory();
    }
    sws_freeContext(ctx);
    setBytes(state);
    state.SetLabel(flags == SWS_FAST_BILINEAR ? "swscale fast_bilinear" : "swscale bilinear");
}
BENCHMARK(BM_ConvertSwscale)->Arg(SWS_FAST_BILINEAR)->Arg(SWS_BILINEAR)->Unit(benchmark::kMillisecond);

// Grab + convert of the top-left 1920 x 1080 of the display's root window. The X server does
// its share of the copy in its own process, so wall time is what counts.
void BM_GrabAndConvert(benchmark::State& state, bool sharedMemory) {
    std::string error;
    auto grabber = linux_backend::X11Grabber::open("", {0, 0, kWidth, kHeight}, sharedMemory, &error);
    if (!grabber) {
        state.SkipWithError(error.c_str());
        return;
    }
    Nv12Frame frame(kWidth, kHeight);
    std::string reason;
    for (auto _ : state) {
        if (!grabber->grabInto(frame, &reason)) {
            state.SkipWithError(reason.c_str());
            break;
        }
        benchmark::DoNotOptimize(frame.y());
    }
    setBytes(state);
    state.SetLabel(grabber->method() == linux_backend::X11Grabber::Method::SharedMemory ? "shm" : "GetImage");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string error;
    if (linux_backend::X11Grabber::open("", {0, 0, kWidth, kHeight}, false, &error)) {
        benchmark::RegisterBenchmark("BM_GrabAndConvert/shm", BM_GrabAndConvert, true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_GrabAndConvert/GetImage", BM_GrabAndConvert, false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    } else {
        std::fprintf(stderr,
                     "bench_screen_grab: no usable X display for the grab benchmarks (%s); "
                     "run under Xvfb -screen 0 1920x1080x24 for them. Converter benchmarks only.\n",
                     error.c_str());
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
