// The flows behind the main window: the host side's start-up and its reports, incoming request
// approval with sponsored content, outgoing connections through the connecting dialog and the
// viewer windows, the settings binding and the presence polling.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "app/identity.h"
#include "app/storage_notices.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/clock.h"
#include "base/switches.h"
#include "platform/dispatch.h"
#include "platform/http.h"
#include "ui/quorvin_main_view.h"
#include "app/app_menu_controller.h"
#include "ui/strings.h"
#include "ui/text_format.h"

namespace quorvin {

namespace {

using Theme::L;

// Counted from the moment a request is shown, not from its arrival, so a request waiting behind
// others keeps its full time.
constexpr int64_t kApprovalTimeoutSec = 30;
// 524,287 bytes of the raw picture file; as Base64 that is at most 699,052 characters.
constexpr size_t kMaxAvatarFileBytes = 0x7FFFF;

// The host's state reports about a session (its profile, route and switches) between their
// arrival on the controller's threads and the main queue. Each is state the next report of its
// kind sets again, so per session and kind only the newest waits here (merged as the window
// would merge it), and one coalesced main-queue task per session and kind takes it: a viewer
// that makes the host report as fast as it can costs the window one task per kind, never a
// queue. Events (a request to approve, a session's start and end, an error) are not kept here:
// each of them goes to the main queue on its own.
class HostStateReports {
public:
    // A rate or round trip of 0 or less means that this report brings no new measurement;
    // putProfile then keeps the waiting one.
    struct Profile {
        std::string name;
        int32_t tier = 0;
        double mbps = 0;
        int32_t rttMs = 0;
    };
    struct Permissions {
        bool input = false, videoPaused = false, audioMuted = false, fileTransfer = false;
    };

    // Example: 12.5 and 40 ms are waiting and a report with 0 and 35 ms arrives; the entry left is
    // 12.5 and 35 ms. Name and tier come from the newest report. Without this merge the waiting
    // rate would be lost, because the window sees only the last entry.
    void putProfile(const std::string& sid, Profile p) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A rate or round trip of 0 keeps the one before, as the card does.
        if (const auto waiting = profiles_.find(sid); waiting != profiles_.end()) {
            if (p.mbps <= 0) p.mbps = waiting->second.mbps;
            if (p.rttMs <= 0) p.rttMs = waiting->second.rttMs;
        }
        profiles_[sid] = std::move(p);
    }
    // Nothing to merge here: a route replaces the waiting one as a whole, and so do the
    // permissions below.
    void putRoute(const std::string& sid, std::string route) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[sid] = std::move(route);
    }
    void putPermissions(const std::string& sid, Permissions p) {
        std::lock_guard<std::mutex> lock(mutex_);
        permissions_[sid] = p;
    }
    // Taking empties the slot. A task that finds nothing, because an earlier one already took the
    // newest report, gets nullopt and changes nothing.
    std::optional<Profile> takeProfile(const std::string& sid) { return take(profiles_, sid); }
    std::optional<std::string> takeRoute(const std::string& sid) { return take(routes_, sid); }
    std::optional<Permissions> takePermissions(const std::string& sid) { return take(permissions_, sid); }

    // The main queue's key of a session's reports of one kind. A session id too long for the
    // queue's key is named by its hash, so two sessions never share a key by a cut.
    static std::string kindOf(const char* kind, const std::string& sid) {
        // Up to 96 characters the id itself stands in the key, as in "route/" followed by the id;
        // a longer one is replaced by '#' and its hash in hexadecimal.
        constexpr size_t kMaxIdInKey = 96;
        if (sid.size() <= kMaxIdInKey) return std::string(kind) + "/" + sid;
        char hashed[32];
        std::snprintf(hashed, sizeof hashed, "#%zx", std::hash<std::string>{}(sid));
        return std::string(kind) + "/" + hashed;
    }

private:
    // Finds and removes under one lock, so a report stored by another thread at the same moment is
    // either returned now or stays whole for the next task.
    template <class T>
    std::optional<T> take(std::map<std::string, T>& from, const std::string& sid) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = from.find(sid);
        if (it == from.end()) return std::nullopt;
        std::optional<T> out(std::move(it->second));
        from.erase(it);
        return out;
    }

    // Guards all three maps: the put methods run on the threads that report, the take methods on
    // the main queue.
    std::mutex mutex_;
    std::map<std::string, Profile> profiles_;
    std::map<std::string, std::string> routes_;
    std::map<std::string, Permissions> permissions_;
};

// Standard Base64 with padding and without line breaks. Three bytes become four characters; "Ma"
// becomes "TWE=" and "M" becomes "TQ==".
std::string base64Encode(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // The casts to unsigned char matter: a byte from 0x80 up in a signed char would be
    // sign-extended and spoil the higher bits.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // One or two bytes remain. The second one, when present, decides whether the third character
    // is a digit or '='; the fourth is '=' in both cases.
    if (i < bytes.size()) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The received English text serves as the key and as the English display text. A status without a
// row is shown unchanged in either language, so a changed wording loses its translation, not the
// message.
std::string hostStatusText(const std::string& status, int32_t lang) {
    struct Row {
        const char* received;
        const char* tr;
    };
    static const Row rows[] = {{"Ready for connection", "Bağlantı için hazır"},
                               {"Connecting...", "Bağlanıyor..."},
                               {"Connected — streaming", "Bağlı — yayında"},
                               {"Reconnecting...", "Yeniden bağlanıyor..."},
                               {"Disconnected", "Bağlantı kesildi"}};
    for (const Row& r : rows) {
        if (status == r.received) return L(lang, r.tr, r.received);
    }
    return status;
}

// The host's status line for its last report: an error's message after "Error", a status by
// the table, and a ready host as streaming while viewers are still connected (the host says it
// is ready when its signaling link comes back or one of several viewers leaves).
std::string hostStatusLine(const HostStatusReport& report, bool viewersConnected, int32_t lang) {
    // Errors are handled first, so a message that happens to equal a status text is not turned
    // into "streaming" by the next line.
    if (report.error) return std::string(L(lang, "Hata", "Error")) + ": " + Strings::hostErrorText(report.text, lang);
    if (viewersConnected && report.text == "Ready for connection") return hostStatusText("Connected — streaming", lang);
    return hostStatusText(report.text, lang);
}

// Where the signaling link stands after a host report. `registered`: the host is registered
// now (when it can be asked) or the report says so.
SignalingLink signalingLinkAfter(SignalingLink previous, bool registered, const std::string& report, bool hadCode) {
    // Being registered outranks the text. Without it the text decides, and a report about
    // something else, such as "Ready for connection", leaves the link as it was.
    if (registered) return SignalingLink::Online;
    if (report == "Disconnected" || report == "Reconnect failed") return SignalingLink::Offline;
    if (report == "Reconnecting...") return SignalingLink::Reconnecting;
    // A first start connects; a start after the link was had is a fresh start after an outage.
    if (report == "Connecting...") {
        // Example: at the first launch the link is Connecting and there is no code, so it stays
        // Connecting. Once a code has been received, the same report means Reconnecting.
        return previous == SignalingLink::Connecting && !hadCode ? SignalingLink::Connecting : SignalingLink::Reconnecting;
    }
    return previous;
}

// The key and the English text are separate columns here, unlike in hostStatusText, so the English
// wording can change without breaking the match.
std::string connectingStatusText(const std::string& status, int32_t lang) {
    struct Row {
        const char* received;
        const char* tr;
        const char* en;
    };
    static const Row rows[] = {{"Connecting...", "Bağlanıyor...", "Connecting..."},
                               {"Waiting for host...", "Sunucu bekleniyor...", "Waiting for host..."},
                               {"Waiting for approval...", "Onay bekleniyor...", "Waiting for approval..."},
                               {"Authenticating...", "Doğrulanıyor...", "Authenticating..."},
                               {"Password required", "Şifre gerekli", "Password required"},
                               {"Wrong password", "Yanlış şifre", "Wrong password"},
                               {"Joining room...", "Odaya katılınıyor...", "Joining room..."},
                               {"Reconnecting...", "Yeniden bağlanıyor...", "Reconnecting..."},
                               {"Connected", "Bağlı", "Connected"}};
    // Compared by prefix, before the table, so whatever follows "Approved" in the report does not
    // matter. An unknown status falls through and is shown as received.
    if (status.rfind("Approved", 0) == 0) return L(lang, "Onaylandı — bağlanılıyor...", "Approved — joining...");
    for (const Row& r : rows) {
        if (status == r.received) return L(lang, r.tr, r.en);
    }
    return status;
}

// The single format for history times. The result is also kept as the key by which a record is
// found again, so a card or window must store this very string.
std::string utcTimestamp(int64_t seconds) { return ConnectionHistory::formatTimestamp(seconds); }

// Calls an action that may not be installed; an empty std::function would throw.
template <class F>
void call(const F& f) {
    if (f) f();
}

}  // namespace

