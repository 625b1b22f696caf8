// What the preference pages' buttons start beyond the settings file: the save-folder and photo
// choosers, the stored photo copy, and the desktop's autostart entry.
#include <cstdio>
#include <memory>

#include "app/launch_at_login.h"
#include "base/logger.h"
#include "base/paths.h"
#include "platform/file_picker.h"
#include "ui/profile_photo.h"
#include "ui/quorvin_main_view.h"

namespace quorvin {

namespace {

template <class F>
void call(const F& f) {
    if (f) f();
}

}  // namespace

void QuorvinMainView::installPreferenceActions() {
    MainViewActions& a = actions_;
    a.browseSavePath = [this] { browseSavePath(); };
    a.changeProfilePhoto = [this] { changeProfilePhoto(); };
    a.launchAtLogin = [this](bool on) { applyLaunchAtLogin(on); };
    a.saveDeviceFromModal = [this] { saveDeviceFromModal(); };
    a.openEditDeviceModal = [this](int entry) { openEditDeviceModal(entry); };
}

void QuorvinMainView::browseSavePath() {
    platform::FilePickRequest request;
    request.kind = platform::PickKind::Folder;
    const int32_t lang = state_.currentLang;
    request.title = Theme::L(lang, "Kayıt klasörünü seçin", "Choose recording save path");
    request.acceptLabel = Theme::L(lang, "Seç", "Select");
    request.createFolders = true;
    // The chooser answers later; the view may be gone by then.
    std::weak_ptr<int> alive = alive_;
    platform::filePicker()->pick(request, [this, alive](std::optional<std::string> path) {
        if (!alive.lock() || !path) return;
        inputTextFor(HitID::InputRecordingPath).setText(*path);
        call(actions_.saveSettingsFromUI);
        requestRepaint();
    });
}

void QuorvinMainView::changeProfilePhoto() {
    platform::FilePickRequest request;
    request.kind = platform::PickKind::File;
    const int32_t lang = state_.currentLang;
    request.title = Theme::L(lang, "Profil resmi seçin", "Select profile picture");
    request.acceptLabel = Theme::L(lang, "Seç", "Choose");
    request.mimeTypes = {"image/png", "image/jpeg", "image/bmp"};
    request.patterns = {"*.png", "*.PNG", "*.jpg", "*.JPG", "*.jpeg", "*.JPEG", "*.bmp", "*.BMP"};
    std::weak_ptr<int> alive = alive_;
    platform::filePicker()->pick(request, [this, alive](std::optional<std::string> path) {
        if (!alive.lock() || !path) return;
        useProfilePhoto(*path);
    });
}

void QuorvinMainView::useProfilePhoto(const std::string& source) {
    const StoredProfilePhoto stored = storeProfilePhoto(source, paths::getUserDataDir());
    if (stored.error) std::fprintf(stderr, "[UI] Profile picture copy failed: %s\n", stored.error->c_str());
    // The decoder sees at most the image limits' bytes and pixels.
    state_.profileImage = loadImageFile(stored.path);
    bool transparent = false;
    if (state_.profileImage) {
        state_.profileDominantColor = ComputeDominantColor(state_.profileImage, &transparent);
    } else {
        state_.profileDominantColor.reset();
    }
    // Both at once: a logo on a transparent ground is drawn inset from the moment it is picked.
    state_.profileIsTransparent = transparent;
    settings_->profilePicturePath = stored.path;
    call(actions_.saveSettingsFromUI);
    requestRepaint();
}

void QuorvinMainView::applyLaunchAtLogin(bool on) {
    std::string why;
    if (setLaunchAtLogin(on, currentExecutablePath(), &why)) return;
    // The switch shows what the desktop will do at the next login, so it goes back.
    Logger::log(LogLevel::Basic, "UI", "Launch at login could not be %s: %s", on ? "set up" : "removed", why.c_str());
    state_.togLaunchLogin = !on;
}

}  // namespace quorvin
