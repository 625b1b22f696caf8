// The Updates page and the update prompts: the main view owns the process's updater, turns its
// notifications into alerts and actions on the main thread, and draws its state.
#include <algorithm>

#include "base/logger.h"
#include "base/paths.h"
#include "platform/dispatch.h"
#include "ui/quorvin_main_view.h"
#include "ui/strings.h"
#include "updates/auto_updater.h"

namespace quorvin {

namespace {

using Theme::L;

// The version text is drawn in the up-to-date line, while the build number is what configure hands
// to the updater. Changing one does not change the other.
constexpr const char* kBuildVersion = "1.0.8";
constexpr int kBuildNumber = 219;
// The update key's place in the program's install tree. It is a public key: trust rests on the
// maker's private half, which never leaves the packaging machine.
constexpr const char* kUpdateKeyResource = "/share/quorvin-viewer/update-key.pem";

// "1.2.0 (Build 230)" in the page's language.
std::string buildText(const AutoUpdater::UpdateInfo& info, int32_t lang) {
    std::string text = info.version;
    text.append(L(lang, " (Derleme ", " (Build ")).append(std::to_string(info.buildNumber)).append(")");
    return text;
}

}  // namespace

// `done` runs even when no alert can be shown, and then gets 0, the index of the first button.
// Whatever a caller puts first is therefore also the answer given without a user.
void QuorvinMainView::showAlert(const AlertRequest& alert, std::function<void(int)> done) {
    if (actions_.showAlert) {
        actions_.showAlert(alert, std::move(done));
    } else if (done) {
        done(0);
    }
}

void QuorvinMainView::installUpdateActions() {
    // Has no effect before the updater exists; startAutoUpdater applies the toggle's value itself
    // when it creates one.
    actions_.betaChannel = [](bool on) {
        if (g_updater) g_updater->setBetaChannel(on);
    };
    // One button serves the whole page, and its meaning is taken from the updater's state at the
    // click, not from state_.updateState, which is refreshed by a queued task and may lag behind.
    // Outside Available and Downloaded it starts a new check, so "Try Again" checks again and does
    // not resume a failed download.
    actions_.updateAction = [this] {
        if (!g_updater) return;
        if (g_updater->state() == AutoUpdater::Available) {
            g_updater->downloadUpdate();
        } else if (g_updater->state() == AutoUpdater::Downloaded) {
            // Goes through the offer and not straight to installUpdate, so that connected viewers
            // are asked about here too.
            offerReadyUpdate();
        } else {
            g_updater->checkForUpdates();
        }
        requestRepaint();
    };
}

void QuorvinMainView::startAutoUpdater() {
    // The updater is shared by the process: a second call leaves the existing one with the
    // settings and callbacks it already has.
    if (g_updater) return;
    g_updater = std::make_unique<AutoUpdater>();
    const AppSettings& s = *settings_;
    const ServerChoice server = chosenServer(s);
    // Host and port fall back separately: a chosen host with an empty port is used with port 443.
    // The channel starts as "stable", and the saved beta toggle is applied right after.
    g_updater->configure(server.host.empty() ? kDefaultServerHost : server.host,
                         server.port.empty() ? "443" : server.port, kBuildNumber, "stable");
    g_updater->setBetaChannel(state_.togBetaChannel);
    const AutoUpdater::InstallTarget target = AutoUpdater::installTargetOfRunningProgram();
    std::string key;
    // The log line is written only when the install folder is known but its key file cannot be
    // read; an unknown folder skips the read and logs nothing.
    if (!target.installDir.empty() && !paths::readFile(target.installDir + kUpdateKeyResource, key)) {
        Logger::log(LogLevel::Basic, "Updater", "No update key in %s: packages will be refused",
                    target.installDir.c_str());
    }
    g_updater->setTrustedPublicKey(key);
    g_updater->setInstallTarget(target);
    // The updater can outlive this view, so its handlers carry a weak_ptr next to `this`. The
    // check sits inside the queued task, right before the view is used, because the view may go
    // while the task waits. It does not hold the view alive, so it relies on the view being
    // destroyed on the main thread.
    std::weak_ptr<int> alive = alive_;
    g_updater->setQuitHandler([alive, this] {
        // The script waits for this process: end it the orderly way, on the main queue.
        platform::mainQueue().async([alive, this] {
            if (alive.lock() && actions_.terminateApplication) actions_.terminateApplication();
        });
    });
    // The task carries no state: onUpdaterStateChanged reads the current one when it runs. Two
    // quick changes can therefore both be handled as the later state, and the code behind it has
    // to bear being called twice for the same one.
    g_updater->setStateCallback([alive, this] {
        platform::mainQueue().async([alive, this] {
            if (alive.lock()) onUpdaterStateChanged();
        });
    });
    // Comes last, so that server, key, install target and callbacks are all in place before
    // checking starts.
    g_updater->startAutoCheck(5000);
}

// Runs on the main thread after a state change. It first copies state and percent into state_,
// from which the page is drawn, and then raises a prompt for Downloaded or Available; other states
// only repaint.
void QuorvinMainView::onUpdaterStateChanged() {
    if (!g_updater) return;
    const int32_t st = g_updater->state();
    state_.updateState = st;
    state_.updateDownloadPercent = g_updater->downloadPercent();
    requestRepaint();
    const int32_t lang = state_.currentLang;
    const std::string title = L(lang, "Quorvin Viewer Güncellemesi", "Quorvin Viewer Update");
    if (st == AutoUpdater::Downloaded) return offerReadyUpdate();
    if (st != AutoUpdater::Available) return;
    const AutoUpdater::UpdateInfo info = g_updater->updateInfo();
    AlertRequest alert;
    alert.title = title;
    alert.buttons = {Strings::okButton(lang)};
    if (info.mandatory) {
        alert.warning = true;
        alert.text = L(lang, "Zorunlu bir güncelleme mevcut. Devam etmek için güncelleme yapılacaktır.",
                       "A mandatory update is required. The update will now be installed.");
        // The alert has a single button, and whatever index comes back starts the download. The
        // callback captures nothing of the view, so it works even if the view is gone by then.
        showAlert(alert, [](int) {
            if (g_updater) g_updater->downloadUpdate();
        });
        return;
    }
    alert.text = std::string(L(lang, "Yeni bir sürüm mevcut. Lütfen güncelleyin.", "A new version is available. Please update.")) +
                 "\n" + buildText(info, lang);
    std::weak_ptr<int> alive = alive_;
    // Unlike the mandatory case, the answer starts no download: it changes the page and scrolls to
    // the top, and the download waits for updateAction. This callback writes to the view, hence
    // the alive check.
    showAlert(alert, [alive, this](int) {
        if (!alive.lock()) return;
        state_.currentPage = 8;
        state_.scrollOffset = 0;
        requestRepaint();
    });
}

// Reached from a state change and from the page's button, so it tests the state itself. With no
// active session the install starts at once, without a question.
void QuorvinMainView::offerReadyUpdate() {
    if (!g_updater || g_updater->state() != AutoUpdater::Downloaded) return;
    if (state_.activeSessions.empty()) {
        g_updater->installUpdate();
        return;
    }
    if (updatePromptOpen_) return;  // one question at a time, however often it is offered
    // Installing ends the program: viewers connected to this computer are asked about first.
    const int32_t lang = state_.currentLang;
    AlertRequest ask;
    ask.title = L(lang, "Quorvin Viewer Güncellemesi", "Quorvin Viewer Update");
    ask.text = L(lang, "Güncelleme hazır. Yüklemek için program kapanacak ve bağlı izleyicilerin oturumları sona erecek.",
                 "The update is ready. Installing it closes the program and ends the sessions of the connected viewers.");
    // The order matters: the callback below installs on index 0, which is also what showAlert
    // passes when it has no way to ask.
    ask.buttons = {L(lang, "Yükle ve Yeniden Başlat", "Install and Restart"), L(lang, "Sonra", "Later")};
    ask.warning = true;
    // Must be set before showAlert, which may call the callback before it returns. Set afterwards,
    // the flag would stay true in that case and block every later offer.
    updatePromptOpen_ = true;
    std::weak_ptr<int> alive = alive_;
    showAlert(ask, [alive, this](int button) {
        if (!alive.lock()) return;
        updatePromptOpen_ = false;
        // "Later" keeps the package: the page offers it again with its install button.
        if (button == 0 && g_updater) g_updater->installUpdate();
        requestRepaint();
    });
}

namespace {

// What a check that found nothing met, in the user's language.
std::string checkFailureText(AutoUpdater::CheckFailure why, int32_t status, int32_t lang) {
    // Only ServerError uses `status`: 503 gives "... (HTTP 503)". None leaves the switch and
    // returns an empty string, which drawFailed takes as a sign to look at the next source.
    switch (why) {
        case AutoUpdater::CheckFailure::Unreachable:
            return L(lang, "Güncelleme sunucusuna ulaşılamıyor", "Cannot reach update server");
        case AutoUpdater::CheckFailure::NoUpdateService:
            return L(lang, "Bu sunucuda güncelleme hizmeti yok", "This server has no update service");
        case AutoUpdater::CheckFailure::ServerError:
            return std::string(L(lang, "Güncelleme sunucusu hata verdi (HTTP ", "The update server answered with an error (HTTP ")) +
                   std::to_string(status) + ")";
        case AutoUpdater::CheckFailure::AnswerNotUnderstood:
            return L(lang, "Güncelleme sunucusunun yanıtı anlaşılamadı", "The update server's answer was not understood");
        case AutoUpdater::CheckFailure::None: break;
    }
    return {};
}

// What a download or an install that failed met, in the user's language; `detail` (a status, a
// path, a build) goes where the text names it.
std::string failureText(AutoUpdater::Failure why, const std::string& detail, int32_t lang) {
    using F = AutoUpdater::Failure;
    // Turkish and English place the detail differently in the sentence, so each language brings
    // its own text before and after it. With detail "219", PackageNotNewer reads in English
    // "Update refused: the package carries build 219, not newer than this one". An empty part
    // means that the sentence starts or ends with the detail in that language.
    const auto around = [&](const char* trBefore, const char* enBefore, const char* trAfter, const char* enAfter) {
        return std::string(L(lang, trBefore, enBefore)) + detail + L(lang, trAfter, enAfter);
    };
    // Cases that return a plain L text leave `detail` out, even when one was given.
    switch (why) {
        case F::InvalidVersion:
            return L(lang, "Güncelleme sunucusundan geçersiz sürüm metni", "Invalid version text from the update server");
        case F::InvalidDownloadUrl: return L(lang, "Geçersiz indirme adresi", "Invalid download URL");
        case F::DownloadFailed: return around("İndirme başarısız (HTTP ", "Download failed (HTTP ", ")", ")");
        case F::CannotWriteFile: return around("Dosya yazılamıyor: ", "Cannot write file: ", "", "");
        case F::HashMismatch: return L(lang, "SHA-256 doğrulaması başarısız", "SHA-256 verification failed");
        case F::SignatureCheckFailed:
            return L(lang, "Güncellemenin imza denetimi başarısız; hiçbir şey yüklenmedi",
                     "Update signature check failed; nothing was installed");
        case F::PackageNotNewer:
            return around("Güncelleme reddedildi: paket ", "Update refused: the package carries build ",
                          " numaralı yapıyı taşıyor, bu sürümden yeni değil", ", not newer than this one");
        case F::InstallFolderUnknown:
            return L(lang, "Yüklenemiyor: programın kurulum klasörü bilinmiyor",
                     "Cannot install: the program's install folder is not known");
        case F::InstallFolderMissing:
            return around("Yüklenemiyor: programın klasörü ", "Cannot install: the program's folder ", " yok",
                          " does not exist");
        case F::InstallFolderNotWritable:
            return around("Yüklenemiyor: programın klasörü ", "Cannot install: the program's folder ",
                          " bu kullanıcıca yazılamıyor ve bu masaüstünde yönetici onayı (pkexec) yok; güncellemeyi "
                          "klasörün sahibi olarak yükleyin",
                          " is not writable by this user and this desktop has no administrator prompt (pkexec); "
                          "install the update as its owner");
        case F::UpdateLacksProgram:
            return around("Yüklenemiyor: güncellemede ", "Cannot install: the update does not hold ", " yok", "");
        case F::ScriptNotWritten: return L(lang, "Yükleme betiği yazılamadı", "Failed to write install script");
        case F::ScriptNotStarted: return L(lang, "Yükleme betiği başlatılamadı", "Failed to start install script");
        case F::AdminCancelled: return L(lang, "Yönetici onayı iptal edildi", "Admin authorization cancelled");
        case F::None: break;
    }
    return {};
}

// The status card's centre column: a symbol disc, a title line, a second line and the action
// button, all placed from the card's left edge, width and the column's top `R`.
class UpdateStatusPainter {
public:
    // The disc is centred on the whole card: with W = 720 it starts (720 - 48) / 2 = 336 from the
    // left edge. The painter keeps a reference to `g`, so it must not outlive the paint call that
    // made it.
    UpdateStatusPainter(DrawContext& g, int32_t lang, double left, double W, double X, double w, double R)
        : g_(g), cr_(g.cr), lang_(lang), left_(left), W_(W), X_(X), w_(w), R_(R),
          disc_{left + (W - 48) / 2, R, 48, 48} {}

