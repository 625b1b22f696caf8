// The video-encoder seam with x264 behind it: the first unit is a keyframe the decoder seam
// (libavcodec) decodes back to the picture, a keyframe request is honoured mid-stream, rate
// changes reach the running encoder, and a refused open leaves an encoder that returns nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "media/video_encoder.h"
#include "media/x264_encoder.h"
#include "platform/video_decoder.h"

namespace {

using quorvin::media::EncodedUnit;
using quorvin::media::Nv12Input;
using quorvin::media::VideoEncoder;
using quorvin::media::VideoEncoderConfig;

constexpr int kW = 128, kH = 64;

// Eight vertical luma stripes, neutral chroma; `shift` moves them right so frames differ.
struct Nv12Bars {
    std::vector<uint8_t> y = std::vector<uint8_t>(kW * kH);
    std::vector<uint8_t> uv = std::vector<uint8_t>(kW * kH / 2, 128);
    static uint8_t lumaOf(int x) { return static_cast<uint8_t>(16 + 27 * (x * 8 / kW)); }
    explicit Nv12Bars(int shift = 0) {
        for (int row = 0; row < kH; ++row)
            for (int x = 0; x < kW; ++x) y[row * kW + x] = lumaOf((x + kW - shift % kW) % kW);
    }
    Nv12Input input(int64_t pts, bool keyframe) const {
        Nv12Input in;
        in.y = y.data();
        in.uv = uv.data();
        in.strideY = kW;
        in.strideUV = kW;
        in.pts = pts;
        in.keyframe = keyframe;
        return in;
    }
};

// The NAL units of an Annex B unit (start codes of 3 or 4 bytes), header byte first.
std::vector<std::pair<const uint8_t*, size_t>> nalUnits(const std::vector<uint8_t>& au) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
    std::vector<std::pair<const uint8_t*, size_t>> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
        if (k + 1 < starts.size() && end > starts[k] && au[end - 1] == 0) --end;  // 4-byte code
        out.emplace_back(au.data() + starts[k], end - starts[k]);
    }
    return out;
}

bool hasNal(const std::vector<uint8_t>& au, int type) {
    for (auto [nal, len] : nalUnits(au))
        if (len > 0 && (nal[0] & 0x1F) == type) return true;
    return false;
}

std::vector<uint8_t> copyOf(const EncodedUnit& unit) {
    return unit.empty() ? std::vector<uint8_t>{} : std::vector<uint8_t>(unit.data, unit.data + unit.size);
}

// A decoder session opened from a keyframe's own parameter sets.
std::unique_ptr<quorvin::platform::VideoDecoderSession> openFor(quorvin::platform::VideoDecoder& decoder,
                                                                const std::vector<uint8_t>& key) {
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsSize = 0, ppsSize = 0;
    for (auto [nal, len] : nalUnits(key)) {
        if ((nal[0] & 0x1F) == 7) sps = nal, spsSize = len;
        if ((nal[0] & 0x1F) == 8) pps = nal, ppsSize = len;
    }
    std::string error;
    return decoder.open(kW, kH, sps, spsSize, pps, ppsSize, &error);
}

quorvin::platform::PicturePtr decodeOne(quorvin::platform::VideoDecoderSession& session,
                                        const std::vector<uint8_t>& au) {
    std::vector<uint8_t> lengthPrefixed;
    for (auto [nal, len] : nalUnits(au)) {
        const int type = nal[0] & 0x1F;
        if (type == 7 || type == 8) continue;
        for (int shift = 24; shift >= 0; shift -= 8) lengthPrefixed.push_back(static_cast<uint8_t>(len >> shift));
        lengthPrefixed.insert(lengthPrefixed.end(), nal, nal + len);
    }
    auto r = session.decode(lengthPrefixed.data(), lengthPrefixed.size());
    return r.status == 0 ? r.picture : nullptr;
}

// The centre of each stripe of a decoded picture against the bars drawn with `shift`.
void expectBars(const quorvin::platform::I420Picture& picture, int shift) {
    ASSERT_EQ(picture.width(), kW);
    ASSERT_EQ(picture.height(), kH);
    const Nv12Bars drawn(shift);
    for (int bar = 0; bar < 8; ++bar) {
        const int x = (2 * bar + 1) * kW / 16;
        EXPECT_NEAR(picture.y()[kH / 2 * picture.strideY() + x], drawn.y[kH / 2 * kW + x], 6) << "bar " << bar;
    }
}

VideoEncoderConfig streamConfig() {
    VideoEncoderConfig c;
    c.width = kW;
    c.height = kH;
    c.fps = 30;
    c.crf = 20.0f;
    c.crfMax = 30.0f;
    c.maxBitrateKbit = 2000;
    c.vbvBufferKbit = 200;
    return c;
}

quorvin::media::VideoRateChange maxBitrateOnly(int kbit) {
    quorvin::media::VideoRateChange change;
    change.maxBitrateKbit = kbit;
    return change;
}

}  // namespace

