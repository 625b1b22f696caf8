// The Linux video backends: libavcodec decoding a real x264 stream, and the EGL presenter drawing
// colour bars, the overlay cursor by its hotspot and the pause picture, read back within a
// tolerance; first offscreen (surfaceless EGL on llvmpipe), then into a real X11 window on the
// test display from a render thread.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/video_decoder.h"
#include "support/h264_test_decode.h"
#include "platform/video_presenter.h"
#include "platform/x11_test_server.h"
#include "support/egl_test_window.h"
#include "viewer/x264_test_stream.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using quorvin::platform::I420Picture;
using quorvin::platform::OverlayCursorImage;
using quorvin::platform::PresentOutcome;
using quorvin::platform::PresentPath;
using quorvin::platform::ViewSize;
using quorvin::test::kBars;
using quorvin::test::kBarsRgb;
using quorvin::test::X264Stream;
using quorvin::test::decodeOne;
using quorvin::test::nalUnits;
using quorvin::test::openFor;

constexpr int kTolerance = 14;

std::shared_ptr<I420Picture> barsPicture(int w, int h) {
    auto p = std::make_shared<I420Picture>(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p->y()[y * p->strideY() + x] = kBars[x * 8 / w].y;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            p->u()[y * p->strideC() + x] = kBars[2 * x * 8 / w].cb;
            p->v()[y * p->strideC() + x] = kBars[2 * x * 8 / w].cr;
        }
    return p;
}

// Each stripe's centre pixel of an RGBA picture (rows from the top) against the bars.
void expectBars(const std::vector<uint8_t>& rgba, int w, int h, int channels = 4, bool bgr = false) {
    for (int bar = 0; bar < 8; ++bar) {
        const int x = (2 * bar + 1) * w / 16;
        const uint8_t* px = &rgba[(static_cast<size_t>(h / 2) * w + x) * channels];
        for (int c = 0; c < 3; ++c) {
            const int got = px[bgr ? 2 - c : c];
            EXPECT_NEAR(got, kBarsRgb[bar][c], kTolerance) << "bar " << bar << " channel " << c;
        }
    }
}

// Luma noise over neutral chroma: the output is grey, the sharpened luma of each pixel alone.
std::shared_ptr<I420Picture> noisePicture(int w, int h, uint32_t seed = 12345) {
    auto p = std::make_shared<I420Picture>(w, h);
    p->fill(16, 128, 128);
    uint32_t state = seed;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            p->y()[y * p->strideY() + x] = static_cast<uint8_t>(16 + (state >> 24) % 220);
        }
    return p;
}

// What the sharpening shader gives for pixel (x, y) of a neutral-chroma picture shown 1:1: its
// own luma, its four neighbours' (clamped at the edges), the unsharp mask, limited to full range.
int sharpenedGrey(const I420Picture& p, int x, int y) {
    auto at = [&](int xx, int yy) {
        xx = std::clamp(xx, 0, p.width() - 1);
        yy = std::clamp(yy, 0, p.height() - 1);
        return p.y()[yy * p.strideY() + xx] / 255.0;
    };
    const double c = at(x, y);
    const double blur = 0.25 * (at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1));
    const double sharp = std::clamp(c + (c - blur) * 0.45, 0.0, 1.0);
    const double full = std::clamp((sharp - 16.0 / 255.0) * 255.0 / 219.0, 0.0, 1.0);
    return static_cast<int>(std::lround(full * 255.0));
}

