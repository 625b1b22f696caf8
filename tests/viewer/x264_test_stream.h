// A real H.264 stream for the video tests, made with x264 as the host's encoder makes it
// (superfast, zero latency, no B frames), from pictures the test draws.
#pragma once

#include <x264.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace quorvin::test {

struct EncodedFrame {
    std::vector<uint8_t> annexB;
    bool keyframe = false;
};

// Colour bars in BT.709 limited-range YCbCr: white, yellow, cyan, green, magenta, red, blue,
// black, in eight vertical stripes.
struct Ycc {
    uint8_t y, cb, cr;
};
inline constexpr Ycc kBars[8] = {{235, 128, 128}, {219, 16, 138}, {188, 154, 16}, {173, 42, 26},
                                 {78, 214, 230},  {63, 102, 240}, {32, 240, 118}, {16, 128, 128}};
// The same bars in RGB.
inline constexpr uint8_t kBarsRgb[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                           {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

class X264Stream {
public:
    // `threads` 0 lets x264 choose. Every `keyint`-th frame is a keyframe. `slices` 0 leaves the
    // slice count to x264 (one per thread with zero latency).
    X264Stream(int width, int height, int keyint = 30, int threads = 1, int slices = 0)
        : width_(width), height_(height) {
        x264_param_t p;
        x264_param_default_preset(&p, "superfast", "zerolatency");
        p.i_width = width;
        p.i_height = height;
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = 60;
        p.i_fps_den = 1;
        p.i_keyint_max = keyint;
        p.i_keyint_min = keyint;
        p.b_repeat_headers = 1;
        p.b_annexb = 1;
        p.i_threads = threads;
        if (slices > 0) p.i_slice_count = slices;
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = 18;
        p.i_log_level = X264_LOG_NONE;
        p.vui.b_fullrange = 0;
        p.vui.i_colmatrix = 1;  // BT.709
        x264_param_apply_profile(&p, "high");
        encoder_ = x264_encoder_open(&p);
        x264_picture_alloc(&picture_, X264_CSP_I420, width, height);
    }
    ~X264Stream() {
        x264_picture_clean(&picture_);
        if (encoder_) x264_encoder_close(encoder_);
    }
    X264Stream(const X264Stream&) = delete;
    X264Stream& operator=(const X264Stream&) = delete;

    bool ok() const { return encoder_ != nullptr; }

    // Encodes one picture drawn by `draw(y, u, v, strideY, strideC)`; forceKeyframe asks for an
    // IDR.
    EncodedFrame encode(const std::function<void(uint8_t*, uint8_t*, uint8_t*, int, int)>& draw,
                        bool forceKeyframe = false) {
        draw(picture_.img.plane[0], picture_.img.plane[1], picture_.img.plane[2], picture_.img.i_stride[0],
             picture_.img.i_stride[1]);
        picture_.i_pts = pts_++;
        picture_.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        EncodedFrame f;
        const int size = x264_encoder_encode(encoder_, &nals, &count, &picture_, &out);
        if (size > 0) {
            f.annexB.assign(nals[0].p_payload, nals[0].p_payload + size);
            f.keyframe = out.b_keyframe != 0;
        }
        return f;
    }

    // Colour bars, shifted right by `shift` pixels (so consecutive frames differ).
    EncodedFrame encodeBars(int shift = 0, bool forceKeyframe = false) {
        const int w = width_, h = height_;
        return encode(
            [w, h, shift](uint8_t* y, uint8_t* u, uint8_t* v, int sy, int sc) {
                for (int row = 0; row < h; ++row)
                    for (int x = 0; x < w; ++x) y[row * sy + x] = kBars[((x + shift) % w) * 8 / w].y;
                for (int row = 0; row < h / 2; ++row)
                    for (int x = 0; x < w / 2; ++x) {
                        const auto& b = kBars[((2 * x + shift) % w) * 8 / w];
                        u[row * sc + x] = b.cb;
                        v[row * sc + x] = b.cr;
                    }
            },
            forceKeyframe);
    }

    // A flat picture of one luma (grey).
    EncodedFrame encodeFlat(uint8_t luma, bool forceKeyframe = false) {
        const int w = width_, h = height_;
        return encode(
            [w, h, luma](uint8_t* y, uint8_t* u, uint8_t* v, int sy, int sc) {
                for (int row = 0; row < h; ++row) std::memset(y + row * sy, luma, static_cast<size_t>(w));
                for (int row = 0; row < h / 2; ++row) {
                    std::memset(u + row * sc, 128, static_cast<size_t>(w / 2));
                    std::memset(v + row * sc, 128, static_cast<size_t>(w / 2));
                }
            },
            forceKeyframe);
    }

    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_;
    x264_t* encoder_ = nullptr;
    x264_picture_t picture_{};
    int64_t pts_ = 0;
};

// A short real stream: a keyframe, then P frames of bars moved two pixels each.
struct BarsStream {
    std::vector<EncodedFrame> frames;
    explicit BarsStream(int count, int w = 64, int h = 48) {
        X264Stream enc(w, h, 1000);
        for (int i = 0; i < count; ++i) frames.push_back(enc.encodeBars(i * 2, i == 0));
    }
};

// Twelve frames at 64x48, made once for the whole test program.
inline const BarsStream& shortBarsStream() {
    static const BarsStream s(12);
    return s;
}

}  // namespace quorvin::test