// Wall-clock seconds, which can jump when the clock is set. Code that subtracts two readings
// therefore limits the result to 0 or more where a negative one would matter.
int64_t QuorvinMainView::nowSeconds() { return platform::clock().wallMs() / 1000; }

// ---------------------------------------------------------------------------------------------
// Start-up of the host side

std::string QuorvinMainView::signalingUrl(const AppSettings& s, bool* secure) {
    const ServerChoice server = chosenServer(s);
    const std::string host = server.host.empty() ? kDefaultServerHost : server.host;
    const std::string port = server.port.empty() ? "443" : server.port;
    // The port alone selects the scheme: 443, also the default for an empty port, gives wss, and
    // any other port gives ws. The flag reports that choice to the caller.
    const bool isSecure = port == "443";
    if (secure) *secure = isSecure;
    return (isSecure ? "wss://" : "ws://") + host + ":" + port;
}

std::string QuorvinMainView::hostDisplayName(const AppSettings& s) {
    if (!s.nickname.empty()) return s.nickname;
    // The buffer is zeroed and its last byte is withheld from gethostname, so the name is
    // terminated even if it is cut off.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string n(name);
    // Example: "studio.local" is shown as "studio". A nickname from the settings is returned above
    // and is not shortened.
    if (const size_t cut = n.find(".local"); cut != std::string::npos) n.resize(cut);
    return n;
}

std::optional<std::string> QuorvinMainView::hostAvatarBase64(const AppSettings& s) {
    if (s.profilePicturePath.empty()) return std::nullopt;
    std::string bytes;
    // Unreadable, empty and oversized files end alike: the partner gets no picture, and the
    // connection goes on without one.
    if (!paths::readFile(s.profilePicturePath, bytes) || bytes.empty() || bytes.size() > kMaxAvatarFileBytes) {
        return std::nullopt;
    }
    return base64Encode(bytes);
}

uint16_t QuorvinMainView::proxyPortFrom(const std::string& text) {
    // Reads a leading whole number and ignores what follows it. " 8080" and "8080x" give 8080; "",
    // "abc", "-80", "0" and "70000" give 0, the value for no usable port.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        digits = true;
        // Capped at each digit, so a very long row of digits cannot overflow; the cap lies above
        // 65535 and is refused below like any other value out of range.
        value = std::min<int64_t>(value * 10 + (text[i++] - '0'), 1'000'000);
    }
    if (!digits || negative || value < 1 || value > 65535) return 0;
    return static_cast<uint16_t>(value);
}

// Takes over the host side, connects its reports to this view and starts it. The order matters:
// callbacks first, then identity and the resolution setting, and init last, so that the first
// report already finds its handler and the host starts with its settings.
void QuorvinMainView::startHost(std::unique_ptr<MainViewHost> host) {
    host_ = std::move(host);
    // Without a host the view still works for outgoing connections; the methods here test host_
    // before they use it.
    if (!host_) return;
    // Every handler copies its arguments and hops to the main queue; a report that arrives
    // after the view is gone is dropped there. Events go one task each.
    std::weak_ptr<int> alive = alive_;
    // The weak pointer is tested inside the queued task, not when the report arrives, because the
    // view can go away in between. Only after that test may the captured this be used.
    const auto post = [alive, this](auto work) {
        platform::mainQueue().async([alive, this, work = std::move(work)]() mutable {
            if (alive.lock()) work(*this);
        });
    };
    HostUiCallbacks cb;
    cb.onRoomCreated = [post](const std::string& code) { post([code](QuorvinMainView& v) { v.hostRoomCreated(code); }); };
    cb.onStatusChanged = [post](const std::string& s) { post([s](QuorvinMainView& v) { v.hostStatusChanged(s); }); };
    cb.onError = [post](const std::string& m) { post([m](QuorvinMainView& v) { v.hostError(m); }); };
    cb.onConnectionRequest = [post](const std::string& rid, const std::string& name, const std::string& code,
                                    const std::string& avatar, const SponsoredAd& ad) {
        // Collected into one entry on the reporting thread, because the arguments are references
        // that may be gone when the task runs.
        ApprovalQueueEntry e{rid, name, code, avatar, ad};
        post([e = std::move(e)](QuorvinMainView& v) mutable { v.hostConnectionRequest(std::move(e)); });
    };
    cb.onPendingResolved = [post](const std::string& rid) {
        post([rid](QuorvinMainView& v) { v.hostPendingResolved(rid); });
    };
    // The handler runs off the main queue, so it uses a plain pointer to the host instead of
    // reading the view's host_ member there.
    MainViewHost* raw = host_.get();
    cb.onViewerConnected = [post, raw](const std::string& sid) {
        // The session is read here, on the reporting thread, as a copy taken under the
        // controller's lock; the controller outlives its callbacks.
        std::optional<HostSessionInfo> info = raw->sessionInfo(sid);
        post([sid, info](QuorvinMainView& v) { v.hostViewerConnected(sid, info); });
    };
    cb.onViewerDisconnected = [post](const std::string& sid) {
        post([sid](QuorvinMainView& v) { v.hostViewerDisconnected(sid); });
    };
    // State: the newest per session and kind waits, and one coalesced task takes it. The first
    // report of a kind after a session's start is queued behind that start, and a session's end
    // behind the reports waiting before it, so a card sees its reports in between.
    const auto reports = std::make_shared<HostStateReports>();
    // Queues at most a reminder that something is waiting; the data itself stays in reports and is
    // fetched by apply when the task runs.
    const auto postState = [alive, this, reports](const char* kind, const std::string& sid, auto apply) {
        platform::postMainCoalesced(reports.get(), HostStateReports::kindOf(kind, sid).c_str(),
                                    [alive, this, reports, sid, apply]() mutable {
                                        if (alive.lock()) apply(*this, *reports, sid);
                                    });
    };
    cb.onSessionProfile = [reports, postState](const std::string& sid, const std::string& name, int32_t tier,
                                               double mbps, int32_t rtt) {
        // Stored before the task is posted. The other way round the task could run first, find
        // nothing, and leave the report waiting until the next one of its kind.
        reports->putProfile(sid, {name, tier, mbps, rtt});
        postState("profile", sid, [](QuorvinMainView& v, HostStateReports& r, const std::string& id) {
            if (auto p = r.takeProfile(id)) v.hostSessionProfile(id, p->name, p->tier, p->mbps, p->rttMs);
        });
    };
    cb.onConnectionRoute = [reports, postState](const std::string& sid, const std::string& route) {
        reports->putRoute(sid, route);
        postState("route", sid, [](QuorvinMainView& v, HostStateReports& r, const std::string& id) {
            if (auto route = r.takeRoute(id)) v.hostConnectionRoute(id, *route);
        });
    };
    cb.onPermissionsChanged = [reports, postState](const std::string& sid, bool input, bool paused, bool muted,
                                                   bool ft) {
        reports->putPermissions(sid, {input, paused, muted, ft});
        postState("permissions", sid, [](QuorvinMainView& v, HostStateReports& r, const std::string& id) {
            if (auto p = r.takePermissions(id))
                v.hostPermissionsChanged(id, p->input, p->videoPaused, p->audioMuted, p->fileTransfer);
        });
    };
    cb.onPresenceResult = [post](const std::map<std::string, bool>& presence) {
        post([presence](QuorvinMainView& v) { v.hostPresenceResult(presence); });
    };
    cb.onRecordingReport = [post](const RecordingReport& report) {
        post([report](QuorvinMainView& v) { v.hostRecordingReport(report); });
    };
    host_->setUiCallbacks(std::move(cb));

    const AppSettings& s = *settings_;
    bool secure = true;
    const std::string url = signalingUrl(s, &secure);
    // Kept for the sponsored picture and event addresses, which are built with the same choice of
    // scheme.
    state_.serverSecure = secure;
    // A missing picture is passed as empty text. The identity must be set before init below.
    host_->setHostIdentity(hostDisplayName(s), hostAvatarBase64(s).value_or(std::string()));
    const std::string deviceId = getOrCreateDeviceId();
    const uint16_t proxyPort = proxyPortFrom(s.proxyPort);
    host_->setAllowRemoteResolutionChange(s.allowRemoteResolutionChange);
    host_->init(url, deviceId, s.proxyHost, proxyPort);
    // An identity made just now that cannot be saved is said at once, not after a queue hop.
    showStorageNotices();
}

