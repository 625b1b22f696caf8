// x264 behind the video-encoder seam: the parameter set every viewer stream is opened with, rate
// changes through x264's reconfigure, and one encode per picture with keyframes on request.
#include "media/x264_encoder.h"

// x264.h needs the fixed-width integer types declared first.
#include <cstdint>
#include <x264.h>

namespace quorvin::media {

namespace {

class X264Encoder final : public VideoEncoder {
public:
    ~X264Encoder() override { close(); }

    const char* name() const override { return "x264"; }

    VideoEncoderOpenResult open(const VideoEncoderConfig& config) override {
        close();
        x264_param_t p;
        // zerolatency in both: every picture comes out of its own encode() call, so nothing is
        // held back that a close would have to drain.
        if (x264_param_default_preset(&p, config.quality ? "veryfast" : "superfast", "zerolatency") < 0)
            return {false, "x264_param_default_preset"};
        p.i_fps_num = config.fps;
        p.i_fps_den = 1;
        p.i_width = config.width;
        p.i_height = config.height;
        p.i_csp = X264_CSP_NV12;
        p.i_threads = 4;
        p.i_slice_count = 4;
        if (config.keyintMax > 0) {
            p.i_keyint_max = static_cast<int>(config.keyintMax);
            p.i_keyint_min = X264_KEYINT_MIN_AUTO;
        } else {
            // No periodic keyframes: keyframes come only on request.
            p.i_keyint_max = 2147483647;
            p.i_keyint_min = 2147483647;
        }
        p.i_bframe = 0;
        p.b_repeat_headers = 1;
        p.b_annexb = 1;
        p.i_nal_hrd = X264_NAL_HRD_NONE;
        p.rc.b_filler = 0;
        p.vui.b_fullrange = 0;
        p.vui.i_colorprim = 1;
        p.vui.i_transfer = 1;
        p.vui.i_colmatrix = 1;
        p.i_log_level = X264_LOG_NONE;
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = config.crf;
        p.rc.f_rf_constant_max = config.crfMax;
        p.rc.i_vbv_max_bitrate = config.maxBitrateKbit;
        p.rc.i_vbv_buffer_size = config.vbvBufferKbit;
        // The encoder keeps its own copy of the parameters; what applying the profile allocated in
        // ours is freed once it opened (or failed).
        const bool profileOk = x264_param_apply_profile(&p, "high") >= 0;
        if (profileOk) encoder_ = x264_encoder_open(&p);
        x264_param_cleanup(&p);
        if (!profileOk) return {false, "x264_param_apply_profile"};
        if (!encoder_) return {false, "x264_encoder_open"};
        x264_picture_init(&picture_);
        picture_.img.i_csp = X264_CSP_NV12;
        picture_.img.i_plane = 2;
        return {true, ""};
    }

    EncodedUnit encode(const Nv12Input& in) override {
        EncodedUnit unit;
        if (!encoder_) return unit;
        picture_.img.plane[0] = const_cast<uint8_t*>(in.y);
        picture_.img.plane[1] = const_cast<uint8_t*>(in.uv);
        picture_.img.i_stride[0] = in.strideY;
        picture_.img.i_stride[1] = in.strideUV;
        picture_.i_pts = in.pts;
        picture_.i_type = in.keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        x264_picture_t out;
        const int size = x264_encoder_encode(encoder_, &nals, &nalCount, &picture_, &out);
        picture_.img.plane[0] = picture_.img.plane[1] = nullptr;
        // x264 writes the payloads of one access unit back to back: the first NAL's start is
        // the whole unit's.
        if (size > 0 && nalCount > 0) {
            unit.data = nals[0].p_payload;
            unit.size = static_cast<size_t>(size);
            unit.crfAvg = out.prop.f_crf_avg;
        }
        return unit;
    }

    int reconfigure(const VideoRateChange& change) override {
        if (!encoder_) return -1;
        x264_param_t p;
        x264_encoder_parameters(encoder_, &p);
        if (change.maxBitrateKbit) p.rc.i_vbv_max_bitrate = *change.maxBitrateKbit;
        if (change.fps) {
            p.i_fps_num = *change.fps;
            p.i_fps_den = 1;
        }
        if (change.crfMax) p.rc.f_rf_constant_max = *change.crfMax;
        if (change.vbvBufferKbit) p.rc.i_vbv_buffer_size = *change.vbvBufferKbit;
        return x264_encoder_reconfig(encoder_, &p);
    }

    VideoEncoderSettings settings() const override {
        VideoEncoderSettings s;
        if (!encoder_) return s;
        x264_param_t a;
        x264_encoder_parameters(encoder_, &a);
        s.crf = a.rc.f_rf_constant;
        s.crfMax = a.rc.f_rf_constant_max;
        s.maxBitrateKbit = a.rc.i_vbv_max_bitrate;
        s.vbvBufferKbit = a.rc.i_vbv_buffer_size;
        s.fpsNum = a.i_fps_num;
        s.fpsDen = a.i_fps_den;
        s.qpMax = a.rc.i_qp_max;
        return s;
    }

    void close() override {
        if (encoder_) {
            x264_encoder_close(encoder_);
            encoder_ = nullptr;
        }
    }

private:
    x264_t* encoder_ = nullptr;
    x264_picture_t picture_{};
};

}  // namespace

std::unique_ptr<VideoEncoder> makeX264Encoder() { return std::make_unique<X264Encoder>(); }

}  // namespace quorvin::media
