// Writes the main window's frame with each page in its empty state to PNG files, in both
// interface languages, so the look can be checked by eye; then, also in both languages, the
// Dashboard with two connected viewers, the connecting dialog (with its password field), the
// approval dialog (with sponsored content), the Dashboard with a three-line storage notice, the
// address book and history whose files cannot be read, the device dialog refusing a short code
// and the session log with running connections.
// Usage: quorvin-ui-snapshot OUTPUT_FOLDER [WIDTH HEIGHT]
#include <cairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "app/storage_notices.h"
#include "base/clock.h"
#include "ui/quorvin_main_view.h"
#include "ui/strings.h"

namespace {

// Draws the view's current state into a PNG in the output folder and counts the outcome.
class SnapshotWriter {
public:
    // The view is held by reference and the size is fixed for the whole run, so the view must
    // outlive this writer; main declares the view first for that reason.
    SnapshotWriter(quorvin::QuorvinMainView& view, std::string out, int width, int height)
        : view_(view), out_(std::move(out)), width_(width), height_(height) {}

    // Draws whatever the view's state holds at the moment of the call, so callers set language,
    // page and dialog flags beforehand. A failed file is counted and the run goes on to the next
    // picture.
    void write(const std::string& name) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
        cairo_t* cr = cairo_create(s);
        view_.drawRect(cr, width_, height_);
        // The context goes first; the surface has its own reference and keeps the pixels until it
        // is destroyed below.
        cairo_destroy(cr);
        const std::string path = out_ + "/" + name;
        // A surface that cairo could not create carries its error into this call, so that case is
        // counted as failed too.
        if (cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS) {
            std::printf("%s\n", path.c_str());
            ++written_;
        } else {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            ++failed_;
        }
        cairo_surface_destroy(s);
    }

    // The second condition keeps a run that wrote nothing from passing as a success.
    bool allWritten() const { return failed_ == 0 && written_ > 0; }

private:
    quorvin::QuorvinMainView& view_;
    const std::string out_;
    const int width_;
    const int height_;
    int written_ = 0;
    int failed_ = 0;
};

// Empty states: the view reads its settings and stores from a fresh, private home folder,
// never the user's own.
bool usePrivateHome(std::string& home) {
    // mkdtemp replaces the six X characters in place, so this string ends up holding the real
    // folder name that main later removes.
    home = (std::filesystem::temp_directory_path() / "quorvin-snapshot-XXXXXX").string();
    if (!::mkdtemp(home.data())) {
        std::perror("mkdtemp");
        return false;
    }
    ::setenv("HOME", home.c_str(), 1);
    // By the XDG convention these variables win over the defaults under HOME, so leaving one set
    // could lead back to the user's own folders.
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
    return true;
}

// Must run before the sample states are filled in, since it resets nothing but language and page.
// It leaves the view on the last language and page of its loops.
void snapshotEmptyPages(quorvin::QuorvinMainView& view, SnapshotWriter& snapshot) {
    for (int lang : {quorvin::Theme::LangTurkish, quorvin::Theme::LangEnglish}) {
        for (int32_t page : quorvin::kSidebarPages) {
            view.state().currentLang = lang;
            view.state().currentPage = page;
            char name[64];
            // The suffix tests for the value 0 rather than for LangTurkish, so the two must agree.
            // Page 3 with a nonzero language gives page-3-en.png.
            std::snprintf(name, sizeof name, "page-%d-%s.png", page, lang == 0 ? "tr" : "en");
            snapshot.write(name);
        }
    }
}

// Reads currentLang for the status text, so the language has to be set before the call. The
// session list is replaced, not extended, which lets the second language start with the same two
// cards.
void showTwoSessions(quorvin::MainViewState& v, int64_t now) {
    v.deviceCode = "123 456 789";
    v.hostStatus = quorvin::Theme::L(v.currentLang, "Bağlı — yayında", "Connected — streaming");
    v.isViewerConnected = true;
    quorvin::SessionCard a;
    a.sessionId = "s1";
    a.viewerName = "Vera";
    // 754 seconds back is 12 minutes 34 seconds.
    a.connectedAt = now - 754;
    a.profileName = "WAN-8";
    a.profileTier = 8;
    a.profileMbps = 12.0;
    a.rttMs = 24;
    quorvin::SessionCard b;
    b.sessionId = "s2";
    b.viewerName = "office-pc";
    b.connectedAt = now - 61;
    // The second card switches off or restricts what the first leaves at its defaults, so one
    // picture shows both variants.
    b.hasInputControl = false;
    b.videoPaused = true;
    b.audioMuted = true;
    b.fileTransferAllowed = false;
    b.connectionRoute = "Relay";
    b.profileTier = 3;
    b.profileMbps = 2.4;
    v.activeSessions = {a, b};
}