    // `st` is the updater's state as copied into state_.updateState. States 1, 3 and 5 get no
    // button, so a click cannot start a new check while a check, download or install is running. A
    // state without a case here leaves the column blank.
    void draw(int32_t st, const AutoUpdater::UpdateInfo& info, int32_t downloadPercent) {
        switch (st) {
            case 7:
                symbolDisc(Theme::ColorSuccess, "checkmark");
                titleLine(L(lang_, "Güncelsiniz!", "You're up to date!"), Theme::ColorTextPrimary);
                secondLine(std::string("Quorvin ") + kBuildVersion + L(lang_, " en son sürümdür.", " is the latest version."),
                           Theme::FontBodyFont(), Theme::ColorTextSecondary);
                button("Güncellemeleri Kontrol Et", "Check for Updates", R_ + 132);
                break;
            case 0:
            case 1:
                ring();
                titleLine(L(lang_, "Güncellemeler kontrol ediliyor...", "Checking for updates..."), Theme::ColorTextPrimary);
                // States 0 and 1 look the same except for this button, which only state 0 offers.
                if (st == 0) button("Güncellemeleri Kontrol Et", "Check for Updates", R_ + 132);
                break;
            case 2: drawAvailable(info); break;
            case 3: drawDownloading(info, downloadPercent); break;
            case 4:
                // Verified and waiting for the user's word (asked while viewers are connected).
                symbolDisc(Theme::ColorSuccess, "arrow.down.circle");
                titleLine(L(lang_, "Güncelleme hazır", "Update ready"), Theme::ColorTextPrimary);
                secondLine(std::string("v").append(buildText(info, lang_)), Theme::FontBodyFont(),
                           Theme::ColorTextSecondary);
                button("Yükle ve Yeniden Başlat", "Install and Restart", R_ + 132);
                break;
            case 5:
                symbolDisc(Theme::ColorAccent, "arrow.triangle.2.circlepath");
                titleLine(L(lang_, "Güncelleme yükleniyor...", "Installing update..."), Theme::ColorTextPrimary);
                break;
            case 6: drawFailed(); break;
            default: break;
        }
    }

private:
    void drawAvailable(const AutoUpdater::UpdateInfo& info) {
        symbolDisc(Theme::ColorAccent, "arrow.down.circle");
        titleLine(L(lang_, "Yeni sürüm mevcut!", "New version available!"), Theme::ColorTextPrimary);
        secondLine(std::string("v").append(buildText(info, lang_)), Theme::FontBodyFont(),
                   Theme::ColorTextSecondary);
        if (!info.releaseTitle.empty()) {
            DrawText(cr_, info.releaseTitle, Theme::FontSmallFont(), Theme::ColorTextMuted, {X_, R_ + 108, w_, 20},
                     TextAlign::Center, false);
        }
        // The optional release title takes the strip from R_ + 108 to R_ + 128. With it the button
        // moves down to R_ + 136; without it the button takes the strip's place.
        button("Şimdi Güncelle", "Update Now", info.releaseTitle.empty() ? R_ + 108 : R_ + 136);
    }

