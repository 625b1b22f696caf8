// The start-up warm-up runs every step with the installed backends (the presenter on an
// offscreen surface, closed again) and names a step that refused while the others still run.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/startup_warm_up.h"
#include "platform/video_decoder.h"
#include "platform/video_presenter.h"

namespace {

using quorvin::platform::headless::RecordingPresenter;
using quorvin::platform::headless::ScriptedVideoDecoder;

// Runs the start-up warm-up against a recording presenter and a scripted decoder, then judges it
// by the returned failure text and by what the two fakes noted. The fixture keeps its own pointers
// to the fakes it installs, so a test can script them beforehand and question them afterwards.
class StartupWarmUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        quorvin::platform::installVideoPresenter(presenter);
        quorvin::platform::installVideoDecoder(decoder);
    }
    void TearDown() override {
        // The installed backends outlive a single test, so they are cleared here to keep these
        // fakes from later ones.
        quorvin::platform::installVideoPresenter(nullptr);
        quorvin::platform::installVideoDecoder(nullptr);
    }
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    std::shared_ptr<ScriptedVideoDecoder> decoder = std::make_shared<ScriptedVideoDecoder>();
};

TEST_F(StartupWarmUpTest, EveryStepRunsAndThePresenterIsOpenedOffscreenAndClosed) {
    const auto figures = quorvin::StartupWarmUp().wait();
    EXPECT_TRUE(figures.failures.empty()) << figures.failures;
    EXPECT_EQ(decoder->sessionsOpened(), 1u);
    const auto opened = presenter->openedOn();
    // Stops the test on a wrong count, because the lines below index the first element.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, nullptr);
    EXPECT_EQ(opened[0].second, nullptr);
    // The record of opens outlasts the surface: one open noted and none alive means it was closed
    // again.
    EXPECT_EQ(presenter->surfacesAlive(), 0);
}

TEST_F(StartupWarmUpTest, ARefusingStepIsNamedAndTheOthersStillRun) {
    // Both refusals must be set before the warm-up runs its steps.
    decoder->setRefuseOpen(true);
    presenter->setRefuseOpen(true);
    const auto figures = quorvin::StartupWarmUp().wait();
    EXPECT_NE(figures.failures.find("video codecs: the decoder refused to open"), std::string::npos)
        << figures.failures;
    EXPECT_NE(figures.failures.find("presenter: refused"), std::string::npos) << figures.failures;
    // Reversed check: finding nothing means this step, which was not told to refuse, is not listed
    // as failed.
    EXPECT_EQ(figures.failures.find("peer connection engine"), std::string::npos) << figures.failures;
}

}  // namespace