TEST(AvcodecVideoDecoder, DecodesARealStreamToTheBarsItWasMadeOf) {
    X264Stream enc(128, 64, 1000);
    ASSERT_TRUE(enc.ok());
    auto decoder = quorvin::platform::linux_backend::makeAvcodecVideoDecoder(2);
    auto key = enc.encodeBars(0, true);
    ASSERT_TRUE(key.keyframe);
    auto session = openFor(*decoder, key.annexB, 128, 64);
    ASSERT_TRUE(session);
    for (int i = 0; i < 5; ++i) {
        auto unit = i == 0 ? key : enc.encodeBars(0);
        auto picture = decodeOne(*session, unit.annexB);
        ASSERT_TRUE(picture) << "frame " << i;
        ASSERT_EQ(picture->width(), 128);
        ASSERT_EQ(picture->height(), 64);
        for (int bar = 0; bar < 8; ++bar) {
            const int x = (2 * bar + 1) * 128 / 16;
            EXPECT_NEAR(picture->y()[32 * picture->strideY() + x], kBars[bar].y, 4) << "bar " << bar;
            EXPECT_NEAR(picture->u()[16 * picture->strideC() + x / 2], kBars[bar].cb, 4) << "bar " << bar;
            EXPECT_NEAR(picture->v()[16 * picture->strideC() + x / 2], kBars[bar].cr, 4) << "bar " << bar;
        }
    }
    // Parameter sets that are not parameter sets are refused; garbage units fail, never crash.
    std::string error;
    const uint8_t junk[] = {0x65, 1, 2, 3, 4};
    EXPECT_EQ(decoder->open(128, 64, junk, 1, junk, 1, &error), nullptr);
    const uint8_t noise[] = {0, 0, 0, 1, 0x41, 0xFF, 0x13};
    EXPECT_NE(session->decode(noise, sizeof noise).status, 0);
}

// Each stripe's centre in a picture of the bars moved right by `shift` pixels.
void expectShiftedBars(const quorvin::platform::I420Picture& p, int shift, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(p.width(), 128);
    ASSERT_EQ(p.height(), 64);
    for (int bar = 0; bar < 8; ++bar) {
        const int x = ((2 * bar + 1) * 128 / 16 - shift + 128) % 128 & ~1;
        EXPECT_NEAR(p.y()[32 * p.strideY() + x], kBars[bar].y, 6) << "bar " << bar;
        EXPECT_NEAR(p.u()[16 * p.strideC() + x / 2], kBars[bar].cb, 6) << "bar " << bar;
        EXPECT_NEAR(p.v()[16 * p.strideC() + x / 2], kBars[bar].cr, 6) << "bar " << bar;
    }
}

// A picture shares the decoder's frame instead of copying it, so it must keep that frame alive
// and unchanged: while the session decodes other pictures, after the session is replaced by a
// new one (a resync), and after the session and the decoder are destroyed (a render queue still
// holding it at disconnect).
TEST(AvcodecVideoDecoder, APictureKeepsItsPixelsThroughLaterFramesAResyncAndTheDecodersEnd) {
    X264Stream enc(128, 64, 1000);
    ASSERT_TRUE(enc.ok());
    auto decoder = quorvin::platform::linux_backend::makeAvcodecVideoDecoder(2);
    auto key = enc.encodeBars(0, true);
    auto session = openFor(*decoder, key.annexB, 128, 64);
    ASSERT_TRUE(session);
    const auto first = decodeOne(*session, key.annexB);
    ASSERT_TRUE(first);
    std::vector<quorvin::platform::PicturePtr> later;
    for (int i = 1; i <= 6; ++i) {
        later.push_back(decodeOne(*session, enc.encodeBars(16 * (i % 2 + 1)).annexB));
        ASSERT_TRUE(later.back()) << "frame " << i;
    }
    expectShiftedBars(*first, 0, "while the session decodes on");
    expectShiftedBars(*later[0], 32, "the first P frame");

    // A resync: a new session from the next keyframe, the old one destroyed.
    auto rekey = enc.encodeBars(16, true);
    ASSERT_TRUE(rekey.keyframe);
    session = openFor(*decoder, rekey.annexB, 128, 64);
    ASSERT_TRUE(session);
    const auto resynced = decodeOne(*session, rekey.annexB);
    ASSERT_TRUE(resynced);
    expectShiftedBars(*first, 0, "after a resync");
    expectShiftedBars(*later[4], 32, "a P frame of the old session after a resync");
    expectShiftedBars(*resynced, 16, "the new session's keyframe");

    session.reset();
    decoder.reset();
    expectShiftedBars(*first, 0, "after the decoder is gone");
    expectShiftedBars(*later[5], 16, "the old session's last picture after the decoder is gone");
    expectShiftedBars(*resynced, 16, "the new session's picture after the decoder is gone");
}

