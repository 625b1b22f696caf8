/*
 * Builds the callbacks that tie extra-display windows and the presentation report to one
 * ViewerController. The hooks wrap a raw engine pointer and do their work later, on whichever
 * thread calls them. The report goes the other way: its provider is placed among the engine's own
 * callbacks.
 */
#include "viewer/sub_display_engine.h"

#include "viewer/viewer_controller.h"

namespace quorvin::viewer {

SubDisplayFeed::Hooks engineFeedHooks(ViewerController& engine) {
    SubDisplayFeed::Hooks hooks;
    ViewerController* e = &engine;
    hooks.requestKeyframe = [e](int display, const char* reason) { e->requestDisplayKeyframe(display, reason); };
    // The feed asks on the receive thread, which holds the FEC lock already.
    hooks.suppressKeyframeLocked = [e](int display, const char* reason) {
        return e->tryRecoveryIdrSuppressKeyframeRequestLocked(display, reason);
    };
    return hooks;
}

SubDisplayPresentation::Actions engineWatchdogActions(ViewerController& engine) {
    SubDisplayPresentation::Actions actions;
    ViewerController* e = &engine;
    // The feed's hook relies on a lock its caller already holds, while this one uses the plain
    // call, so the two must not be swapped.
    actions.keyframeRequestSuppressed = [e](int display, const char* reason) {
        return e->tryRecoveryIdrSuppressKeyframeRequest(display, reason);
    };
    actions.requestKeyframe = [e](int display, const char* reason) { e->requestDisplayKeyframe(display, reason); };
    return actions;
}

void attachEngineNotes(SubDisplayHooks& hooks, ViewerController& engine) {
    ViewerController* e = &engine;
    hooks.noteCleanKeyframePresented = [e](int display, const char* target) {
        e->commands().noteCleanKeyframePresented(display, target);
    };
    hooks.notifyViewerFreezeExit = [e](int display, const char* target, int64_t holdMs, const char* reason) {
        e->commands().notifyViewerFreezeExit(display, target, holdMs, reason);
    };
}

void installPresentationReport(ViewerController& engine, std::weak_ptr<DisplayPresentationReport> report) {
    // The provider lives in the engine, so the render stage it reads outlives every call.
    const auto primary = std::make_shared<PrimaryPresentationSource>();
    RenderStage::Pressure& pressure = engine.renderStage().pressure();
    // Reading takes the peak and sets it back to 0, so a second reader would take figures away
    // from the report. The other two are plain reads.
    primary->takePeakWaitMs = [&pressure] { return pressure.peakDrawableWaitMs.exchange(0); };
    primary->localPressureUntilMs = [&pressure] { return pressure.localPressureUntilMs.load(); };
    primary->presentBlocked = [&pressure] { return pressure.skippedPresentations.load(); };
    engine.updateCallbacks([primary, report = std::move(report)](ViewerController::Callbacks& c) {
        c.presentationReportProvider = [primary, report]() -> nlohmann::json {
            // The strong reference keeps the report alive until build returns, even if its owner
            // lets go meanwhile.
            auto r = report.lock();
            return r ? r->build(primary.get()) : nlohmann::json::array();
        };
    });
}

}  // namespace quorvin::viewer