// Connects the buttons and timers of the view to the flows here. The lambdas capture this without
// a check, which is sound only because the action table is a member of the same view.
void QuorvinMainView::installFlowActions() {
    MainViewActions& a = actions_;
    a.saveSettingsFromUI = [this] { saveSettingsFromUI(); };
    a.connectToPartner = [this] { connectToPartner(); };
    a.connectToCode = [this](const std::string& code) { connectToCode(code); };
    a.submitConnectingPassword = [this] { submitConnectingPassword(); };
    a.cancelConnecting = [this] { cancelConnecting(); };
    a.approveCurrentRequest = [this] { approveCurrentRequest(); };
    a.rejectCurrentRequest = [this] { rejectCurrentRequest(); };
    a.approvalAdClick = [this] { approvalAdClick(); };
    a.queryPresenceNow = [this] { queryPresenceNow(); };
    a.startPresenceTimer = [this] { startPresenceTimer(); };
    a.stopPresenceTimer = [this] { stopPresenceTimer(); };
    installUpdateActions();
    a.allowRemoteResolutionChange = [this](bool allow) {
        if (host_) host_->setAllowRemoteResolutionChange(allow);
    };
    // Receives the base of the button's range and the session's id, not the identifier under the
    // pointer, so a card's position in the list plays no part. A base without a case does nothing.
    a.sessionOperation = [this](HitId base, const std::string& sid) {
        if (!host_) return;
        switch (base) {
            case HitID::SessionDisconnect: host_->disconnectSession(sid); break;
            case HitID::SessionInputControl: host_->transferInputControl(sid); break;
            case HitID::SessionVideoPause: host_->toggleVideoPause(sid); break;
            case HitID::SessionAudioMute: host_->toggleAudioMute(sid); break;
            case HitID::SessionFileTransfer: host_->toggleFileTransfer(sid); break;
            default: break;
        }
    };
    installPreferenceActions();
}

// ---------------------------------------------------------------------------------------------
// Host reports

void QuorvinMainView::hostRoomCreated(const std::string& code) {
    std::fprintf(stderr, "[UI] onRoomCreated dispatch running, code=%s\n", code.c_str());
    // Grouped in threes for reading: "123456789" becomes "123 456 789". Code that compares or
    // sends the number passes it through codeWithoutBlanks first.
    std::string shown;
    for (size_t i = 0; i < code.size(); ++i) {
        if (i > 0 && i % 3 == 0) shown += ' ';
        shown += code[i];
    }
    // Set before followSignaling, which takes a non-empty code as the sign that the link was had
    // before.
    state_.deviceCode = shown;
    showHostStatus({false, "Ready for connection"});
    followSignaling("room-created", true);
    // Registered (again): the server learns the access password as it stands now, whatever
    // changed while signaling was down.
    hostReconnecting_ = false;
    resendAccessPassword();
    requestRepaint();
    std::fprintf(stderr, "[UI] deviceCode=%s, hostStatus=%s\n", state_.deviceCode.c_str(), state_.hostStatus.c_str());
}

// The text drives three things in turn: the status line, the state of the link and, after an
// outage, the resending of the access password.
void QuorvinMainView::hostStatusChanged(const std::string& status) {
    std::fprintf(stderr, "[UI] onStatusChanged: %s\n", status.c_str());
    showHostStatus({false, status});
    followSignaling(status, false);
    if (status == "Reconnecting...") {
        // Remembered until the host is ready again. "Ready for connection" also arrives when a
        // viewer leaves, and without this flag the password would be sent each time.
        hostReconnecting_ = true;
    } else if (status == "Ready for connection" && hostReconnecting_) {
        // The signaling session was resumed: password changes made meanwhile were never sent.
        hostReconnecting_ = false;
        resendAccessPassword();
    }
    requestRepaint();
}

void QuorvinMainView::hostError(const std::string& message) {
    std::fprintf(stderr, "[UI] onError: %s\n", message.c_str());
    showHostStatus({true, message});
    // Errors go through the same text matching as statuses, since "Reconnect failed" puts the link
    // offline.
    followSignaling(message, false);
    requestRepaint();
}

// Stores the report itself, not its wording, so that renderHostStatus can build the line again
// after a change of language.
void QuorvinMainView::showHostStatus(HostStatusReport report) {
    state_.hostStatusReport = std::move(report);
    renderHostStatus();
}

// Depends on the list of active sessions as well as on the report, so the list must be up to date
// before this runs.
void QuorvinMainView::renderHostStatus() {
    state_.hostStatus = hostStatusLine(state_.hostStatusReport, !state_.activeSessions.empty(), state_.currentLang);
}

// registeredByReport counts only while there is no host to ask.
void QuorvinMainView::followSignaling(const std::string& report, bool registeredByReport) {
    // The host is asked rather than the report believed: "Ready for connection" also follows a
    // session's end, whether or not the link stands then.
    const bool registered = host_ ? host_->signalingOnline() : registeredByReport;
    state_.signalingLink = signalingLinkAfter(state_.signalingLink, registered, report, !state_.deviceCode.empty());
}

// Translates again the texts that are kept as data: the host status line and the storage and
// recording notices. Other messages on the dashboard stay in the language in which they were
// written.
void QuorvinMainView::setLanguage(int32_t lang) {
    state_.currentLang = lang;
    AppMenuController::shared().setLanguage(lang);
    renderHostStatus();
    if (state_.dashConnectMsg && state_.dashConnectMsgType == kStorageNoticeMessage) {
        state_.dashConnectMsg = Strings::storageNotice(state_.storageNotices, lang);
    }
    if (state_.dashConnectMsg && state_.dashConnectMsgType == kRecordingNoticeMessage) {
        state_.dashConnectMsg = Strings::recordingNotice(state_.recordingNotice, lang);
    }
}

void QuorvinMainView::hostRecordingReport(const RecordingReport& report) {
    MainViewState& v = state_;
    // The dashboard has one message line shared by several senders; the type tells whether the
    // text there now is this notice, so that another sender's message is not cleared.
    const bool showing = v.dashConnectMsg && v.dashConnectMsgType == kRecordingNoticeMessage;
    if (report.outcome == RecordingReport::Outcome::Started) {
        // The recording the notice said was missing runs now.
        if (showing) v.dashConnectMsg.reset();
    } else {
        // Kept beside the text so that setLanguage can word the notice anew.
        v.recordingNotice = report;
        v.dashConnectMsg = Strings::recordingNotice(report, v.currentLang);
        v.dashConnectMsgType = kRecordingNoticeMessage;
        // Logged in English whatever the window's language, so logs from different users read
        // alike.
        Logger::log(LogLevel::Basic, "App", "Recording notice shown: %s",
                    Strings::recordingNotice(report, Theme::LangEnglish).c_str());
    }
    requestRepaint();
}

void QuorvinMainView::showStorageNotices() {
    // Taking also clears the pending notices, so each is announced once; 0 means there is nothing
    // new and the message line is left alone.
    const uint32_t fresh = takeStorageNotices();
    if (fresh == 0) return;
    MainViewState& v = state_;
    const bool showing = v.dashConnectMsg && v.dashConnectMsgType == kStorageNoticeMessage;
    // The notices are bits. While one is showing, new ones are added to it: 1 on screen and 2
    // fresh give 3, worded as one message. Once another message has replaced it, only the fresh
    // ones count.
    v.storageNotices = (showing ? v.storageNotices : 0) | fresh;
    v.dashConnectMsg = Strings::storageNotice(v.storageNotices, v.currentLang);
    v.dashConnectMsgType = kStorageNoticeMessage;
    Logger::log(LogLevel::Basic, "App", "Storage notice shown: %s",
                Strings::storageNotice(fresh, Theme::LangEnglish).c_str());
    requestRepaint();
}