// A unit rebuilt from `unit` with its SPS and PPS replaced by those of `other`.
std::vector<uint8_t> withParameterSetsOf(const std::vector<uint8_t>& unit, const std::vector<uint8_t>& other) {
    std::vector<uint8_t> sps, pps, out;
    for (auto [nal, len] : nalUnits(other)) {
        if ((nal[0] & 0x1F) == 7) sps.assign(nal, nal + len);
        if ((nal[0] & 0x1F) == 8) pps.assign(nal, nal + len);
    }
    for (auto [nal, len] : nalUnits(unit)) {
        const int type = nal[0] & 0x1F;
        out.insert(out.end(), {0, 0, 0, 1});
        if (type == 7) out.insert(out.end(), sps.begin(), sps.end());
        else if (type == 8) out.insert(out.end(), pps.begin(), pps.end());
        else out.insert(out.end(), nal, nal + len);
    }
    return out;
}

// Units go to the session in Annex B form as the host sends them, parameter sets included; the
// session decodes with the parameter sets it was opened with, as it did when they were left out
// of its units. Those of a stream of another size would change the picture if they were used.
TEST(AvcodecVideoDecoder, ParameterSetsInsideAUnitAreSkippedForThoseTheSessionWasOpenedWith) {
    X264Stream enc(128, 64, 1000);
    X264Stream small(64, 48, 1000);
    ASSERT_TRUE(enc.ok() && small.ok());
    auto decoder = quorvin::platform::linux_backend::makeAvcodecVideoDecoder(1);
    const auto key = enc.encodeBars(0, true);
    const auto smallKey = small.encodeBars(0, true);
    const auto swapped = withParameterSetsOf(key.annexB, smallKey.annexB);
    ASSERT_NE(swapped, key.annexB);

    auto session = openFor(*decoder, key.annexB, 128, 64);
    ASSERT_TRUE(session);
    const auto picture = decodeOne(*session, swapped);
    ASSERT_TRUE(picture);
    expectShiftedBars(*picture, 0, "the keyframe carrying the small stream's parameter sets");
    const auto next = decodeOne(*session, enc.encodeBars(16).annexB);
    ASSERT_TRUE(next);
    expectShiftedBars(*next, 16, "the P frame after it");

    // The other way round the small stream's parameter sets rule: no picture of this stream.
    auto wrong = openFor(*decoder, smallKey.annexB, 64, 48);
    ASSERT_TRUE(wrong);
    const auto garbled = decodeOne(*wrong, key.annexB);
    EXPECT_FALSE(garbled && garbled->width() == 128);
}