// Opens the dialog as if it had started 12 seconds ago, with text in the password field and the
// focus on it. The caller hides the dialog and clears the focus afterwards, or both would carry
// over into later pictures.
void showConnectingDialog(quorvin::QuorvinMainView& view, int64_t now) {
    quorvin::MainViewState& v = view.state();
    v.showConnecting = true;
    v.showConnectingPassword = true;
    v.connectingRoomCode = "987654321";
    v.connectingStartTime = now - 12;
    v.connectingStatus = std::string(quorvin::Theme::L(v.currentLang, "Şifre girin", "Enter password"));
    view.inputTextFor(quorvin::HitID::InputConnectingPassword).setText("secret");
    v.focusedInput = quorvin::HitID::InputConnectingPassword;
}

void showApprovalDialog(quorvin::MainViewState& v, int64_t now) {
    v.showApproval = true;
    v.pendingRequestId = "r1";
    v.pendingViewerName = "Vera";
    v.approvalStartTime = now - 4;
    v.pendingVideoAllowed = false;
    v.adId = "ad-1";
    v.adTitle = "Sponsored";
    v.adClickUrl = "https://example.org/";
    v.adDurationSec = 8;
    v.adImpressionSent = true;  // a snapshot sends nothing
}

// The address book and the history with a folder where their files should be: there, and
// unreadable, as the user would meet them.
void blockStores(quorvin::QuorvinMainView& view) {
    std::error_code ec;
    // A folder at the file's own path makes reading it as a file fail. Missing parent folders are
    // created along the way, as the private home starts out empty.
    std::filesystem::create_directories(AddressBook::filePath(), ec);
    std::filesystem::create_directories(ConnectionHistory::filePath(), ec);
    // Loading again makes the stores meet the folders just created; what they read earlier came
    // from an empty home.
    view.addressBook().load();
    view.connectionHistory().load();
}

// Undoes blockStores: the folders go first, then both stores load again, so the later pictures and
// the next language do not start from the unreadable state.
void unblockStores(quorvin::QuorvinMainView& view) {
    std::error_code ec;
    std::filesystem::remove_all(AddressBook::filePath(), ec);
    std::filesystem::remove_all(ConnectionHistory::filePath(), ec);
    view.addressBook().load();
    view.connectionHistory().load();
}

