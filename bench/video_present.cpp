// Upload and draw time per picture of the viewer's EGL presenter on llvmpipe (offscreen, the
// same shader and texture path as a window), at 1080p and 720p.
#include <benchmark/benchmark.h>

#include "platform/video_presenter.h"

namespace {

void BM_PresentFrame(benchmark::State& state) {
    const int h = static_cast<int>(state.range(0));
    const int w = h == 1080 ? 1920 : 1280;
    std::string error;
    auto surface = quorvin::platform::linux_backend::makeEglVideoPresenter()->open(nullptr, nullptr, &error);
    if (!surface) {
        state.SkipWithError(error.c_str());
        return;
    }
    quorvin::platform::I420Picture a(w, h), b(w, h);
    a.fill(80, 100, 150);
    b.fill(160, 150, 100);
    const quorvin::platform::OverlayCursorPosition cursor{true, w / 2.0f, h / 2.0f};
    bool flip = false;
    for (auto _ : state) {
        const auto r = surface->present(flip ? a : b, {w, h}, &cursor);
        if (r.outcome != quorvin::platform::PresentOutcome::Presented) {
            state.SkipWithError("not presented");
            break;
        }
        flip = !flip;
    }
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
}
BENCHMARK(BM_PresentFrame)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