// Bytes that end where the next page is unmapped, so a read past them faults even in a library
// the sanitizer does not see into.
class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<uint8_t>& bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        pages_ = (bytes.size() + page - 1) / page * page;
        if (pages_ == 0) pages_ = page;
        void* map = mmap(nullptr, pages_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        base_ = static_cast<uint8_t*>(map);
        mapped_ = pages_ + page;
        if (mprotect(base_ + pages_, page, PROT_NONE) != 0) return;
        data_ = base_ + pages_ - bytes.size();
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    ~GuardedBytes() {
        if (base_) munmap(base_, mapped_);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    bool ok() const { return data_ != nullptr; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    size_t mapped_ = 0;
    size_t pages_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// libavcodec reads past a packet's end; a unit as it arrives has no room there, so the session
// must not hand the unit itself over. Units that end at an unmapped page decode, and malformed
// ones fail or decode without a read past their last byte.
TEST(AvcodecVideoDecoder, UnitsEndingAtAnUnmappedPageAreDecodedWithoutAReadPastThem) {
    X264Stream enc(128, 64, 1000);
    ASSERT_TRUE(enc.ok());
    auto decoder = quorvin::platform::linux_backend::makeAvcodecVideoDecoder(2);
    const auto key = enc.encodeBars(0, true);
    auto session = openFor(*decoder, key.annexB, 128, 64);
    ASSERT_TRUE(session);
    for (int i = 0; i < 4; ++i) {
        const auto unit = i == 0 ? key : enc.encodeBars(16 * i);
        GuardedBytes guarded(unit.annexB);
        ASSERT_TRUE(guarded.ok());
        const auto r = session->decode(guarded.data(), guarded.size());
        ASSERT_EQ(r.status, 0) << "frame " << i;
        ASSERT_TRUE(r.picture);
        expectShiftedBars(*r.picture, 16 * i, "frame " + std::to_string(i));
    }

    const auto p = enc.encodeBars(0);
    auto cut = [&](size_t n) { return std::vector<uint8_t>(p.annexB.begin(), p.annexB.begin() + static_cast<long>(n)); };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool fails;
    };
    std::vector<uint8_t> endsInACode = p.annexB;
    endsInACode.insert(endsInACode.end(), {0, 0});
    std::vector<uint8_t> endsWithACode = p.annexB;
    endsWithACode.insert(endsWithACode.end(), {0, 0, 1});
    std::vector<uint8_t> onlyParameterSets;
    for (auto [nal, len] : nalUnits(key.annexB)) {
        if ((nal[0] & 0x1F) != 7 && (nal[0] & 0x1F) != 8) continue;
        onlyParameterSets.insert(onlyParameterSets.end(), {0, 0, 0, 1});
        onlyParameterSets.insert(onlyParameterSets.end(), nal, nal + len);
    }
    const Case cases[] = {
        {"only parameter sets", onlyParameterSets, true},
        {"no start code", {0x41, 0x9A, 0x02, 0x00}, true},
        {"a start code alone", {0, 0, 0, 1}, true},
        {"a slice header byte alone", {0, 0, 1, 0x41}, false},
        {"cut inside the slice", cut(p.annexB.size() / 2), false},
        {"cut inside its start code", cut(2), true},
        {"ends inside a start code", endsInACode, false},
        {"ends with a start code", endsWithACode, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GuardedBytes guarded(c.bytes);
        ASSERT_TRUE(guarded.ok());
        const auto r = session->decode(guarded.data(), guarded.size());
        if (c.fails) {
            EXPECT_NE(r.status, 0);
        }
    }
}

// Borrowed planes are released exactly once, when the last reference goes, and a shape the
// picture cannot describe is refused with the owner released at once.
TEST(I420Picture, BorrowedPlanesAreReleasedOnceWhenTheLastReferenceGoes) {
    static int releases = 0;
    releases = 0;
    const auto release = [](void* handle) {
        ++releases;
        delete[] static_cast<uint8_t*>(handle);
    };
    auto* planes = new uint8_t[64 * 4 + 2 * 32 * 2]();
    planes[64 + 1] = 77;
    auto picture = I420Picture::borrow(4, 4, planes, planes + 64 * 4, planes + 64 * 4 + 32 * 2, 64, 32,
                                       {planes, release});
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->strideY(), 64);
    EXPECT_EQ(picture->strideC(), 32);
    EXPECT_EQ(picture->y()[picture->strideY() + 1], 77);
    auto copy = picture;
    picture.reset();
    EXPECT_EQ(releases, 0);
    copy.reset();
    EXPECT_EQ(releases, 1);

    struct Case {
        const char* what;
        int width, height, strideY, strideC;
    };
    const Case refused[] = {
        {"odd width", 3, 4, 64, 32},
        {"too small", 0, 4, 64, 32},
        {"luma stride under the width", 4, 4, 2, 32},
        {"chroma stride under half the width", 4, 4, 64, 1},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        releases = 0;
        auto* bytes = new uint8_t[64]();
        EXPECT_EQ(I420Picture::borrow(c.width, c.height, bytes, bytes, bytes, c.strideY, c.strideC, {bytes, release}),
                  nullptr);
        EXPECT_EQ(releases, 1);
    }
}

class OffscreenPresenter : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        surface = quorvin::platform::linux_backend::makeEglVideoPresenter()->open(nullptr, nullptr, &error);
        ASSERT_TRUE(surface) << error;
        surface->setKeepLastPicture(true);
    }
    std::vector<uint8_t> read(int* w, int* h) {
        std::vector<uint8_t> rgba;
        EXPECT_TRUE(surface->lastPicture(&rgba, w, h));
        return rgba;
    }
    std::unique_ptr<quorvin::platform::PresentationSurface> surface;
};