    void drawDownloading(const AutoUpdater::UpdateInfo& info, int32_t downloadPercent) {
        symbolDisc(Theme::ColorAccent, "arrow.down.to.line");
        titleLine(std::string(L(lang_, "İndiriliyor...", "Downloading...")) + " %" + std::to_string(downloadPercent),
                  Theme::ColorTextPrimary);
        secondLine("v" + info.version, Theme::FontBodyFont(), Theme::ColorTextSecondary);
        // The track is 60% of the inner width and centred in it. With w_ = 664 it is 398.4 wide
        // and starts 132.8 after X_; at 50 percent the bar is 199.2 wide. The percent must lie
        // within 0 to 100 for the bar to stay inside the track, and at 0 no bar is drawn.
        const double trackW = 0.6 * w_;
        const double trackX = X_ + (w_ - trackW) / 2;
        FillRoundedRect(cr_, {trackX, R_ + 116, trackW, 6}, 3, Theme::ColorBorder);
        const double barW = trackW * downloadPercent / 100.0;
        if (barW > 0) FillRoundedRect(cr_, {trackX, R_ + 116, barW, 6}, 3, Theme::ColorAccent);
    }

    void drawFailed() {
        symbolDisc(Theme::ColorDanger, "xmark");
        titleLine(L(lang_, "Güncelleme başarısız", "Update failed"), Theme::ColorDanger);
        std::string error;
        if (g_updater) {
            // The first source with a text wins: the failed check, then the failed download or
            // install, then the updater's own message. These are read from the updater at paint
            // time, not from state_. When all are empty the second line is left out and the button
            // keeps its place.
            error = checkFailureText(g_updater->checkFailure(), g_updater->checkFailureStatus(), lang_);
            if (error.empty()) error = failureText(g_updater->failure(), g_updater->failureDetail(), lang_);
            if (error.empty()) error = g_updater->errorMessage();
        }
        if (!error.empty()) secondLine(error, Theme::FontSmallFont(), Theme::ColorTextMuted);
        button("Tekrar Dene", "Try Again", R_ + 132);
    }

