// How the presentation pieces of a connection reach its engine: an extra-display window's feed
// and watchdog ask keyframes through it (held back while the session repairs the display with a
// recovery keyframe of its own), its picture tells it of clean keyframes and freeze exits, and
// the engine's presentation report reads the main window's render stage and every registered
// extra window. The engine must outlive what these hooks are given to.
#pragma once

#include <memory>

#include "viewer/display_presentation_report.h"
#include "viewer/presentation_pressure.h"
#include "viewer/sub_display_feed.h"
#include "viewer/sub_display_presenter.h"

class ViewerController;

namespace quorvin::viewer {

SubDisplayFeed::Hooks engineFeedHooks(ViewerController& engine);
SubDisplayPresentation::Actions engineWatchdogActions(ViewerController& engine);
// The picture's clean-keyframe and freeze-exit notes go to the engine.
void attachEngineNotes(SubDisplayHooks& hooks, ViewerController& engine);

// The engine's "displayPresentation" provider builds `report` (held weakly: an empty array once
// it is gone) with the main window's figures from the engine's own render stage.
void installPresentationReport(ViewerController& engine, std::weak_ptr<DisplayPresentationReport> report);

}  // namespace quorvin::viewer