TEST_F(OffscreenPresenter, ColourBarsComeBackWithinToleranceAndLetterboxedInAWiderView) {
    auto bars = barsPicture(128, 64);
    ASSERT_EQ(surface->present(*bars, {128, 64}, nullptr).outcome, PresentOutcome::Presented);
    int w = 0, h = 0;
    auto rgba = read(&w, &h);
    ASSERT_EQ(w, 128);
    ASSERT_EQ(h, 64);
    expectBars(rgba, w, h);

    // A 2:1 picture in a 1:1 view: black bars above and below, the stripes in the middle.
    ASSERT_EQ(surface->present(*bars, {96, 96}, nullptr).outcome, PresentOutcome::Presented);
    rgba = read(&w, &h);
    ASSERT_EQ(w, 96);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(rgba[(5 * 96 + 5) * 4 + c], 0) << "top bar is black";
    expectBars(rgba, w, h);
}

TEST_F(OffscreenPresenter, ShownOneToOneEveryPixelIsTheSharpenedLumaOfItsOwnTexel) {
    // Fitted into a drawable of its size, and placed over a rectangle of its size: both 1:1.
    auto noise = noisePicture(96, 48);
    const quorvin::platform::RectF placedAt{10, 6, 96, 48};
    struct Case {
        const char* what;
        bool placed;
        int offsetX, offsetY;
        ViewSize view;
    };
    for (const Case& c : {Case{"fitted", false, 0, 0, {96, 48}}, Case{"placed", true, 10, 6, {120, 64}}}) {
        SCOPED_TRACE(c.what);
        const auto outcome = c.placed ? surface->presentInto(*noise, c.view, placedAt).outcome
                                      : surface->present(*noise, c.view, nullptr).outcome;
        ASSERT_EQ(outcome, PresentOutcome::Presented);
        int w = 0, h = 0;
        auto rgba = read(&w, &h);
        ASSERT_EQ(w, c.view.widthPx);
        int worst = 0, worstX = 0, worstY = 0;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 96; ++x) {
                const uint8_t* px = &rgba[(static_cast<size_t>(y + c.offsetY) * w + x + c.offsetX) * 4];
                const int d = std::abs(px[1] - sharpenedGrey(*noise, x, y));
                if (d > worst) {
                    worst = d;
                    worstX = x;
                    worstY = y;
                }
            }
        EXPECT_LE(worst, 2) << "at " << worstX << "," << worstY;
    }
}

TEST_F(OffscreenPresenter, AScaledPictureIsStillInterpolatedAfterAOneToOneOne) {
    // A horizontal luma ramp shown at twice its size: interpolated, the two pixels drawn from one
    // texel differ (a quarter step down and up); read unfiltered they would be equal.
    auto ramp = std::make_shared<I420Picture>(32, 16);
    ramp->fill(16, 128, 128);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) ramp->y()[y * ramp->strideY() + x] = static_cast<uint8_t>(40 + 4 * x);
    ASSERT_EQ(surface->present(*ramp, {32, 16}, nullptr).outcome, PresentOutcome::Presented);
    ASSERT_EQ(surface->present(*ramp, {64, 32}, nullptr).outcome, PresentOutcome::Presented);
    int w = 0, h = 0;
    auto rgba = read(&w, &h);
    ASSERT_EQ(w, 64);
    auto grey = [&](int x) { return rgba[(static_cast<size_t>(16) * w + x) * 4 + 1]; };
    for (int k = 2; k < 30; ++k) EXPECT_GT(grey(2 * k + 1), grey(2 * k)) << "texel " << k;
}

