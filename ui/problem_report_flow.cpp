/*
 * Asks the user for a few words about a problem, sends them with the session's figures and shows
 * how the sending went. The two window-specific entries only fill in a ProblemReportSession and
 * pass it to openProblemReport, which shows the prompt. The answer reaches onPromptResponse, which
 * submits the report, and the outcome returns through the main queue to showOutcome. The steps run
 * from separate callbacks, so whatever a later one needs is copied or tied to the dialog's signal
 * connection.
 */
#include "ui/problem_report_flow.h"

#include <functional>
#include <memory>

#include "app/app_settings.h"
#include "platform/dispatch.h"
#include "updates/problem_report.h"

namespace quorvin {
namespace {

// Builds a new AppSettings at each call, so the dialogs follow the language stored now and need no
// view to ask. Only exactly "tr" gives Turkish.
bool turkish() { return AppSettings().language == "tr"; }

const char* T(bool tr, const char* trText, const char* enText) { return tr ? trText : enText; }

void resultAlert(GtkWindow* parent, bool tr, const std::string& text, bool failure) {
    GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          failure ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                          T(tr, "Hata Bildir", "Report Problem"));
    // The button in the program's language, not the desktop's.
    gtk_dialog_add_button(GTK_DIALOG(d), T(tr, "Tamam", "OK"), GTK_RESPONSE_OK);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text.c_str());
    g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(d);
}

// Lives as long as the prompt's signal connection. The session is a copy, while the text view
// belongs to the dialog and must not be touched once that is destroyed.
struct Pending {
    ProblemReportSession session;
    GtkTextView* text;
};

void showOutcome(bool tr, const diagnostics::ReportOutcome& o) {
    std::string text;
    if (o.refusal == "bad-endpoint") {
        text = T(tr, "Tanı adresi geçersiz.", "Diagnostics endpoint is invalid.");
    } else if (o.refusal == "missing-token") {
        text = T(tr, "Tanı token'ı tanımlı değil.", "Diagnostics token is not configured.");
    } else if (o.sent) {
        text = T(tr, "Hata bildirimi gönderildi.", "Diagnostic report sent.");
    } else {
        text = T(tr, "Hata bildirimi gönderilemedi.", "Could not send diagnostic report.");
    }
    // No parent: the window may have closed while the report travelled.
    resultAlert(nullptr, tr, text, !o.sent);
}

void onPromptResponse(GtkDialog* d, int response, gpointer p) {
    auto* pend = static_cast<Pending*>(p);
    std::string message;
    if (response == GTK_RESPONSE_OK) {
        GtkTextBuffer* buf = gtk_text_view_get_buffer(pend->text);
        GtkTextIter a, b;
        gtk_text_buffer_get_bounds(buf, &a, &b);
        gchar* t = gtk_text_buffer_get_text(buf, &a, &b, FALSE);
        message = t ? t : "";
        g_free(t);
        if (message.empty()) message = "Manual diagnostic report";
    }
    // Copied before the dialog goes: destroying it drops the signal connection, whose notifier
    // deletes the Pending, so pend must not be read after the next line.
    const ProblemReportSession session = pend->session;
    gtk_widget_destroy(GTK_WIDGET(d));
    if (response != GTK_RESPONSE_OK) return;
    const bool tr = turkish();
    diagnostics::ReportRequest r;
    r.role = session.role;
    r.source = session.source;
    r.message = message;
    r.route = session.route;
    r.tier = session.tier;
    r.mbps = session.mbps;
    r.rtt = session.rtt;
    diagnostics::submitManualReport(r, [tr](const diagnostics::ReportOutcome& o) {
        // The outcome is captured by value and shown from the main queue, because GTK may only be
        // used on the main thread.
        platform::mainQueue().async([tr, o] { showOutcome(tr, o); });
    });
}

}  // namespace

ProblemReportSession mainWindowReportSession(const MainViewState& state) {
    ProblemReportSession s;
    s.role = "host";
    s.source = "manual_host";
    if (state.activeSessions.empty()) return s;
    const SessionCard& c = state.activeSessions.front();
    s.route = c.connectionRoute;
    // A known tier above zero wins; otherwise the tier is derived from the profile's name, and
    // with neither it stays 0.
    if (c.profileTier && *c.profileTier > 0) {
        s.tier = *c.profileTier;
    } else if (!c.profileName.empty()) {
        s.tier = LegacyDeriveTierFromProfileName(c.profileName);
    }
    s.mbps = c.profileMbps.value_or(0);
    s.rtt = c.rttMs.value_or(0);
    return s;
}

void openProblemReportFromViewerWindow(GtkWindow* window, const std::string& route, int32_t tier, double mbps,
                                       double rttMs) {
    openProblemReport(window, ProblemReportSession{"viewer", "manual_viewer", route, tier, mbps, rttMs});
}

void openProblemReportFromMainWindow(GtkWindow* window, const QuorvinMainView& view) {
    openProblemReport(window, mainWindowReportSession(view.state()));
}

void openProblemReport(GtkWindow* window, const ProblemReportSession& session) {
    const bool tr = turkish();
    GtkWidget* dialog = gtk_message_dialog_new(window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                               T(tr, "Hata Bildir", "Report Problem"));
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             T(tr, "Sorunu kısaca açıklayın:", "Briefly describe the problem:"));
    gtk_dialog_add_button(GTK_DIALOG(dialog), T(tr, "Tamam", "OK"), GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(dialog), T(tr, "İptal", "Cancel"), GTK_RESPONSE_CANCEL);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GtkWidget* hint = gtk_label_new(T(tr, "Ne oldu?", "What happened?"));
    gtk_widget_set_halign(hint, GTK_ALIGN_START);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(scroller, 420, 80);
    GtkWidget* text = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
    gtk_container_add(GTK_CONTAINER(scroller), text);
    gtk_box_pack_start(GTK_BOX(area), hint, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);

    auto* pending = new Pending{session, GTK_TEXT_VIEW(text)};
    // The connection owns the Pending: GLib runs the notifier when the handler is disconnected, so
    // it is freed however the prompt ends, by a button or together with its parent window.
    g_signal_connect_data(dialog, "response", G_CALLBACK(&onPromptResponse), pending,
        +[](gpointer p, GClosure*) { delete static_cast<Pending*>(p); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

}  // namespace quorvin
