// Writes the main window's frame with each page in its empty state to PNG files, in both
// interface languages, so the look can be checked by eye; then the Dashboard with two connected
// viewers, the connecting dialog (with its password field) and the approval dialog (with
// sponsored content).
// Usage: quorvin-ui-snapshot OUTPUT_FOLDER [WIDTH HEIGHT]
#include <cairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "ui/quorvin_main_view.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const int width = argc == 4 ? std::atoi(argv[2]) : 1000;
    const int height = argc == 4 ? std::atoi(argv[3]) : 800;
    if (width < 400 || height < 300 || width > 8000 || height > 8000) {
        std::fprintf(stderr, "%s: a size from 400 x 300 to 8000 x 8000, please\n", argv[0]);
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(out, ec);

    // Empty states: the view reads its settings and stores from a fresh, private home folder,
    // never the user's own.
    std::string home = (std::filesystem::temp_directory_path() / "quorvin-snapshot-XXXXXX").string();
    if (!::mkdtemp(home.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);

    int written = 0, failed = 0;
    {
        quorvin::QuorvinMainView view(width, height);
        const auto snapshot = [&](const std::string& name) {
            cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
            cairo_t* cr = cairo_create(s);
            view.drawRect(cr, width, height);
            cairo_destroy(cr);
            const std::string path = out + "/" + name;
            if (cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS) {
                std::printf("%s\n", path.c_str());
                ++written;
            } else {
                std::fprintf(stderr, "could not write %s\n", path.c_str());
                ++failed;
            }
            cairo_surface_destroy(s);
        };
        for (int lang : {quorvin::Theme::LangTurkish, quorvin::Theme::LangEnglish}) {
            for (int32_t page : quorvin::kSidebarPages) {
                view.state().currentLang = lang;
                view.state().currentPage = page;
                char name[64];
                std::snprintf(name, sizeof name, "page-%d-%s.png", page, lang == 0 ? "tr" : "en");
                snapshot(name);
            }
        }

        // The flows' states, in English.
        quorvin::MainViewState& v = view.state();
        v.currentLang = quorvin::Theme::LangEnglish;
        v.currentPage = 0;
        const int64_t now = quorvin::platform::clock().wallMs() / 1000;
        v.deviceCode = "123 456 789";
        v.hostStatus = "Connected — streaming";
        v.isViewerConnected = true;
        quorvin::SessionCard a;
        a.sessionId = "s1";
        a.viewerName = "Vera";
        a.connectedAt = now - 754;
        a.profileName = "WAN-8";
        a.profileTier = 8;
        a.profileMbps = 12.0;
        a.rttMs = 24;
        quorvin::SessionCard b;
        b.sessionId = "s2";
        b.viewerName = "office-pc";
        b.connectedAt = now - 61;
        b.hasInputControl = false;
        b.videoPaused = true;
        b.audioMuted = true;
        b.fileTransferAllowed = false;
        b.connectionRoute = "Relay";
        b.profileTier = 3;
        b.profileMbps = 2.4;
        v.activeSessions = {a, b};
        snapshot("dashboard-two-sessions.png");

        v.showConnecting = true;
        v.showConnectingPassword = true;
        v.connectingRoomCode = "987654321";
        v.connectingStartTime = now - 12;
        v.connectingStatus = std::string("Enter password");
        view.inputTextFor(quorvin::HitID::InputConnectingPassword).setText("secret");
        v.focusedInput = quorvin::HitID::InputConnectingPassword;
        snapshot("dialog-connecting.png");
        v.showConnecting = false;
        v.focusedInput = 0;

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
        snapshot("dialog-approval.png");
    }
    std::filesystem::remove_all(home, ec);
    return failed == 0 && written > 0 ? 0 : 1;
}