TEST_F(OffscreenPresenter, APlacedPictureFillsItsRectangleCountedFromTheTop) {
    // The placement is in drawable pixels from the top left; GL counts from the bottom.
    auto bars = barsPicture(64, 32);
    const quorvin::platform::RectF dest{8, 4, 64, 32};
    ASSERT_EQ(surface->presentInto(*bars, {96, 64}, dest).outcome, PresentOutcome::Presented);
    int w = 0, h = 0;
    auto rgba = read(&w, &h);
    ASSERT_EQ(w, 96);
    ASSERT_EQ(h, 64);
    auto px = [&](int x, int y) { return &rgba[(static_cast<size_t>(y) * w + x) * 4]; };
    for (int bar = 0; bar < 8; ++bar) {
        const uint8_t* p = px(8 + (2 * bar + 1) * 4, 4 + 16);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], kBarsRgb[bar][c], kTolerance) << "bar " << bar;
    }
    for (auto [x, y] : {std::pair{4, 20}, std::pair{80, 20}, std::pair{20, 1}, std::pair{20, 40}, std::pair{20, 60}})
        for (int c = 0; c < 3; ++c) EXPECT_LE(px(x, y)[c], 4) << x << "," << y << " is outside the placement";
    // A placement without area: the picture fits the whole drawable as present() fits it.
    ASSERT_EQ(surface->presentInto(*bars, {64, 32}, {}).outcome, PresentOutcome::Presented);
    rgba = read(&w, &h);
    expectBars(rgba, w, h);
}

TEST_F(OffscreenPresenter, TheCursorsHotspotLandsOnThePointer) {
    auto black = std::make_shared<I420Picture>(64, 32);
    black->fill(16, 128, 128);
    OverlayCursorImage red{4, 4, 2, 2, 1.0f, {}};
    for (int i = 0; i < 16; ++i) red.rgba.insert(red.rgba.end(), {255, 0, 0, 255});
    surface->setOverlayCursorImage(red);
    const quorvin::platform::OverlayCursorPosition at{true, 20, 10};
    ASSERT_EQ(surface->present(*black, {64, 32}, &at).outcome, PresentOutcome::Presented);
    int w = 0, h = 0;
    auto rgba = read(&w, &h);
    auto px = [&](int x, int y) { return &rgba[(static_cast<size_t>(y) * w + x) * 4]; };
    // The 4 x 4 square covers x 18..21, y 8..11: its hotspot (2, 2) is on the pointer.
    for (auto [x, y] : {std::pair{18, 8}, std::pair{21, 11}, std::pair{20, 10}}) {
        EXPECT_NEAR(px(x, y)[0], 255, 2) << x << "," << y;
        EXPECT_NEAR(px(x, y)[1], 0, 2) << x << "," << y;
    }
    for (auto [x, y] : {std::pair{17, 10}, std::pair{22, 10}, std::pair{20, 7}, std::pair{20, 12}}) {
        EXPECT_LE(px(x, y)[0], 4) << x << "," << y << " is outside the sprite";
    }
    // Without a picture of its own the overlay is the arrow, tip on the pointer.
    surface->setOverlayCursorImage(OverlayCursorImage{});
    ASSERT_EQ(surface->present(*black, {64, 32}, &at).outcome, PresentOutcome::Presented);
    rgba = read(&w, &h);
    EXPECT_GE(px(21, 13)[0], 200) << "the arrow's white inside";
    EXPECT_LE(px(19, 13)[0], 4);
}