    void symbolDisc(Theme::Color fill, const char* symbol) {
        // A radius of 24 is half of the 48 side, which turns the square into a circle.
        FillRoundedRect(cr_, disc_, 24, fill);
        DrawSFSymbol(cr_, symbol, disc_, Theme::ColorTextPrimary, 22);
    }
    void ring() {
        // Three circles drawn over each other: accent 48 wide, card colour 36, accent 24. What
        // stays visible is a ring 6 wide, a gap of 6 and a dot. The middle one must match the
        // card's fill to pass for a gap, and the order of drawing matters.
        FillRoundedRect(cr_, disc_, 24, Theme::ColorAccent);
        FillRoundedRect(cr_, {disc_.x + 6, disc_.y + 6, 36, 36}, 18, Theme::ColorCard);
        FillRoundedRect(cr_, {disc_.x + 12, disc_.y + 12, 24, 24}, 12, Theme::ColorAccent);
    }
    void titleLine(const std::string& text, Theme::Color color) {
        DrawText(cr_, text, Theme::FontHeadingFont(), color, {X_, R_ + 64, w_, 24}, TextAlign::Center, false);
    }
    void secondLine(const std::string& text, const Theme::Font& font, Theme::Color color) {
        DrawText(cr_, text, font, color, {X_, R_ + 88, w_, 20}, TextAlign::Center, false);
    }
    void button(const char* tr, const char* en, double buttonTop) {
        // Each button of the column carries the same hit id whatever its label says, so the label
        // drawn for a state has to agree with what updateAction does in it. With W_ = 720 the
        // button starts 250 from the card's left edge.
        DrawButton(g_, {left_ + (W_ - 220) / 2, buttonTop, 220, 40}, L(lang_, tr, en), Theme::ColorAccent,
                   Theme::ColorTextPrimary, HitID::UpdateAction);
    }