// Adds the card and the history record of a new viewer. If the session was already gone when the
// host was asked, found is empty and the card starts with the default values.
void QuorvinMainView::hostViewerConnected(const std::string& sessionId, const std::optional<HostSessionInfo>& found) {
    const HostSessionInfo info = found.value_or(HostSessionInfo{});
    MainViewState& v = state_;
    // A second report for a session updates the switches of its card and returns, so there is
    // neither a second card nor a second history record.
    for (SessionCard& card : v.activeSessions) {
        if (card.sessionId != sessionId) continue;
        std::fprintf(stderr, "[UI] onViewerConnected: duplicate sessionId=%s — updating existing card\n", sessionId.c_str());
        card.hasInputControl = info.hasInputControl;
        card.videoPaused = info.videoPaused;
        card.audioMuted = info.audioMuted;
        card.fileTransferAllowed = info.fileTransferAllowed;
        requestRepaint();
        return;
    }
    SessionCard card;
    card.sessionId = sessionId;
    card.viewerName = info.viewerName;
    card.viewerCode = info.viewerCode;
    card.connectedAt = nowSeconds();
    card.hasInputControl = info.hasInputControl;
    card.videoPaused = info.videoPaused;
    card.audioMuted = info.audioMuted;
    card.fileTransferAllowed = info.fileTransferAllowed;
    // Shown until the host reports a route; hostConnectionRoute uses the same word for an empty
    // one.
    card.connectionRoute = "Direct";
    if (!info.viewerAvatar.empty()) card.viewerAvatar = decodeBase64Image(info.viewerAvatar);

    ConnectionRecord record;
    record.partnerId = info.viewerCode;
    record.computerName = card.viewerName;
    record.direction = "incoming";
    record.durationSec = 0;
    record.timestamp = utcTimestamp(nowSeconds());
    // The card keeps the record's time as the link to it: at the session's end this string tells
    // which history record to complete.
    card.connectionTimestamp = record.timestamp;
    v.activeSessions.push_back(std::move(card));
    // The card is in the list by now, so renderHostStatus counts this viewer.
    showHostStatus({false, "Connected — streaming"});
    v.isViewerConnected = true;
    history_->addRecord(std::move(record));

    std::weak_ptr<int> alive = alive_;
    // One timer serves all cards; it is started anew with each viewer and stopped when the last
    // one leaves.
    sessionTimer_.stop();
    sessionTimer_.start(1000, platform::mainQueue(), [this, alive] {
        if (alive.lock()) sessionTimerTick();
    });
    requestRepaint();
}

// Takes the timestamp from the card before erasing it, since it is needed afterwards to complete
// the history record. An unknown session leaves the list and the history as they are.
void QuorvinMainView::hostViewerDisconnected(const std::string& sessionId) {
    MainViewState& v = state_;
    std::string timestamp;
    for (const SessionCard& c : v.activeSessions) {
        if (c.sessionId == sessionId) {
            timestamp = c.connectionTimestamp;
            break;
        }
    }
    // Erased before the status is worked out: with the last card still in the list, "Ready for
    // connection" would be shown as streaming.
    std::erase_if(v.activeSessions, [&](const SessionCard& c) { return c.sessionId == sessionId; });
    if (v.activeSessions.empty()) {
        showHostStatus({false, "Ready for connection"});
        v.isViewerConnected = false;
        sessionTimer_.stop();
    }
    std::fprintf(stderr, "[UI] onViewerDisconnected: sid=%s connTs='%s'\n", sessionId.c_str(), timestamp.c_str());
    // Without the session's own record there is nothing to complete: the newest record may
    // belong to another connection altogether.
    if (!timestamp.empty()) history_->updateLastDuration(0, timestamp);
    requestRepaint();
}

// Takes the list out of the state first, so a second call finds no sessions and completes no
// record twice.
void QuorvinMainView::endHostSessionsForQuit() {
    // The host's own end of these sessions never reaches the view once its callbacks are
    // cleared for the stop, so each record is completed here as a viewer's departure would
    // complete it. Nothing is drawn: the window is going away.
    for (const SessionCard& c : std::exchange(state_.activeSessions, {})) {
        if (history_ && !c.connectionTimestamp.empty()) history_->updateLastDuration(0, c.connectionTimestamp);
    }
    state_.isViewerConnected = false;
    sessionTimer_.stop();
}

// Reaches the card through the session id. A report for a session that has no card, for instance
// one that has ended, changes nothing but still asks for a repaint.
void QuorvinMainView::hostSessionProfile(const std::string& sessionId, const std::string& profileName, int32_t tier,
                                         double mbps, int32_t rttMs) {
    for (SessionCard& c : state_.activeSessions) {
        if (c.sessionId != sessionId) continue;
        c.profileName = profileName;
        c.profileTier = tier;
        // Zero means not measured, so the card keeps its last rate and round trip instead of
        // dropping to 0.
        if (mbps > 0) c.profileMbps = mbps;
        if (rttMs > 0) c.rttMs = rttMs;
        break;
    }
    requestRepaint();
}

void QuorvinMainView::hostConnectionRoute(const std::string& sessionId, const std::string& route) {
    for (SessionCard& c : state_.activeSessions) {
        if (c.sessionId == sessionId) {
            // An empty route counts as a direct connection.
            c.connectionRoute = route.empty() ? "Direct" : route;
            break;
        }
    }
    requestRepaint();
}

// Takes over the host's state as a whole. The card's buttons only ask the host for a change; the
// card follows when this report comes back.
void QuorvinMainView::hostPermissionsChanged(const std::string& sessionId, bool input, bool videoPaused,
                                             bool audioMuted, bool fileTransfer) {
    for (SessionCard& c : state_.activeSessions) {
        if (c.sessionId != sessionId) continue;
        c.hasInputControl = input;
        c.videoPaused = videoPaused;
        c.audioMuted = audioMuted;
        c.fileTransferAllowed = fileTransfer;
        break;
    }
    requestRepaint();
}

void QuorvinMainView::hostPresenceResult(const std::map<std::string, bool>& presence) {
    {
        // The records are shared with other users of the history, hence its lock. It is released
        // before the repaint is requested. Partners missing from the answer keep their last known
        // state.
        std::lock_guard<std::mutex> lock(history_->mutex);
        for (ConnectionRecord& r : history_->records) {
            if (auto it = presence.find(r.partnerId); it != presence.end()) r.online = it->second;
        }
    }
    requestRepaint();
}

// Changes no data; the repaint lets the card's running time advance.
void QuorvinMainView::sessionTimerTick() {
    if (state_.isViewerConnected) requestRepaint();
}

// ---------------------------------------------------------------------------------------------
// Incoming requests

void QuorvinMainView::hostConnectionRequest(ApprovalQueueEntry entry) {
    MainViewState& v = state_;
    std::fprintf(stderr, "[UI] Connection request from %s (reqId=%s) — queuing approval (queueSize=%zu)\n",
                 entry.viewerName.c_str(), entry.requestId.c_str(), v.approvalQueue.size());
    // A request already shown or waiting is the same request: a second entry could be
    // approved twice.
    const bool shown = v.showApproval && v.pendingRequestId == entry.requestId;
    // The check covers both places where a request can be: on screen, where it has already left
    // the queue, and in the queue.
    const bool queued = std::any_of(v.approvalQueue.begin(), v.approvalQueue.end(),
                                    [&](const ApprovalQueueEntry& e) { return e.requestId == entry.requestId; });
    if (shown || queued) {
        std::fprintf(stderr, "[UI] Duplicate connection request dropped: %s\n", entry.requestId.c_str());
        return;
    }
    // A full queue answers with a rejection at once, so the viewer is not left waiting for a
    // dialog that would not come.
    if (v.approvalQueue.size() >= kMaxQueuedRequests) {
        std::fprintf(stderr, "[UI] Approval queue full — rejecting %s\n", entry.requestId.c_str());
        if (host_ && !entry.requestId.empty()) host_->rejectConnection(entry.requestId);
        return;
    }
    v.approvalQueue.push_back(std::move(entry));
    // With a dialog already open the entry only waits; closeApprovalAndAdvance brings it up later.
    if (!v.showApproval) presentNextApproval();
}