TEST_F(OffscreenPresenter, ThePausePictureShowsGreyTextOnBlack) {
    ASSERT_TRUE(surface->presentPausePicture("Video paused by host", {320, 120}));
    int w = 0, h = 0;
    auto rgba = read(&w, &h);
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 120);
    int grey = 0, other = 0;
    int minX = w, maxX = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            if (p[0] > 100) {
                ++grey;
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                EXPECT_NEAR(p[0], p[1], 2);
                EXPECT_LE(p[0], 145) << "light grey, never white";
            } else if (p[0] != p[1] || p[1] != p[2]) {
                ++other;
            }
        }
    EXPECT_GT(grey, 100) << "the text is drawn";
    EXPECT_EQ(other, 0);
    EXPECT_NEAR((minX + maxX) / 2.0, w / 2.0, 6) << "centred";
    for (int c = 0; c < 3; ++c) EXPECT_EQ(rgba[c], 0) << "black around it";
}

// ---- into a window on the test display ------------------------------------------------------

// What the X server shows in the window, as RGB rows from the top.
std::vector<uint8_t> screenshot(Display* dpy, Window win, int w, int h) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    XSync(dpy, False);
    XImage* img = XGetImage(dpy, win, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!img) return {};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            uint8_t* o = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            o[0] = static_cast<uint8_t>(p >> 16);
            o[1] = static_cast<uint8_t>(p >> 8);
            o[2] = static_cast<uint8_t>(p);
        }
    XDestroyImage(img);
    return rgb;
}

// The largest channel difference between an RGB screenshot and an RGBA picture of its size.
int largestDifference(const std::vector<uint8_t>& rgb, const std::vector<uint8_t>& rgba) {
    if (rgb.size() / 3 != rgba.size() / 4) return 256;
    int worst = 0;
    for (size_t i = 0; i < rgb.size() / 3; ++i)
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(rgb[i * 3 + c] - rgba[i * 4 + c]));
    return worst;
}

std::shared_ptr<quorvin::platform::VideoPresenter> presenterFor(std::optional<PresentPath> path) {
    return path ? quorvin::platform::linux_backend::makeVideoPresenterOnPath(*path)
                : quorvin::platform::linux_backend::makeEglVideoPresenter();
}

void* windowHandle(Window win) { return reinterpret_cast<void*>(static_cast<uintptr_t>(win)); }

struct PathCase {
    const char* name;
    std::optional<PresentPath> path;
};

class WindowPresenter : public ::testing::TestWithParam<PathCase> {};

