// bench_ui_pointer_move: what one pointer move costs the main thread on the history pages. The
// view repaints its whole content on every move (hover outlines), so one move is mouseMoved plus
// a full drawRect of a 1000 x 800 view, with Pango, Cairo and gdk-pixbuf as the program uses
// them. Pages: the Session log with 1000 records, and Recent connections with 100 partners that
// each have a stored avatar (grid and list).
// Stand-in: the painting goes to a Cairo image surface in place of the window's surface (the
// window hands the view a Cairo context of the same format).
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "ui/quorvin_main_view.h"

namespace {

using quorvin::QuorvinMainView;

std::string base64(const std::string& bytes) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A 128 x 128 avatar picture, a gradient per partner, as the Base64 text the history stores.
std::string avatarText(int k) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 128, 128);
    cairo_t* cr = cairo_create(s);
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 128, 128);
    cairo_pattern_add_color_stop_rgb(p, 0, (k % 7) / 7.0, 0.3, 0.6);
    cairo_pattern_add_color_stop_rgb(p, 1, 0.9, (k % 5) / 5.0, 0.2);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int n) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), n);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(s);
    return base64(png);
}

// A view in a private data folder whose history holds 1000 records of 100 partners, every
// partner with an avatar.
struct Fixture {
    std::string root;
    std::unique_ptr<QuorvinMainView> view;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;

    Fixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorvin-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        ::setenv("XDG_STATE_HOME", root.c_str(), 1);
        view = std::make_unique<QuorvinMainView>(1000, 800);
        view->state().currentLang = quorvin::Theme::LangEnglish;
        ConnectionHistory& h = view->connectionHistory();
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            for (int i = 0; i < 1000; ++i) {
                ConnectionRecord r;
                r.partnerId = std::to_string(100000000 + i % 100);
                r.computerName = "Workstation " + std::to_string(i % 100);
                r.direction = i % 2 ? "incoming" : "outgoing";
                r.durationSec = 37 * i;
                r.timestamp = ConnectionHistory::formatTimestamp(1'700'000'000 - 600LL * i);
                r.online = i % 3 == 0;
                h.records.push_back(r);
            }
        }
        for (int k = 0; k < 100; ++k) {
            h.saveAvatar(std::to_string(100000000 + k), avatarText(k));
            h.flushWrites();  // a few partners' pictures wait at once at most
        }
        surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1000, 800);
        cr = cairo_create(surface);
    }
    ~Fixture() {
        view.reset();
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void move(double x, double y) {
        view->mouseMoved({x, y});
        view->drawRect(cr, 1000, 800);
        cairo_surface_flush(surface);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void runMoves(benchmark::State& state, int page, bool grid) {
    Fixture& f = fixture();
    f.view->state().currentPage = page;
    f.view->state().rcGridView = grid;
    f.view->state().scrollOffset = 0;
    f.move(500, 300);  // the first painting decodes the avatars into the cache
    int i = 0;
    for (auto _ : state) {
        f.move(300 + (i % 400), 150 + (i * 7) % 600);
        ++i;
    }
    state.counters["moves_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The frame alone around an empty page, for comparison.
void BM_AboutPageFrame(benchmark::State& state) { runMoves(state, 9, true); }
void BM_SessionLog1000Rows(benchmark::State& state) { runMoves(state, 2, true); }
void BM_RecentGrid100Avatars(benchmark::State& state) { runMoves(state, 1, true); }
void BM_RecentList100Avatars(benchmark::State& state) { runMoves(state, 1, false); }

BENCHMARK(BM_AboutPageFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SessionLog1000Rows)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RecentGrid100Avatars)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RecentList100Avatars)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    std::printf("bench_ui_pointer_move: one pointer move = mouseMoved + a full repaint of a 1000 x 800 view\n");
    std::printf("stand-in: a Cairo image surface in place of the window's surface; Pango, Cairo, gdk-pixbuf are real\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