    DrawContext& g_;
    cairo_t* cr_;
    const int32_t lang_;
    const double left_, W_, X_, w_, R_;
    const Rect disc_;
};

// The second card: the update preferences, below the status card.
void drawUpdateSettingsCard(DrawContext& g, int32_t lang, bool betaChannel, double left, double S, double W, double X,
                            double w) {
    // `S` is the card's top edge. The heading, subtitle and divider use the same offsets as the
    // status card (28, 56 and 96), so a change to one card's header should be made in both.
    cairo_t* cr = g.cr;
    FillRoundedRect(cr, {left, S, W, 182}, 10, Theme::ColorCard);
    StrokeRoundedRect(cr, {left, S, W, 182}, 10, Theme::ColorBorder, 1);
    DrawText(cr, L(lang, "GÜNCELLEME AYARLARI", "UPDATE SETTINGS"), Theme::FontBodyFont(), Theme::ColorAccent,
             {X, S + 28, w, 20}, TextAlign::Left, false);
    DrawText(cr, L(lang, "Güncelleme tercihlerini yapılandırın", "Configure update preferences"), Theme::FontBodyFont(),
             Theme::ColorTextSecondary, {X, S + 56, w, 28}, TextAlign::Left, false);
    FillRect(cr, {X, S + 96, w, 1}, Theme::ColorBorder);
    // Draws the value it is given; the toggle is changed through its hit id, not here.
    DrawToggleRow(g, L(lang, "Beta Güncellemeleri", "Beta Updates"), betaChannel, X, S + 114, w,
                  HitID::ToggleBetaChannel);
}

}  // namespace

void QuorvinMainView::drawUpdatesPage(DrawContext& g, double left, double top, double right) {
    MainViewState& v = state_;
    const int32_t lang = v.currentLang;
    cairo_t* cr = g.cr;
    // Zeroed on each paint, so that no height set elsewhere stays in force while this page is
    // shown.
    v.scrollTitleHeight = 0;
    v.scrollContentHeight = 0;
    DrawText(cr, L(lang, "Güncellemeler", "Updates"), Theme::FontTitleFont(), Theme::ColorTextPrimary,
             {left, top, right - left, 40}, TextAlign::Left, true);
    // The state is the copy made by onUpdaterStateChanged, while the update info comes straight
    // from the updater. Before the updater exists an empty info stands in.
    const int32_t st = v.updateState;
    const AutoUpdater::UpdateInfo info = g_updater ? g_updater->updateInfo() : AutoUpdater::UpdateInfo{};
    const double W = std::min(right - left, 720.0);
    const double Y = top + 56;
    // The height has to hold the lowest item of the state. A button at R + 132 is 40 high and R is
    // Y + 114, so it ends at Y + 286, 28 above the edge of a 314 card. With a release title, state
    // 2 ends at Y + 290 and gets 342.
    const double H = st == 3 ? 326 : st == 2 ? 342 : 314;
    FillRoundedRect(cr, {left, Y, W, H}, 10, Theme::ColorCard);
    StrokeRoundedRect(cr, {left, Y, W, H}, 10, Theme::ColorBorder, 1);
    // 28 of padding on each side: the full width of 720 leaves 664 for the content.
    const double X = left + 28, w = W - 56;
    DrawText(cr, L(lang, "MEVCUT SÜRÜM", "CURRENT VERSION"), Theme::FontBodyFont(), Theme::ColorAccent, {X, Y + 28, w, 20},
             TextAlign::Left, false);
    DrawText(cr, L(lang, "Yazılım güncellemelerini kontrol edin", "Check for software updates"), Theme::FontBodyFont(),
             Theme::ColorTextSecondary, {X, Y + 56, w, 28}, TextAlign::Left, false);
    FillRect(cr, {X, Y + 96, w, 1}, Theme::ColorBorder);

    // Drawn after the card's fill, which would otherwise cover it.
    UpdateStatusPainter(g, lang, left, W, X, w, Y + 114).draw(st, info, v.updateDownloadPercent);
    // Placed 20 below the status card, so it moves with that card's height. With top = 0 and H =
    // 314 it starts at 56 + 314 + 20 = 390.
    drawUpdateSettingsCard(g, lang, v.togBetaChannel, left, Y + H + 20, W, X, w);
}

}  // namespace quorvin