// Shows the oldest waiting request, or closes the dialog when none is left. Everything belonging
// to the previous request, its sponsored content included, is reset first so that nothing of it
// appears with the next one.
void QuorvinMainView::presentNextApproval() {
    MainViewState& v = state_;
    v.adImage = {};
    v.adId.clear();
    v.adImpressionSent = false;
    if (v.approvalQueue.empty()) {
        // Makes a picture still being fetched for the closed request stale; its answer is then
        // ignored.
        ++v.approvalAdToken;
        v.showApproval = false;
        v.pendingRequestId.clear();
        approvalTimer_.stop();
        requestRepaint();
        return;
    }
    ApprovalQueueEntry e = std::move(v.approvalQueue.front());
    v.approvalQueue.erase(v.approvalQueue.begin());
    std::fprintf(stderr, "[UI] Presenting approval: %s from %s (remaining=%zu)\n", e.requestId.c_str(),
                 e.viewerName.c_str(), v.approvalQueue.size());
    v.pendingRequestId = e.requestId;
    v.pendingViewerName = e.viewerName;
    v.pendingViewerAvatar = e.viewerAvatar.empty() ? Image{} : decodeBase64Image(e.viewerAvatar);
    // The start for both the timeout and the delay on the accept button.
    v.approvalStartTime = nowSeconds();
    v.showApproval = true;
    // Each request starts with all four switches on; what the user turned off for the one before
    // does not carry over.
    v.pendingAudioAllowed = v.pendingInputAllowed = v.pendingVideoAllowed = v.pendingFileTransferAllowed = true;
    v.adId = e.ad.id;
    v.adTitle = e.ad.title;
    v.adClickUrl = e.ad.clickUrl;
    v.adDurationSec = e.ad.durationSec;
    // Gives this request its own number. The picture's answer compares it, so a slow picture for
    // request 7 cannot appear in the dialog of request 8.
    ++v.approvalAdToken;

    // The picture is an extra: if its address is refused or it cannot be decoded, the dialog stays
    // usable without it. The accept delay depends on the ad's id and duration, not on the picture.
    if (!e.ad.imageUrl.empty() && !e.ad.id.empty()) {
        const std::string host = inputTextFor(HitID::InputServerHost).text();
        const std::string port = inputTextFor(HitID::InputServerPort).text();
        const auto address = sponsored::imageAddress(v.serverSecure, host.empty() ? kDefaultServerHost : host,
                                                     port.empty() ? "443" : port, e.ad.imageUrl);
        if (address) {
            const uint32_t token = v.approvalAdToken;
            std::weak_ptr<int> alive = alive_;
            sponsored::fetchImage(*address, [this, alive, token](std::optional<std::string> bytes) {
                // The view's life is tested first, because the token comparison already reads a
                // member of it.
                if (!alive.lock() || !bytes || state_.approvalAdToken != token) return;
                ImageLimits limits;
                // Sponsored pictures get their own byte limit; the limits on side length and
                // pixels stay at the defaults.
                limits.maxBytes = sponsored::kMaxImageBytes;
                if (Image img = decodeImage(*bytes, limits)) {
                    state_.adImage = img;
                    requestRepaint();
                }
            });
        } else {
            std::fprintf(stderr, "[UI] Sponsored picture path refused\n");
        }
    }
    call(actions_.bringMainWindowToFront);
    std::weak_ptr<int> alive = alive_;
    // Restarted so that the first tick belongs to this request and not to the rhythm of the
    // previous one.
    approvalTimer_.stop();
    approvalTimer_.start(1000, platform::mainQueue(), [this, alive] {
        if (alive.lock()) approvalTimerTick();
    });
    requestRepaint();
}

// Limited to 0 from below: a clock set back while the dialog is open would otherwise give a
// negative time.
int64_t QuorvinMainView::approvalElapsedSeconds() const {
    if (state_.approvalStartTime <= 0) return 0;
    return std::max<int64_t>(0, nowSeconds() - state_.approvalStartTime);
}

// True while the accept button must still wait. Requests without an ad id or with a duration of 0
// or less are not delayed.
bool QuorvinMainView::approvalAcceptGated() const {
    const MainViewState& v = state_;
    if (v.adId.empty() || v.adDurationSec <= 0) return false;
    return approvalElapsedSeconds() < sponsored::acceptGateSeconds(v.adDurationSec);
}

// Common end of an approval, a rejection, a timeout and a request settled elsewhere. Callers must
// answer the host before this, because it clears the request's id.
void QuorvinMainView::closeApprovalAndAdvance() {
    state_.showApproval = false;
    state_.pendingRequestId.clear();
    approvalTimer_.stop();
    presentNextApproval();
}

// Ticks while a dialog is open, for the countdown on screen and for the timeout.
void QuorvinMainView::approvalTimerTick() {
    MainViewState& v = state_;
    if (!v.showApproval) {
        approvalTimer_.stop();
        return;
    }
    // Example: shown at second 1000, the request is rejected by the first tick at second 1030 or
    // later. The next request, if any, is then shown with a fresh start time.
    if (approvalElapsedSeconds() >= kApprovalTimeoutSec) {
        std::fprintf(stderr, "[UI] Approval timed out — rejecting %s\n",
                     v.pendingRequestId.empty() ? "(nil)" : v.pendingRequestId.c_str());
        if (host_ && !v.pendingRequestId.empty()) host_->rejectConnection(v.pendingRequestId);
        closeApprovalAndAdvance();
    }
    requestRepaint();
}

void QuorvinMainView::approveCurrentRequest() {
    MainViewState& v = state_;
    // Enforced here and not only in the drawing, so no way of triggering the action can accept
    // before the delay is over.
    if (v.showApproval && approvalAcceptGated()) return;
    if (host_ && !v.pendingRequestId.empty()) {
        std::fprintf(stderr, "[UI] User approved connection: %s\n", v.pendingRequestId.c_str());
        // Filled by position: audio, input, video and file transfer as the switches stand now; the
        // fifth value is fixed to false.
        host_->approveConnection(v.pendingRequestId, GrantedPermissions{v.pendingAudioAllowed, v.pendingInputAllowed,
                                                                        v.pendingVideoAllowed,
                                                                        v.pendingFileTransferAllowed, false});
    }
    closeApprovalAndAdvance();
}

// Rejecting has no delay, unlike approving.
void QuorvinMainView::rejectCurrentRequest() {
    MainViewState& v = state_;
    if (host_ && !v.pendingRequestId.empty()) {
        std::fprintf(stderr, "[UI] User rejected connection: %s\n", v.pendingRequestId.c_str());
        host_->rejectConnection(v.pendingRequestId);
    }
    closeApprovalAndAdvance();
}

// The host settled the request by itself, for instance through a correct password, so no answer is
// sent from here; the dialog closes or the waiting entry goes.
void QuorvinMainView::hostPendingResolved(const std::string& requestId) {
    MainViewState& v = state_;
    if (v.showApproval && v.pendingRequestId == requestId) {
        std::fprintf(stderr, "[UI] Pending resolved (password-verified): %s — advancing queue\n", requestId.c_str());
        closeApprovalAndAdvance();
    } else {
        // Without this the user would later be asked about a request that is already decided.
        std::erase_if(v.approvalQueue, [&](const ApprovalQueueEntry& e) { return e.requestId == requestId; });
        std::fprintf(stderr, "[UI] Pending resolved (queued, not shown): %s\n", requestId.c_str());
    }
    requestRepaint();
}

void QuorvinMainView::approvalAdClick() {
    const std::string url = state_.adClickUrl;
    if (url.empty()) return;
    // Only web addresses reach the browser; anything else (file:, a custom scheme) is ignored.
    if (!sponsored::isOpenableClickUrl(url)) {
        std::fprintf(stderr, "[UI] Sponsored click address refused\n");
        return;
    }
    // The page is opened before the click is reported, so trouble building the event address does
    // not keep it from the user.
    platform::urlOpener()->openUrl(url);
    sendAdEvent("click");
}

// Reports an event about the ad on screen. Without an ad id or a valid address it does nothing,
// and no result comes back to the caller.
void QuorvinMainView::sendAdEvent(const std::string& eventType) {
    const MainViewState& v = state_;
    if (v.adId.empty()) return;
    const std::string host = inputTextFor(HitID::InputServerHost).text();
    const std::string port = inputTextFor(HitID::InputServerPort).text();
    const auto address =
        sponsored::eventAddress(v.serverSecure, host.empty() ? kDefaultServerHost : host, port.empty() ? "443" : port);
    if (!address) return;
    sponsored::postEvent(*address, sponsored::eventBody(v.adId, eventType, codeWithoutBlanks(v.deviceCode)));
}

// ---------------------------------------------------------------------------------------------
// Outgoing connections

void QuorvinMainView::connectToPartner() {
    MainViewState& v = state_;
    // Blanks are dropped, so a code can be typed or pasted in the grouped form in which the window
    // shows it: "123 456 789" is taken as "123456789".
    const std::string code = codeWithoutBlanks(inputTextFor(HitID::InputPartnerCode).text());
    const int32_t lang = v.currentLang;
    // Puts the reason into the dashboard's message line; the connecting dialog does not open for
    // these refusals.
    const auto refuse = [&](const char* tr, const char* en) {
        v.dashConnectMsg = L(lang, tr, en);
        v.dashConnectMsgType = 2;
        requestRepaint();
    };
    if (code.empty()) return refuse("Lütfen bir uzak kimlik girin", "Please enter a remote ID");
    if (code.size() < 9) return refuse("Kimlik 9 haneli olmalıdır", "ID must be 9 digits");
    // Both sides are compared without blanks, since deviceCode holds the grouped form. Before the
    // first registration it is empty and matches nothing, as an empty input was refused above.
    if (code == codeWithoutBlanks(v.deviceCode)) {
        return refuse("Kendi kimliğinize bağlanamazsınız", "You cannot connect to your own ID");
    }
    v.dashConnectMsg.reset();
    connectToCode(code);
}