// Two connections that still run (a viewer here, this program's own session) and one over.
void showRunningLog(quorvin::QuorvinMainView& view, int64_t now) {
    quorvin::MainViewState& v = view.state();
    v.activeSessions.clear();
    quorvin::SessionCard card;
    card.sessionId = "s1";
    card.viewerName = "Vera";
    card.viewerCode = "111222333";
    card.connectedAt = now - 65;
    // The history record below reuses this string together with the same viewer code, so the card
    // and its record agree exactly. Change them together.
    card.connectionTimestamp = ConnectionHistory::formatTimestamp(now - 65);
    v.activeSessions.push_back(card);
    auto window = std::make_shared<quorvin::OutgoingViewerWindow>();
    window->partnerCode = "444555666";
    // 3700 seconds is 1 hour, 1 minute and 40 seconds, which gives a duration with an hours part.
    window->connectionStart = now - 3700;
    window->connectionTimestamp = ConnectionHistory::formatTimestamp(now - 3700);
    v.viewerWindowControllers = {window};
    auto& h = view.connectionHistory();
    // The lock ends with this function, before the caller draws. A std::mutex cannot be locked
    // twice by one thread, so drawing under it could hang if the view takes it as well.
    std::lock_guard<std::mutex> lock(h.mutex);
    // The two running connections have duration 0, while the finished one has 754 seconds.
    h.records = {{"111222333", "Vera", "incoming", 0, card.connectionTimestamp, false},
                 {"444555666", "office-pc", "outgoing", 0, window->connectionTimestamp, false},
                 {"777888999", "laptop", "outgoing", 754, ConnectionHistory::formatTimestamp(now - 9000), false}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const int width = argc == 4 ? std::atoi(argv[2]) : 1000;
    const int height = argc == 4 ? std::atoi(argv[3]) : 800;
    // Text that is not a number becomes 0 in atoi and is refused here as too small. The limits
    // themselves are accepted.
    if (width < 400 || height < 300 || width > 8000 || height > 8000) {
        std::fprintf(stderr, "%s: a size from 400 x 300 to 8000 x 8000, please\n", argv[0]);
        return 2;
    }
    std::error_code ec;
    // The error is not checked here: if the folder is missing, the PNG writes fail and the exit
    // status becomes 1.
    std::filesystem::create_directories(out, ec);

    std::string home;
    if (!usePrivateHome(home)) return 1;

    bool allWritten = false;
    {
        // This block destroys the writer and the view before their home folder is removed.
        quorvin::QuorvinMainView view(width, height);
        SnapshotWriter snapshot(view, out, width, height);
        snapshotEmptyPages(view, snapshot);

        // The flows' states, in both languages.
        quorvin::MainViewState& v = view.state();
        // Taken once, so the sample ages in both languages count from the same second.
        const int64_t now = quorvin::platform::clock().wallMs() / 1000;
        for (int lang : {quorvin::Theme::LangTurkish, quorvin::Theme::LangEnglish}) {
            const std::string suffix = lang == quorvin::Theme::LangTurkish ? "-tr.png" : "-en.png";
            v.currentLang = lang;
            v.currentPage = 0;
            v.showApproval = false;
            showTwoSessions(v, now);
            snapshot.write("dashboard-two-sessions" + suffix);

            showConnectingDialog(view, now);
            snapshot.write("dialog-connecting" + suffix);
            v.showConnecting = false;
            v.focusedInput = 0;

            showApprovalDialog(v, now);
            snapshot.write("dialog-approval" + suffix);
            v.showApproval = false;

            // The notices are shown on a Dashboard without session cards.
            v.activeSessions.clear();
            v.dashConnectMsg = quorvin::Strings::storageNotice(
                quorvin::kSettingsRestoredFromBackup | quorvin::kAddressBookDamaged, lang);
            v.dashConnectMsgType = quorvin::kStorageNoticeMessage;
            snapshot.write("dashboard-storage-notice" + suffix);
            v.dashConnectMsg = quorvin::Strings::storageNotice(
                quorvin::kSettingsUnreadable | quorvin::kAddressBookUnreadable | quorvin::kDataFolderUnwritable, lang);
            snapshot.write("dashboard-storage-notice-long" + suffix);
            v.dashConnectMsg.reset();

            blockStores(view);
            v.currentPage = 3;
            snapshot.write("address-book-unreadable" + suffix);
            v.currentPage = 1;
            snapshot.write("recent-unreadable" + suffix);
            // What this run holds of them, shown with the word that it is not kept.
            view.connectionHistory().addRecord({"111222333", "office-pc", "outgoing", 0,
                                                ConnectionHistory::formatTimestamp(now - 300), false});
            {
                // The braces release the lock before the next picture is drawn.
                std::lock_guard<std::mutex> lock(view.addressBook().mutex);
                view.addressBook().entries = {{"Office", "111222333", ""}};
            }
            v.rcGridView = false;
            snapshot.write("recent-unreadable-rows" + suffix);
            // Back to the grid, so the next language's pictures use the same layout.
            v.rcGridView = true;
            v.currentPage = 2;
            snapshot.write("session-log-unreadable-rows" + suffix);
            v.currentPage = 3;
            snapshot.write("address-book-unreadable-rows" + suffix);
            unblockStores(view);

            v.currentPage = 3;
            v.showAddDeviceModal = true;
            // No existing entry has the index -1, so the dialog adds a device instead of editing
            // one.
            v.editDeviceIndex = -1;
            view.modalTextFor(quorvin::HitID::ModalDeviceName).setText("Office");
            view.modalTextFor(quorvin::HitID::ModalDeviceId).setText("1234567");
            // Saving is what brings up the refusal: the code has seven digits, where the other
            // samples have nine. The dialog is then closed by hand.
            view.saveDeviceFromModal();
            snapshot.write("dialog-device-short-code" + suffix);
            v.showAddDeviceModal = false;
            v.focusedInput = 0;

            showRunningLog(view, now);
            v.currentPage = 2;
            snapshot.write("session-log-running" + suffix);
            // Sessions, windows and records are emptied so that the second language does not
            // inherit them.
            v.activeSessions.clear();
            v.viewerWindowControllers.clear();
            {
                std::lock_guard<std::mutex> lock(view.connectionHistory().mutex);
                view.connectionHistory().records.clear();
            }
        }
        allWritten = snapshot.allWritten();
    }
    std::filesystem::remove_all(home, ec);
    return allWritten ? 0 : 1;
}