TEST(X264Encoder, TheFirstUnitIsADecodableKeyframeAndAKeyframeRequestIsHonoured) {
    const auto encoder = quorvin::media::makeX264Encoder();
    EXPECT_STREQ(encoder->name(), "x264");
    const auto opened = encoder->open(streamConfig());
    ASSERT_TRUE(opened.ok) << opened.failedStep;
    auto decoder = quorvin::platform::linux_backend::makeAvcodecVideoDecoder(1);

    // Nobody asked for it, yet the stream starts with a keyframe carrying its parameter sets.
    const Nv12Bars first(0);
    const auto key = copyOf(encoder->encode(first.input(0, false)));
    ASSERT_FALSE(key.empty()) << "zero latency: every picture comes out at once";
    EXPECT_TRUE(hasNal(key, 5));
    EXPECT_TRUE(hasNal(key, 7));
    EXPECT_TRUE(hasNal(key, 8));
    auto session = openFor(*decoder, key);
    ASSERT_TRUE(session);
    auto picture = decodeOne(*session, key);
    ASSERT_TRUE(picture);
    expectBars(*picture, 0);

    // Without a request no keyframe follows (none is periodic); with one the next unit is one.
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const bool request = i == 4;
        const auto unit = copyOf(encoder->encode(Nv12Bars(i * 4).input(i, request)));
        ASSERT_FALSE(unit.empty());
        EXPECT_EQ(hasNal(unit, 5), request);
        auto decoded = decodeOne(*session, unit);
        ASSERT_TRUE(decoded);
        expectBars(*decoded, i * 4);
        if (request) {
            // The requested keyframe stands on its own: a fresh decoder starts from it.
            auto fresh = openFor(*decoder, unit);
            ASSERT_TRUE(fresh);
            auto alone = decodeOne(*fresh, unit);
            ASSERT_TRUE(alone);
            expectBars(*alone, i * 4);
        }
    }
}

TEST(X264Encoder, ReportsItsSettingsAndTakesRateChangesWhileRunning) {
    const auto encoder = quorvin::media::makeX264Encoder();
    ASSERT_TRUE(encoder->open(streamConfig()).ok);
    const auto opened = encoder->settings();
    EXPECT_EQ(opened.fpsNum, 30u);
    EXPECT_EQ(opened.fpsDen, 1u);
    EXPECT_EQ(opened.maxBitrateKbit, 2000);
    EXPECT_EQ(opened.vbvBufferKbit, 200);
    EXPECT_FLOAT_EQ(opened.crf, 20.0f);
    EXPECT_FLOAT_EQ(opened.crfMax, 30.0f);
    ASSERT_FALSE(encoder->encode(Nv12Bars().input(0, false)).empty());

    quorvin::media::VideoRateChange change;
    change.maxBitrateKbit = 1000;
    change.vbvBufferKbit = 100;
    change.crfMax = 28.0f;
    change.fps = 60;
    EXPECT_GE(encoder->reconfigure(change), 0);
    // A change takes effect with the next picture.
    ASSERT_FALSE(encoder->encode(Nv12Bars(4).input(1, false)).empty());
    const auto changed = encoder->settings();
    EXPECT_EQ(changed.maxBitrateKbit, 1000);
    EXPECT_EQ(changed.vbvBufferKbit, 100);
    EXPECT_FLOAT_EQ(changed.crfMax, 28.0f);
    EXPECT_EQ(changed.fpsNum, 30u) << "x264 keeps the frame rate it was opened with";
    // What a change leaves unset stays.
    EXPECT_GE(encoder->reconfigure(maxBitrateOnly(1500)), 0);
    ASSERT_FALSE(encoder->encode(Nv12Bars(8).input(2, false)).empty());
    EXPECT_EQ(encoder->settings().maxBitrateKbit, 1500);
    EXPECT_EQ(encoder->settings().vbvBufferKbit, 100);
}

TEST(X264Encoder, ARefusedOpenNamesTheStepAndLeavesAnEncoderThatReturnsNothing) {
    const auto encoder = quorvin::media::makeX264Encoder();
    // An encoder never opened returns nothing and refuses changes.
    EXPECT_TRUE(encoder->encode(Nv12Bars().input(0, true)).empty());
    EXPECT_LT(encoder->reconfigure(maxBitrateOnly(1)), 0);
    VideoEncoderConfig wide = streamConfig();
    wide.width = 20000;  // wider than H.264 level limits let x264 open
    wide.height = 2;
    const auto refused = encoder->open(wide);
    EXPECT_FALSE(refused.ok);
    EXPECT_STREQ(refused.failedStep, "x264_encoder_open");
    EXPECT_TRUE(encoder->encode(Nv12Bars().input(0, true)).empty());
    // The same object opens afterwards with a usable configuration.
    ASSERT_TRUE(encoder->open(streamConfig()).ok);
    EXPECT_FALSE(encoder->encode(Nv12Bars().input(0, false)).empty());
    encoder->close();
    encoder->close();
    EXPECT_TRUE(encoder->encode(Nv12Bars().input(1, false)).empty());
}