// Gives up the attempt in progress, if there is one. Safe to call without one, and used before
// each new attempt as well as on cancel, failure and timeout.
void QuorvinMainView::closePendingViewerWindow() {
    // Moved out of the state first: a report that arrives while the window closes then no longer
    // finds it as the pending attempt. The local pointer keeps it alive to the end of the method.
    std::shared_ptr<OutgoingViewerWindow> w = std::move(state_.pendingViewerWindow);
    state_.pendingViewerWindow.reset();
    if (!w) return;
    // Given up on: it writes no duration; its full-close report still runs.
    if (w->events) {
        // The events object is shared with the viewer window, so clearing its handlers here
        // silences the window too. onFullyClosed is kept because it takes the window off the list
        // below.
        w->events->onStatusUpdate = nullptr;
        w->events->onConnectionReady = nullptr;
        w->events->onConnectionFailed = nullptr;
        w->events->onDisconnected = nullptr;
    }
    // Kept in the list until it reports that it is fully closed.
    if (std::find(state_.viewerWindowControllers.begin(), state_.viewerWindowControllers.end(), w) ==
        state_.viewerWindowControllers.end()) {
        // Added before close is called, so that even a report made during close finds the entry to
        // remove. The events hold the window only weakly, so without this list it would be gone
        // before that report.
        closingWindows_.push_back(w);
    }
    if (w->link) w->link->close();
}

namespace {

// What this computer tells the partner about itself, read from the settings when an attempt starts.
struct OwnIdentity {
    std::string signalingUrl;
    std::string viewerName;
    std::optional<std::string> avatar;  // Base64 text
};

// Reads the own identity, saying in the log whether the profile picture came along and, when
// it did not, whether its file is missing.
OwnIdentity readOwnIdentity(const AppSettings& s) {
    OwnIdentity self{QuorvinMainView::signalingUrl(s), QuorvinMainView::hostDisplayName(s),
                     QuorvinMainView::hostAvatarBase64(s)};
    if (self.avatar) {
        // Only the length is logged, not the picture itself.
        std::fprintf(stderr, "[UI] Profile avatar loaded: %zu bytes base64\n", self.avatar->size());
    } else if (!s.profilePicturePath.empty() && ::access(s.profilePicturePath.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "[UI] Profile avatar file not found: %s\n", s.profilePicturePath.c_str());
    }
    return self;
}

// The hash of the password saved for `code`: the first address book entry of that code that
// has one; none without such an entry.
std::optional<std::string> savedPasswordHash(const std::vector<AddressBookEntry>& entries, const std::string& code) {
    // The code is compared as it stands, without removing blanks. Entries of the same code that
    // have no password are passed over, so a later one that has one still counts.
    for (const AddressBookEntry& e : entries) {
        if (e.partnerId == code && !e.unattendedPw.empty()) return accessPasswordHash(e.unattendedPw);
    }
    return std::nullopt;
}

// The dialog of an attempt that is over: it stays with why, in the danger colour, until the
// user closes it.
void showEndedAttempt(MainViewState& st, const std::string& why) {
    // Hides the password field too, since there is no longer a window that could take an answer.
    // The countdown is the caller's to stop.
    st.showConnectingPassword = false;
    st.connectingStatus = why;
    st.connectingError = true;
    std::fprintf(stderr, "[UI] Connecting dialog shows: %s\n", why.c_str());
}

// What a viewer window to `code` is opened with: the own identity, the session options and the
// proxy from the settings, a saved password's hash, the own room code and the view's language
// and keyboard mode.
ViewerWindowRequest viewerWindowRequestFor(const AppSettings& s, const std::string& code, const OwnIdentity& self,
                                           const std::optional<std::string>& passwordHash,
                                           const std::optional<std::string>& viewerCode, int32_t lang,
                                           int32_t keyboardMode) {
    // Reads only its arguments, so the request is a snapshot: settings changed later do not affect
    // a window already opened.
    ViewerWindowRequest request;
    request.signalingUrl = self.signalingUrl;
    request.roomCode = code;
    request.viewerName = self.viewerName;
    request.viewerAvatar = self.avatar;
    // Filled by position; a new or moved member in the options must be matched here.
    request.options = {s.matchRemoteResolution, s.multiMonitorSeparate, s.clipboardSync,
                       s.blockRemoteInput,      s.blankScreenDuringSession, s.showRemoteCursor};
    request.passwordHash = passwordHash;
    // An empty host leaves proxyHost unset, which the receiver can tell apart from an empty text.
    if (!s.proxyHost.empty()) request.proxyHost = s.proxyHost;
    request.proxyPort = QuorvinMainView::proxyPortFrom(s.proxyPort);
    request.viewerCode = viewerCode;
    request.lang = lang;
    request.keyboardMode = keyboardMode;
    return request;
}

}  // namespace

// Starts one outgoing attempt: dialog, history record, events, request, window. Also called
// directly with a code, so the checks of connectToPartner have not necessarily been made.
void QuorvinMainView::connectToCode(const std::string& code) {
    std::fprintf(stderr, "[UI] Connecting to partner: %s\n", code.c_str());
    // Tested before anything is recorded, so a refusal leaves no entry in the history.
    if (signalingDown(state_.signalingLink)) return refuseConnectWhileSignalingDown(code);
    const AppSettings& s = *settings_;
    const OwnIdentity self = readOwnIdentity(s);
    showConnectingDialog(code);
    const std::shared_ptr<OutgoingViewerWindow> window = beginOutgoingAttempt(code);
    // Wired before the window is opened, so reports made while it opens already have their
    // handlers.
    const std::shared_ptr<ViewerWindowEvents> events = wireViewerWindowEvents(window);

    const std::optional<std::string> passwordHash = savedPasswordHash(addressBook_->entries, code);
    std::optional<std::string> viewerCode;
    // The own room code in its plain form, without the blanks of the display; it stays unset when
    // there is no host.
    if (host_) viewerCode = host_->roomCode();
    const ViewerWindowRequest request =
        viewerWindowRequestFor(s, code, self, passwordHash, viewerCode, state_.currentLang, state_.keyboardMode);
    // The link is how this view reaches the window afterwards, to send a password or to close it.
    // It stays empty when the action is not installed.
    if (actions_.openViewerWindow) window->link = actions_.openViewerWindow(request, events);
}

// Puts the dialog into its first state. It may still hold the error or the half-typed password of
// an earlier attempt, so each of its fields is set anew.
void QuorvinMainView::showConnectingDialog(const std::string& code) {
    MainViewState& v = state_;
    v.showConnecting = true;
    v.showConnectingPassword = false;
    v.connectingError = false;
    inputTextFor(HitID::InputConnectingPassword).clear();
    v.connectingStatus = L(v.currentLang, "Bağlanıyor...", "Connecting...");
    v.connectingRoomCode = code;
    setFocusedInput(HitID::None);
    startConnectingCountdown();
}

// Sets the start time and restarts the timer together; with only one of them renewed, the first
// tick could already count as a timeout.
void QuorvinMainView::startConnectingCountdown() {
    state_.connectingStartTime = nowSeconds();
    std::weak_ptr<int> alive = alive_;
    connectingTimer_.stop();
    connectingTimer_.start(1000, platform::mainQueue(), [this, alive] {
        if (alive.lock()) connectingTimerTick();
    });
}

// Uses the ordinary dialog to say why nothing happens. No history record is made and no window is
// opened.
void QuorvinMainView::refuseConnectWhileSignalingDown(const std::string& code) {
    std::fprintf(stderr, "[UI] Signaling is down — not connecting to %s\n", code.c_str());
    showConnectingDialog(code);
    // A definite answer: no countdown runs out on it, the dialog waits for the user.
    connectingTimer_.stop();
    // An earlier attempt is given up as well: the dialog now speaks about this code, and the old
    // window must not write into it.
    closePendingViewerWindow();
    state_.connectingStatus = L(state_.currentLang, "Sunucu bağlantısı yok", "No connection to the server");
    state_.connectingError = true;
    requestRepaint();
}

// Records the attempt and makes it the pending one. The record is made at the start, so attempts
// that fail or are cancelled appear in the history too.
std::shared_ptr<OutgoingViewerWindow> QuorvinMainView::beginOutgoingAttempt(const std::string& code) {
    auto window = std::make_shared<OutgoingViewerWindow>();
    window->partnerCode = code;
    window->connectionStart = nowSeconds();
    ConnectionRecord record;
    record.partnerId = code;
    record.direction = "outgoing";
    record.timestamp = utcTimestamp(window->connectionStart);
    // The key by which outgoingDisconnected finds this record again, even if others have been
    // added since.
    window->connectionTimestamp = record.timestamp;
    history_->addRecord(std::move(record));
    requestRepaint();

    // Must come before the new window is stored, since it closes whatever is pending.
    closePendingViewerWindow();
    state_.pendingViewerWindow = window;
    return window;
}

