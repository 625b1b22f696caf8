// The start-up codec warm-up: a real x264 keyframe reaches the installed decoder with the
// parameter sets it carries, and a step that refuses makes it fail with that step named.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "media/video_encoder.h"
#include "media/video_warm_up.h"
#include "platform/video_decoder.h"

namespace {

using quorvin::platform::headless::ScriptedVideoDecoder;

// Stands in for an encoder whose open fails. Its step name, "stub open", must turn up in the
// warm-up's failure text, which the encoder case expects as "encoder refused to open: stub open".
class RefusingEncoder final : public quorvin::media::VideoEncoder {
public:
    const char* name() const override { return "refusing"; }
    quorvin::media::VideoEncoderOpenResult open(const quorvin::media::VideoEncoderConfig&) override {
        return {false, "stub open"};
    }
    quorvin::media::EncodedUnit encode(const quorvin::media::Nv12Input&) override { return {}; }
    int reconfigure(const quorvin::media::VideoRateChange&) override { return 0; }
    quorvin::media::VideoEncoderSettings settings() const override { return {}; }
    void close() override {}
};

// The decoder and the encoder factory are installed for the whole process, so TearDown clears
// both. Otherwise a later test in the same binary could inherit the scripted decoder or a refusing
// encoder.
class VideoWarmUp : public ::testing::Test {
protected:
    void SetUp() override { quorvin::platform::installVideoDecoder(decoder); }
    void TearDown() override {
        quorvin::platform::installVideoDecoder(nullptr);
        quorvin::media::installVideoEncoderFactory(nullptr);
    }
    // GoogleTest builds a new fixture for each test, so the logs behind opened() and fed() start
    // empty and a count of 1 belongs to this test's warm-up.
    std::shared_ptr<ScriptedVideoDecoder> decoder = std::make_shared<ScriptedVideoDecoder>();
};

TEST_F(VideoWarmUp, TheEncodersKeyframeOpensTheDecoderWithItsParameterSetsAndIsDecoded) {
    std::string failure;
    ASSERT_TRUE(quorvin::media::warmUpVideoCodecs(&failure)) << failure;
    const auto opened = decoder->opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].width, 128);
    EXPECT_EQ(opened[0].height, 128);
    // These must be ASSERTs, because the checks below index the first byte of each set.
    ASSERT_FALSE(opened[0].sps.empty());
    ASSERT_FALSE(opened[0].pps.empty());
    // The low five bits of a NAL header are its type: 0x67 & 0x1F is 7 (SPS), 0x68 & 0x1F is 8
    // (PPS). A set handed over with its start code would begin with 0 and fail here.
    EXPECT_EQ(opened[0].sps[0] & 0x1F, 7);
    EXPECT_EQ(opened[0].pps[0] & 0x1F, 8);
    const auto fed = decoder->fed();
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_TRUE(fed[0].idr);
    // Nothing of the warm-up stays open.
    EXPECT_EQ(decoder->sessionsAlive(), 0);
}

TEST_F(VideoWarmUp, ARefusingStepFailsTheWarmUpAndIsNamed) {
    struct Case {
        const char* what;
        bool refuseEncoder, refuseDecoderOpen, failDecode;
        const char* named;
    };
    // Each row turns on exactly one refusal, so the text found can only come from that step.
    for (const Case c : {Case{"encoder", true, false, false, "encoder refused to open: stub open"},
                         Case{"decoder open", false, true, false, "decoder refused to open"},
                         Case{"decode", false, false, true, "decoder refused the keyframe"}}) {
        SCOPED_TRACE(c.what);
        // All three settings are written again on every turn, so a refusal from the previous row
        // does not carry over.
        quorvin::media::installVideoEncoderFactory(
            c.refuseEncoder ? quorvin::media::VideoEncoderFactory([] { return std::make_unique<RefusingEncoder>(); })
                            : quorvin::media::VideoEncoderFactory());
        decoder->setRefuseOpen(c.refuseDecoderOpen);
        decoder->setFailureScript(
            [fail = c.failDecode](const ScriptedVideoDecoder::Fed&) { return fail ? int32_t{-1} : int32_t{0}; });
        std::string failure;
        EXPECT_FALSE(quorvin::media::warmUpVideoCodecs(&failure));
        EXPECT_NE(failure.find(c.named), std::string::npos) << failure;
    }
}

}  // namespace