TEST_P(WindowPresenter, ADecodedStreamIsPresentedByTheRenderThreadIntoAnX11Window) {
    const std::string name = quorvin::test::sharedDisplayOrEmpty();
    ASSERT_FALSE(name.empty()) << "the window tests run under Xvfb";
    Display* dpy = quorvin::test::eglTestConnection(name);
    ASSERT_NE(dpy, nullptr);
    constexpr int kW = 160, kH = 80;
    const Window win = quorvin::test::mappedTestWindow(dpy, 10, 10, kW, kH);

    std::string error;
    auto surface = presenterFor(GetParam().path)->open(windowHandle(win), dpy, &error);
    ASSERT_TRUE(surface) << error;

    // The render thread: decodes the stream and presents every picture.
    std::atomic<int> presented{0};
    std::shared_ptr<const I420Picture> last;
    std::thread renderThread([&] {
        X264Stream enc(kW, kH, 1000);
        auto decoder = quorvin::platform::linux_backend::makeAvcodecVideoDecoder(1);
        auto key = enc.encodeBars(0, true);
        auto session = openFor(*decoder, key.annexB, kW, kH);
        if (!session) return;
        for (int i = 0; i < 10; ++i) {
            auto unit = i == 0 ? key : enc.encodeBars(0);
            auto picture = decodeOne(*session, unit.annexB);
            if (picture && surface->present(*picture, {kW, kH}, nullptr).outcome == PresentOutcome::Presented) {
                ++presented;
                last = picture;
            }
        }
    });
    renderThread.join();
    ASSERT_EQ(presented.load(), 10);

    bool matched = false;
    std::vector<uint8_t> rgb;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!matched && std::chrono::steady_clock::now() < deadline) {
        rgb = screenshot(dpy, win, kW, kH);
        ASSERT_FALSE(rgb.empty());
        matched = true;
        for (int bar = 0; bar < 8 && matched; ++bar) {
            const uint8_t* px = &rgb[(static_cast<size_t>(kH / 2) * kW + (2 * bar + 1) * kW / 16) * 3];
            for (int c = 0; c < 3; ++c)
                if (std::abs(px[c] - kBarsRgb[bar][c]) > kTolerance) matched = false;
        }
        if (!matched) {
            // The last picture may still be on its way; present it again and look once more.
            surface->present(*last, {kW, kH}, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    expectBars(rgb, kW, kH, 3);
    surface.reset();
    XDestroyWindow(dpy, win);
}

INSTANTIATE_TEST_SUITE_P(EveryPath, WindowPresenter,
                         ::testing::Values(PathCase{"chosen", std::nullopt}, PathCase{"egl", PresentPath::EglWindow},
                                           PathCase{"glx", PresentPath::GlxWindow}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// Presents `picture` 1:1 through `path` into a fresh window and answers what the server then
// shows, once it shows what the surface drew.
std::vector<uint8_t> shownThrough(Display* dpy, std::optional<PresentPath> path, const I420Picture& picture,
                                  std::string* pathName) {
    const int w = picture.width(), h = picture.height();
    const Window win = quorvin::test::mappedTestWindow(dpy, 20, 20, w, h);
    std::string error;
    auto surface = presenterFor(path)->open(windowHandle(win), dpy, &error);
    EXPECT_TRUE(surface) << error;
    if (!surface) return {};
    *pathName = surface->presentPath();
    surface->setKeepLastPicture(true);
    std::vector<uint8_t> drawn, shown;
    int dw = 0, dh = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool same = false;
    while (!same && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(surface->present(picture, {w, h}, nullptr).outcome, PresentOutcome::Presented);
        EXPECT_TRUE(surface->lastPicture(&drawn, &dw, &dh));
        shown = screenshot(dpy, win, w, h);
        same = largestDifference(shown, drawn) == 0;
        if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(same) << *pathName << ": the window never showed what was drawn";
    surface.reset();
    XDestroyWindow(dpy, win);
    XSync(dpy, False);
    return shown;
}

TEST(WindowPresenterPaths, GlxShowsWhatTheEglWindowSurfaceShowsAndXvfbIsGivenGlx) {
    const std::string name = quorvin::test::sharedDisplayOrEmpty();
    ASSERT_FALSE(name.empty()) << "the window tests run under Xvfb";
    Display* dpy = quorvin::test::eglTestConnection(name);
    ASSERT_NE(dpy, nullptr);
    // Noise in luma (every sharpening tap matters) over the bars' chroma.
    auto picture = barsPicture(160, 80);
    auto noise = noisePicture(160, 80);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 160; ++x) picture->y()[y * picture->strideY() + x] = noise->y()[y * noise->strideY() + x];

    std::string eglName, glxName, chosenName;
    const auto egl = shownThrough(dpy, PresentPath::EglWindow, *picture, &eglName);
    const auto glx = shownThrough(dpy, PresentPath::GlxWindow, *picture, &glxName);
    const auto chosen = shownThrough(dpy, std::nullopt, *picture, &chosenName);
    EXPECT_EQ(eglName, "egl-window");
    EXPECT_EQ(glxName, "glx-window");
    // Xvfb's GL is always Mesa's software renderer, and it offers GLX and MIT-SHM.
    EXPECT_EQ(chosenName, "glx-window");
    ASSERT_EQ(egl.size(), glx.size());
    ASSERT_FALSE(egl.empty());
    int worst = 0;
    for (size_t i = 0; i < egl.size(); ++i) worst = std::max(worst, std::abs(egl[i] - glx[i]));
    EXPECT_LE(worst, 1) << "within rounding";
    EXPECT_EQ(chosen, glx);
}

}  // namespace