std::shared_ptr<ViewerWindowEvents> QuorvinMainView::wireViewerWindowEvents(
    const std::shared_ptr<OutgoingViewerWindow>& window) {
    // Each block holds the view and its own window weakly.
    auto events = std::make_shared<ViewerWindowEvents>();
    // The window owns its events, so a handler with a strong pointer to the window would form a
    // circle and neither would ever be freed.
    window->events = events;
    std::weak_ptr<int> alive = alive_;
    std::weak_ptr<OutgoingViewerWindow> weakWindow = window;
    // Wraps a handler with both checks: the view first, then the window. If either is gone the
    // report is dropped; otherwise the window is held by w until the handler returns.
    const auto live = [this, alive, weakWindow](auto work) {
        return [this, alive, weakWindow, work](auto&&... args) {
            if (!alive.lock()) return;
            auto w = weakWindow.lock();
            if (!w) return;
            work(*this, w, args...);
        };
    };
    using Window = std::shared_ptr<OutgoingViewerWindow>;
    events->onStatusUpdate = live([](QuorvinMainView& view, const Window&, const std::string& status) {
        view.outgoingStatusUpdated(status);
    });
    events->onConnectionReady = live([](QuorvinMainView& view, const Window& w) { view.outgoingConnectionReady(w); });
    events->onHostIdentityReceived = live([](QuorvinMainView& view, const Window& w,
                                             const std::optional<std::string>& name,
                                             const std::optional<std::string>& avatar) {
        // The code comes from the window that reported, so with several windows open each name and
        // picture is stored under the right partner.
        view.handleHostIdentityNotification(w->partnerCode, name, avatar);
    });
    events->onConnectionFailed = live([](QuorvinMainView& view, const Window&, const std::string& reason) {
        view.outgoingConnectionFailed(reason);
    });
    events->onPasswordPromptRequested = live([](QuorvinMainView& view, const Window&) { view.outgoingPasswordPrompted(); });
    events->onPasswordRejected = live([](QuorvinMainView& view, const Window&) { view.outgoingPasswordRejected(); });
    events->onDisconnected = live([](QuorvinMainView& view, const Window& w) { view.outgoingDisconnected(w); });
    events->onFullyClosed = live([](QuorvinMainView& view, const Window& w) { view.outgoingFullyClosed(w); });
    // Extra display windows are opened by the viewer window itself.
    events->onMultiMonitorActive = nullptr;
    return events;
}

// Reports can still arrive after the dialog was closed; they must not change its text then.
void QuorvinMainView::outgoingStatusUpdated(const std::string& status) {
    if (!state_.showConnecting) return;
    state_.connectingStatus = connectingStatusText(status, state_.currentLang);
    requestRepaint();
}

// Turns the pending attempt into an open window. It leaves the pending slot, so a later cancel or
// a new attempt no longer closes it, and joins the list of open windows.
void QuorvinMainView::outgoingConnectionReady(const std::shared_ptr<OutgoingViewerWindow>& w) {
    MainViewState& st = state_;
    std::fprintf(stderr, "[UI] Connection ready — hiding modal\n");
    st.showConnecting = false;
    st.showConnectingPassword = false;
    inputTextFor(HitID::InputConnectingPassword).clear();
    connectingTimer_.stop();
    if (st.pendingViewerWindow == w) st.pendingViewerWindow.reset();
    // From now on the window itself shows what goes wrong: the dialog is gone.
    if (w->events) w->events->onConnectionFailed = nullptr;
    // The report may come more than once for a window, for example after a reconnection; the
    // search keeps it from being listed twice.
    if (std::find(st.viewerWindowControllers.begin(), st.viewerWindowControllers.end(), w) ==
        st.viewerWindowControllers.end()) {
        st.viewerWindowControllers.push_back(w);
    }
    // Cleared only on success: after a failure the code is still there for another try.
    inputTextFor(HitID::InputPartnerCode).clear();
    requestRepaint();
}

void QuorvinMainView::outgoingConnectionFailed(const std::string& reason) {
    MainViewState& st = state_;
    std::fprintf(stderr, "[UI] Connection failed: %s\n", printableForLog(reason).c_str());
    const std::string why = Strings::connectionFailed(reason, st.currentLang);
    // Every failure is a definite answer (a code that does not exist, a device offline, too many
    // attempts, anything else): the attempt ends, the countdown stops, and the dialog stays with
    // why until the user closes it or connects again.
    connectingTimer_.stop();
    closePendingViewerWindow();
    // With the dialog already closed by the user, the attempt still ends but nothing pops up
    // again.
    if (st.showConnecting) showEndedAttempt(st, why);
    requestRepaint();
}

// The window asks for a password that was not saved, or not given. The dialog turns into a
// question; a prompt that arrives after the dialog was closed is ignored.
void QuorvinMainView::outgoingPasswordPrompted() {
    MainViewState& st = state_;
    if (!st.showConnecting) return;
    std::fprintf(stderr, "[UI] Password required — showing input in connecting modal\n");
    st.showConnectingPassword = true;
    st.connectingStatus = L(st.currentLang, "Şifre girin", "Enter password");
    setFocusedInput(HitID::InputConnectingPassword);
    requestRepaint();
}

// Asks again in the same dialog and marks the status as an error. The wrong text is cleared, so
// the next try starts with an empty field.
void QuorvinMainView::outgoingPasswordRejected() {
    MainViewState& st = state_;
    if (!st.showConnecting) return;
    std::fprintf(stderr, "[UI] Password rejected — showing error in connecting modal\n");
    st.connectingStatus = L(st.currentLang, "Yanlış şifre — tekrar deneyin", "Wrong password — try again");
    st.connectingError = true;
    st.showConnectingPassword = true;
    // The user answers at their own pace: no countdown runs out on the question, and the next
    // password starts a new one.
    connectingTimer_.stop();
    setFocusedInput(HitID::InputConnectingPassword);
    inputTextFor(HitID::InputConnectingPassword).clear();
    requestRepaint();
}

// Completes the window's history record. Windows given up on no longer get here, because
// closePendingViewerWindow removed this handler.
void QuorvinMainView::outgoingDisconnected(const std::shared_ptr<OutgoingViewerWindow>& w) {
    MainViewState& st = state_;
    std::fprintf(stderr, "[UI] Viewer disconnected\n");
    // The dialog belongs to the pending attempt only; the end of another open window must not
    // close it.
    if (st.pendingViewerWindow == w) {
        st.showConnecting = false;
        st.showConnectingPassword = false;
        connectingTimer_.stop();
        st.pendingViewerWindow.reset();
    }
    // This window's own connection, whatever other windows are open.
    if (w->connectionStart > 0) {
        // Counted from the start of the attempt, so waiting for approval is included. The value is
        // limited to 0 to INT32_MAX before it is narrowed to int; a clock set back gives 0.
        const int64_t seconds = std::max<int64_t>(0, nowSeconds() - w->connectionStart);
        history_->updateLastDuration(static_cast<int>(std::min<int64_t>(seconds, INT32_MAX)), w->connectionTimestamp);
        // Marks the record as completed: a second report for this window skips the block and
        // leaves the stored duration alone.
        w->connectionStart = 0;
    }
    requestRepaint();
}

// Last report of a window. It is removed from both lists, since it may have been open or given up
// on, and these are the references that kept it alive.
void QuorvinMainView::outgoingFullyClosed(const std::shared_ptr<OutgoingViewerWindow>& w) {
    std::fprintf(stderr, "[UI] Viewer fully closed (lifecycle complete)\n");
    std::erase(state_.viewerWindowControllers, w);
    std::erase(closingWindows_, w);
    // With no viewer window left, the user is brought back to the main window; this also applies
    // when the window that closed was a cancelled attempt.
    if (state_.viewerWindowControllers.empty()) call(actions_.bringMainWindowToFront);
    requestRepaint();
}

void QuorvinMainView::handleHostIdentityNotification(const std::string& partnerCode,
                                                     const std::optional<std::string>& hostName,
                                                     const std::optional<std::string>& hostAvatar) {
    // Credited to the partner of the window that received it, never to the latest attempt.
    if (partnerCode.empty()) return;
    const std::string name = hostName.value_or(std::string());
    const std::string avatar = hostAvatar.value_or(std::string());
    std::fprintf(stderr, "[UI] HostIdentity notification: name=%s avatar=%zuB pid=%s\n",
                 name.empty() ? "(nil)" : name.c_str(), avatar.size(), partnerCode.c_str());
    // Name and picture are stored independently, so a host that sends only one of them does not
    // wipe the other.
    if (!name.empty()) history_->updateHostName(partnerCode, name);
    if (!avatar.empty()) history_->saveAvatar(partnerCode, avatar);
    requestRepaint();
}

