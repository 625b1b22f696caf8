// The problem-report flow of a window: the prompt for the user's words, the upload and the
// result, each as a GTK dialog over the window. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "ui/quorvin_main_view.h"

namespace quorvin {

// The figures of the session a report speaks of; zeros and an empty route when there is none.
struct ProblemReportSession {
    std::string role = "viewer";
    std::string source = "manual_viewer";
    std::string route;
    int32_t tier = 0;
    double mbps = 0;
    double rtt = 0;
};

// A connection window's Help → Report Problem: `route` "Relay" or "Direct", the session's
// current tier, bitrate (Mbit/s) and round-trip time (ms).
void openProblemReportFromViewerWindow(GtkWindow* window, const std::string& route, int32_t tier, double mbps,
                                       double rttMs);
// The main window's problem-report entry: the first session connected to this computer.
void openProblemReportFromMainWindow(GtkWindow* window, const QuorvinMainView& view);
// Both of the above: the prompt, then (on OK) the report.
void openProblemReport(GtkWindow* window, const ProblemReportSession& session);
// The figures of the main window's first session.
ProblemReportSession mainWindowReportSession(const MainViewState& state);

}  // namespace quorvin