namespace {
int32_t readConnectingTimeout() {
    const char* value = quorvin::switches::read({}, "QUORVIN_CONNECTING_TIMEOUT_SEC");
    return static_cast<int32_t>(
        quorvin::switches::leadingInteger(value, 30, 5, 600, quorvin::switches::Garbage::Fallback));
}
}  // namespace

int64_t connectingTimeoutSec() {
    // A function-local static: set up at the first call, with initialisation that is safe across
    // threads, and shared by all later ones.
    static const quorvin::switches::CachedReading<int32_t> reading(&readConnectingTimeout);
    return reading.get();
}

// Ends an attempt that got no definite answer in time, and keeps the seconds on screen moving
// until then.
void QuorvinMainView::connectingTimerTick() {
    MainViewState& v = state_;
    if (!v.showConnecting) {
        connectingTimer_.stop();
        return;
    }
    // The dialog stays open with the reason; cancelling closes it. Stopping the timer keeps the
    // timeout from being declared again at the next tick.
    if (nowSeconds() - v.connectingStartTime >= connectingTimeoutSec()) {
        std::fprintf(stderr, "[UI] Connection timed out\n");
        connectingTimer_.stop();
        closePendingViewerWindow();
        showEndedAttempt(v, Strings::connectionTimedOut(v.currentLang));
    }
    requestRepaint();
}

// Answers the password question of the pending window. An empty field is ignored and the question
// stays.
void QuorvinMainView::submitConnectingPassword() {
    MainViewState& v = state_;
    TextField& field = inputTextFor(HitID::InputConnectingPassword);
    if (field.text().empty()) return;
    std::fprintf(stderr, "[UI] Submitting password\n");
    // Made before the field is cleared below; the window receives the hash, not the typed text.
    const std::string hash = accessPasswordHash(field.text());
    if (v.pendingViewerWindow && v.pendingViewerWindow->link) v.pendingViewerWindow->link->sendPasswordAttempt(hash);
    field.clear();
    v.showConnectingPassword = false;
    v.connectingError = false;
    v.connectingStatus = L(v.currentLang, "Doğrulanıyor...", "Authenticating...");
    // After a rejection the countdown had stopped: the new try gets its own full one.
    if (!connectingTimer_.running()) startConnectingCountdown();
    requestRepaint();
}

// The user's way out of the dialog in each of its states. The timer is stopped whether or not it
// was running, and closing the window does nothing when the attempt has already ended.
void QuorvinMainView::cancelConnecting() {
    MainViewState& v = state_;
    std::fprintf(stderr, "[UI] User cancelled connection\n");
    v.showConnecting = false;
    v.showConnectingPassword = false;
    inputTextFor(HitID::InputConnectingPassword).clear();
    connectingTimer_.stop();
    closePendingViewerWindow();
    requestRepaint();
}

// ---------------------------------------------------------------------------------------------
// Settings binding and presence

void QuorvinMainView::loadInputTextsFromSettings() {
    const AppSettings& s = *settings_;
    const std::pair<HitId, const std::string*> fields[] = {
        {HitID::InputServerHost, &s.serverHost}, {HitID::InputServerPort, &s.serverPort},
        {HitID::InputProxyHost, &s.proxyHost},   {HitID::InputProxyPort, &s.proxyPort},
        {HitID::InputRecordingPath, &s.recordingSavePath}, {HitID::InputNickname, &s.nickname},
        {HitID::InputIpWhitelist, &s.ipWhitelist}};
    for (const auto& [id, text] : fields) {
        // An empty setting leaves the field as it is, so what the field already shows is not
        // wiped.
        if (!text->empty()) inputTextFor(id).setText(*text);
    }
    // Set even when empty, unlike the fields above, so an old password does not stay in the field
    // after it was removed from the settings.
    inputTextFor(HitID::InputAccessPassword).setText(s.unattendedPassword);
}

// Empty text stands for no unattended access: when the switch is off, or when it is on but no
// password has been entered.
std::string QuorvinMainView::currentAccessPasswordHash() const {
    const AppSettings& s = *settings_;
    return s.unattendedEnabled && !s.unattendedPassword.empty() ? accessPasswordHash(s.unattendedPassword)
                                                                : std::string();
}

// Sends the present state, not the change that was missed, so repeating it is harmless and one
// call makes up for any number of changes.
void QuorvinMainView::resendAccessPassword() {
    if (!host_) return;
    host_->updatePassword(currentAccessPasswordHash());
}

// Copies the whole state of the settings pages into the settings, saves them and then tells the
// host. Each control is written, changed or not, so the state must have been loaded before the
// first save.
void QuorvinMainView::saveSettingsFromUI() {
    AppSettings& s = *settings_;
    const MainViewState& v = state_;
    // make_tuple copies the values. With references instead, the snapshot would follow the
    // assignments below and the comparison at the end would find no difference.
    const auto recordingSettings = [&s] {
        return std::make_tuple(s.autoRecordSessions, s.recordingSavePath, s.recordingDisplayIndex);
    };
    const auto recordingBefore = recordingSettings();
    s.showRemoteCursor = v.togShowCursor;
    s.matchRemoteResolution = v.togMatchRes;
    s.multiMonitorSeparate = v.togMultiMon;
    s.allowRemoteResolutionChange = v.togAllowResChange;
    s.clipboardSync = v.togClipboard;
    s.blockRemoteInput = v.togBlockInput;
    s.audioStreaming = v.togAudio;
    s.launchAtLogin = v.togLaunchLogin;
    s.minimizeToMenuBar = v.togMinTray;
    s.autoRecordSessions = v.togAutoRecord;
    s.unattendedEnabled = v.togUnattended;
    s.autoLockOnDisconnect = v.togLockOnDisc;
    s.blankScreenDuringSession = v.togBlankScreen;
    s.betaChannel = v.togBetaChannel;
    s.keyboardMode = v.keyboardMode;
    s.loggingLevel = v.loggingLevel;
    s.displayNameMode = v.displayNameMode;
    s.recordingDisplayIndex = v.recordingDisplayIndex;
    // Two languages are stored; any value other than English is written as "tr".
    s.language = v.currentLang == Theme::LangEnglish ? "en" : "tr";
    // Looks the field up without creating it; a field that does not exist yet gives empty text.
    const auto text = [this](HitId id) {
        auto it = state_.inputTexts.find(id);
        return it == state_.inputTexts.end() ? std::string() : it->second.text();
    };
    s.serverHost = text(HitID::InputServerHost);
    s.serverPort = text(HitID::InputServerPort);
    s.proxyHost = text(HitID::InputProxyHost);
    s.proxyPort = text(HitID::InputProxyPort);
    s.recordingSavePath = text(HitID::InputRecordingPath);
    s.nickname = text(HitID::InputNickname);
    s.ipWhitelist = text(HitID::InputIpWhitelist);
    s.unattendedPassword = text(HitID::InputAccessPassword);
    // Saved before the host is told, and also when there is no host.
    s.save();
    if (!host_) return;
    // Sent with every save, so switching unattended access off takes effect at once: the hash is
    // then empty.
    host_->updatePassword(currentAccessPasswordHash());
    host_->updateLanguage(s.language);
    // Switched on, or pointed elsewhere, while a viewer watches: the host tries the recording
    // now rather than with its next first viewer.
    if (s.autoRecordSessions && recordingSettings() != recordingBefore) host_->recordingSettingsChanged();
}

void QuorvinMainView::queryPresenceNow() {
    if (!host_) return;
    // The codes are copied under the lock and asked about after it is released, so the history is
    // not held during the call into the host.
    std::vector<std::string> codes;
    {
        std::lock_guard<std::mutex> lock(history_->mutex);
        for (const ConnectionRecord& r : history_->records) {
            // Several records of one partner lead to one question. Example: records for A, B, A
            // ask about A and B.
            if (r.partnerId.empty() || std::find(codes.begin(), codes.end(), r.partnerId) != codes.end()) continue;
            codes.push_back(r.partnerId);
        }
    }
    if (!codes.empty()) host_->queryPresence(codes);
}

void QuorvinMainView::startPresenceTimer() {
    // A running timer is left alone: restarting it at each call would push the next query back
    // each time. Starting asks nothing by itself; queryPresenceNow is there for an immediate
    // answer.
    if (presenceTimer_.running()) return;
    std::weak_ptr<int> alive = alive_;
    presenceTimer_.start(10'000, platform::mainQueue(), [this, alive] {
        if (alive.lock()) queryPresenceNow();
    });
}

void QuorvinMainView::stopPresenceTimer() { presenceTimer_.stop(); }

}  // namespace quorvin
