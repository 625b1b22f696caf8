/*
 * Turns end reasons, host error texts, a recording report and storage notice bits into the
 * sentences the user reads, with L picking Turkish or English on each call. The reason functions
 * build on one another: isDeliberateEnd decides for sessionEnded and sessionEndedTitle,
 * knownFailure passes the end reasons on to sessionEnded, and connectionFailed and hostErrorText
 * ask knownFailure first and differ in their fallback. recordingNotice and storageNotice assemble
 * their text from pieces with "\n" between lines. No state is kept between calls, so a text
 * already handed out stays in its language until the caller asks again.
 */
#include "ui/strings.h"

#include <cstdio>
#include <vector>

#include "app/storage_notices.h"
#include "base/home_path.h"
#include "ui/theme.h"

namespace quorvin::Strings {

using Theme::L;

bool isDeliberateEnd(const std::string& reason) {
    // The host closing the session (its user, a quit, an update's restart) says so on the peer
    // connection before it goes and closes the input channel, or the server tells of it; a
    // network that went away leaves the host silent instead.
    return reason == "peer-disconnected" || reason == "peer-closed" || reason == "datachannel-close";
}

// Falls through from the most specific reason to the general one, so the result is never empty.
// "webrtc-failed", "webrtc-disconnected" and "reconnect-failed" have no branch of their own and
// take the last line, as does a reason this function has never heard of.
std::string sessionEnded(const std::string& reason, int32_t lang) {
    if (isDeliberateEnd(reason)) return L(lang, "Uzak cihaz oturumu sonlandırdı", "The host ended the session");
    if (reason == "session-expired") return L(lang, "Oturumun süresi doldu", "The session has expired");
    if (reason == "peer-stalled") {
        return L(lang, "Uzak cihaz bu cihazın gönderdiklerini almıyor; oturum sonlandırıldı",
                 "The host stopped taking what this device sends, so the session was ended");
    }
    return L(lang, "Uzak cihazla bağlantı koptu", "The connection to the host was lost");
}

bool isSessionEndReason(const std::string& reason) {
    // knownFailure reaches sessionEnded only for reasons in this list. A new end reason that gets
    // a text in sessionEnded must be added here too, or connectionFailed would show its raw code
    // and hostErrorText would pass it through untranslated.
    static const char* const reasons[] = {"peer-disconnected", "peer-closed",         "datachannel-close", "session-expired",
                                          "webrtc-failed",     "webrtc-disconnected", "reconnect-failed",
                                          "peer-stalled"};
    for (const char* r : reasons) {
        if (reason == r) return true;
    }
    return false;
}

// The comparisons are exact, including case. The empty result matters: it tells the caller that no
// text fits, so that each one can choose its own fallback.
std::optional<std::string> knownFailure(const std::string& reason, int32_t lang) {
    if (reason == "host-offline") return L(lang, "Cihaz çevrimdışı", "Device is offline");
    if (reason == "room-not-found") return L(lang, "Cihaz bulunamadı", "Device not found");
    if (reason == "rate-limited") return L(lang, "Çok fazla deneme — lütfen bekleyin", "Too many attempts — please wait");
    if (reason == "Connection rejected") {
        return L(lang, "Uzak cihaz bağlantıyı reddetti", "The host declined the connection");
    }
    if (isSessionEndReason(reason)) return sessionEnded(reason, lang);
    return std::nullopt;
}

std::string connectionFailed(const std::string& reason, int32_t lang) {
    // "webrtc-failed" gives "The connection to the host was lost" without the prefix, while an
    // unlisted "abc" gives "Could not connect: abc".
    if (auto known = knownFailure(reason, lang)) return *known;
    return std::string(L(lang, "Bağlanılamadı: ", "Could not connect: ")) + reason;
}

std::string hostErrorText(const std::string& text, int32_t lang) {
    if (text == "Unknown error") return L(lang, "Bilinmeyen hata", "Unknown error");
    // This text is not the end reason "reconnect-failed". That one gets past this line, is found
    // by knownFailure and reads as a lost connection.
    if (text == "Reconnect failed") return L(lang, "Sunucuya yeniden bağlanılamadı", "Reconnect failed");
    if (auto known = knownFailure(text, lang)) return *known;
    return text;
}

std::string connectionTimedOut(int32_t lang) {
    return L(lang, "Uzak cihaz zamanında yanıt vermedi", "The host did not answer in time");
}

std::string connectingFailedHeading(int32_t lang) { return L(lang, "Bağlantı kurulamadı", "Connection failed"); }
std::string passwordRejectedHeading(int32_t lang) { return L(lang, "Şifre reddedildi", "Password rejected"); }
std::string closeButton(int32_t lang) { return L(lang, "Kapat", "Close"); }

std::string connectionErrorTitle(int32_t lang) { return L(lang, "Bağlantı Hatası", "Connection Error"); }

std::string sessionEndedTitle(const std::string& reason, int32_t lang) {
    // Only the three deliberate reasons get the calm heading. "session-expired" and "peer-stalled"
    // have their own sentence in sessionEnded but still stand under the connection error heading.
    if (isDeliberateEnd(reason)) return L(lang, "Oturum Sona Erdi", "Session Ended");
    return connectionErrorTitle(lang);
}

std::string okButton(int32_t lang) { return L(lang, "Tamam", "OK"); }

std::string reconnectingTitle(int32_t lang) { return L(lang, "Yeniden bağlanılıyor…", "Reconnecting…"); }

std::string reconnectingDetail(int32_t lang) {
    return L(lang, "Uzak cihazla bağlantı kesildi. Son görüntü, bağlantı geri gelene kadar ekranda kalıyor.",
             "The connection to the host was interrupted. The last picture stays until it is back.");
}

std::string mediaUnsecuredTitle(int32_t lang) {
    return L(lang, "Bağlantı güvenli hale getirilemedi", "The connection could not be secured");
}

std::string mediaUnsecuredDetail(int32_t lang) {
    return L(lang, "Uzak cihazın görüntüsü bu bağlantının anahtarıyla açılamıyor. Bağlantı yeniden kuruluyor.",
             "The host's picture cannot be opened with this connection's key. The connection is being set up again.");
}

std::string remoteInputRevoked(int32_t lang) {
    return L(lang, "Uzak cihaz fare ve klavye denetiminizi kapattı",
             "The host has turned off your control of its mouse and keyboard");
}

std::string remoteInputGranted(int32_t lang) {
    return L(lang, "Uzak cihaz fare ve klavye denetiminizi açtı",
             "The host has turned on your control of its mouse and keyboard");
}

std::string videoPausedByHost(int32_t lang) { return L(lang, "Görüntü uzak cihaz tarafından duraklatıldı", "Video paused by host"); }

std::string recordingNotice(const RecordingReport& report, int32_t lang) {
    using Outcome = RecordingReport::Outcome;
    // The prefix is built before the outcome is known. For Started it is dropped and an empty
    // string goes back, which means there is nothing to show.
    std::string why = L(lang, "Kayıt başlamadı: ", "Recording not started: ");
    bool namesFolder = true;
    // There is no default branch, so a new outcome needs its own case here. Without one the notice
    // would be the bare prefix followed by the folder.
    switch (report.outcome) {
        case Outcome::Started: return {};
        case Outcome::FolderMissing: why += L(lang, "klasör yok", "no such folder"); break;
        case Outcome::NotAFolder: why += L(lang, "bu bir klasör değil", "not a folder"); break;
        case Outcome::FolderNotMade: why += L(lang, "klasör oluşturulamadı", "cannot make folder"); break;
        case Outcome::FileNotMade: why += L(lang, "klasöre yazılamıyor", "folder not writable"); break;
        case Outcome::CaptureFailed:
            // Displays are counted from 1, as the Settings page lists them.
            why += L(lang, "ekran ", "display ") + std::to_string(report.displayIndex + 1) +
                   L(lang, " yakalanamadı", " failed");
            // A display or an encoder that failed has nothing to do with where the file was to go,
            // so the folder line is left out.
            namesFolder = false;
            break;
        case Outcome::NoVideoEncoder:
            why += L(lang, "görüntü kodlayıcı açılamadı", "no video encoder");
            namesFolder = false;
            break;
    }
    if (!namesFolder) return why;
    // A long folder keeps its end, where its own name is, and fits the notice line.
    constexpr size_t kMaxFolderBytes = 36;
    std::string folder = paths::abbreviateHome(report.folder);
    if (folder.empty()) folder = L(lang, "(klasör yok)", "(no folder)");
    if (folder.size() > kMaxFolderBytes) {
        // Keeps the last 35 bytes and puts the ellipsis in place of the rest. For a folder of 50
        // bytes the cut starts at 50 - 35 = 15. If byte 15 lies inside a UTF-8 letter (its top
        // bits are 10), the loop moves on to the next letter's first byte, so the kept tail may be
        // a little shorter but never starts with half a letter.
        size_t cut = folder.size() - (kMaxFolderBytes - 1);
        while (cut < folder.size() && (static_cast<unsigned char>(folder[cut]) & 0xC0) == 0x80) ++cut;  // whole letters
        folder = "…" + folder.substr(cut);
    }
    return why + "\n" + folder;
}

namespace {

// A store's notice ({Turkish, English}) for the address book, the history, or both.
struct StoreNoticeText {
    // The two bits that select the row's texts. In text the first index is 0 for the address book,
    // 1 for the history and 2 for both together; the second is the language, Turkish before
    // English, in the order L takes them.
    uint32_t book, history;
    const char* text[3][2];
};

// Rows are tried in this order, so unreadable stores are reported above damaged ones. Each text
// already holds its own line break and takes two lines of the notice.
const StoreNoticeText kStoreNotices[] = {
    {kAddressBookUnreadable,
     kHistoryUnreadable,
     {{"Adres defteri okunamıyor; dokunulmadı\nOkunana dek değişiklikler kaydedilmez",
       "Address book unreadable; left as it is\nChanges not saved until it can be read"},
      {"Son bağlantılar okunamıyor; dokunulmadı\nOkunana dek değişiklikler kaydedilmez",
       "Recent connections unreadable; left as is\nChanges not saved until it can be read"},
      {"Adres defteri ve geçmiş okunamıyor\nOkunana dek değişiklikler kaydedilmez",
       "Address book and history unreadable\nChanges not saved until they can be read"}}},
    {kAddressBookDamaged,
     kHistoryDamaged,
     {{"Adres defteri bozuktu; boş başladı\nBozuk dosya veri klasöründe saklandı",
       "Address book was damaged; now empty\nDamaged file kept in the data folder"},
      {"Son bağlantılar bozuktu; boş başladı\nBozuk dosya veri klasöründe saklandı",
       "Recent connections damaged; now empty\nDamaged file kept in the data folder"},
      {"Adres defteri ve geçmiş bozuktu\nBoş başladılar; bozuk dosyalar saklandı",
       "Address book and history were damaged\nNow empty; the damaged files are kept"}}},
};

}  // namespace

// Builds three parts in a fixed order, settings, stores and what cannot be saved, and joins those
// that are not empty. With no known bit set the result is an empty string.
std::string storageNotice(uint32_t kinds, int32_t lang) {
    // What became of the settings on one line, what cannot be saved on the next.
    std::string settings;
    // Puts " · " only between parts, so a single part stands without a separator. It captures
    // settings by reference and writes straight into it.
    const auto add = [&settings](const char* part) {
        if (!settings.empty()) settings += " · ";
        settings += part;
    };
    if (kinds & kSettingsRestoredFromBackup) {
        add(L(lang, "Ayarlar bozulmuştu; son kopya yüklendi", "Settings were damaged; last copy restored"));
    }
    if (kinds & kSettingsReset) {
        // No backup to load: say plainly what the user lost, since the program now dials the
        // built-in server and screens nobody until the settings are entered again.
        add(L(lang, "Ayarlar bozuktu, yedek yok: tümü sıfırlandı\nSunucu, IP izin listesi, parola: yeniden girin",
              "Settings were damaged, no backup: all reset\nServer, IP allow-list, password: enter again"));
    }
    // A file that is there and cannot be read is left alone: what is in use, and that nothing
    // reaches the file until it can be read again.
    if (kinds & (kSettingsUnreadable | kSettingsUnreadableReset)) {
        // If both bits are set, the text about the last copy wins. The two never appear together.
        if (kinds & kSettingsUnreadable) {
            add(L(lang, "Ayar dosyası okunamıyor; son kopya geçerli", "Settings file unreadable; last copy in use"));
        } else {
            add(L(lang, "Ayarlar okunamıyor, yedek yok: varsayılanlar", "Settings unreadable, no backup: defaults"));
        }
        // Appended directly and not through add, because it starts with its own line break and a "
        // · " before that would dangle at the end of the line.
        settings += L(lang, "\nOkunana dek değişiklikler kaydedilmez", "\nChanges not saved until it can be read");
    }
    // The saved devices and the recent connections: a file that cannot be read is left alone
    // and nothing is saved over it; a damaged one was kept aside and the store started empty.
    std::string stores;
    // One row covers both stores when the same thing happened to them. An unreadable address book
    // with a damaged history matches two rows instead: the first adds its book text, the second
    // its history text, with a line break between them.
    for (const StoreNoticeText& t : kStoreNotices) {
        const bool book = (kinds & t.book) != 0, history = (kinds & t.history) != 0;
        if (!book && !history) continue;
        // 2 when both bits of this row are set, 0 for the address book alone, 1 for the history
        // alone. The case with neither has been skipped above, so the last branch can only mean
        // the history.
        const int which = book && history ? 2 : book ? 0 : 1;
        if (!stores.empty()) stores += "\n";
        stores += L(lang, t.text[which][0], t.text[which][1]);
    }
    if (!stores.empty()) settings = settings.empty() ? stores : settings + "\n" + stores;
    // A folder that takes no files is also why the identity cannot be saved: one sentence.
    const bool folder = (kinds & kDataFolderUnwritable) != 0, identity = (kinds & kIdentityNotSaved) != 0;
    // Stays null when neither bit is set, and that is how the end of the function knows that there
    // is no line to add.
    const char* saving = nullptr;
    if (folder && identity) {
        saving = L(lang, "Ayarlar, geçmiş ve kimlik kaydedilemiyor", "Settings, history and ID cannot be saved");
    } else if (folder) {
        saving = L(lang, "Ayarlar ve geçmiş kaydedilemiyor", "Settings and history cannot be saved");
    } else if (identity) {
        saving = L(lang, "Kimliğiniz kaydedilemiyor; değişebilir", "Your ID cannot be saved; it may change");
    }
    if (!saving) return settings;
    // The line break goes in only when something stands above it, so the notice never begins with
    // an empty line.
    return settings.empty() ? std::string(saving) : settings + "\n" + saving;
}

std::string addressBookUnreadableHeading(int32_t lang) {
    return L(lang, "Kayıtlı cihazlar okunamadı", "Saved devices could not be read");
}
std::string addressBookUnreadableDetail(int32_t lang) {
    return L(lang, "Dosyaya dokunulmadı. Okunabilene dek cihaz eklenemez.",
             "The file is left as it is. No device can be added until it can be read.");
}
std::string addressBookUnreadableLine(int32_t lang) {
    return L(lang, "Dosya okunamıyor: değişiklikler saklanmaz", "File unreadable: changes are not kept");
}
std::string historyUnreadableHeading(int32_t lang) {
    return L(lang, "Son bağlantılar okunamadı", "Recent connections could not be read");
}
std::string historyUnreadableDetail(int32_t lang) {
    return L(lang, "Dosyaya dokunulmadı. Okunabilene dek yeni bağlantılar saklanmaz.",
             "The file is left as it is. New connections are not kept until it can be read.");
}
std::string historyUnreadableLine(int32_t lang) {
    return L(lang, "Geçmiş okunamıyor: yeni bağlantılar saklanmaz", "History unreadable: new connections not kept");
}

std::string deviceNameMissing(int32_t lang) { return L(lang, "Cihaz adı girin", "Enter a device name"); }
std::string deviceCodeNotNineDigits(size_t digits, int32_t lang) {
    char buf[96];
    // The chosen text is itself the format, so both languages must keep exactly one %zu to match
    // the size_t argument. The longer text with a 20-digit number takes under 70 bytes, which fits
    // the buffer; snprintf would cut a longer one short.
    std::snprintf(buf, sizeof buf, L(lang, "Cihaz kimliği 9 haneli olmalı (%zu hane girildi)",
                                     "The device ID must have 9 digits (%zu entered)"),
                  digits);
    return buf;
}
std::string deviceNotSavedUnreadable(int32_t lang) {
    return L(lang, "Kaydedilmedi: adres defteri dosyası okunamıyor", "Not saved: the address book file cannot be read");
}
std::string deviceNotSaved(int32_t lang) {
    return L(lang, "Kaydedilmedi: adres defteri yazılamadı", "Not saved: the address book could not be written");
}

std::string sessionRunning(int32_t lang) { return L(lang, "Sürüyor", "Running"); }
std::string sessionConnecting(int32_t lang) { return L(lang, "Bağlanıyor", "Connecting"); }

std::string FTCancelled(int32_t lang) { return L(lang, "İptal edildi", "Cancelled"); }
std::string FTConflictSkipped(int32_t lang) { return L(lang, "Çakışma — atlandı", "Conflict — skipped"); }
std::string FTCancelledByRemote(int32_t lang) { return L(lang, "Uzak tarafça iptal edildi", "Cancelled by remote"); }
std::string fileTransferRevokedTitle(int32_t lang) { return L(lang, "Dosya transferi kapatıldı", "File transfer closed"); }
std::string fileTransferRevokedDetail(int32_t lang) {
    return L(lang, "Uzak cihaz dosya transferine artık izin vermiyor.",
             "The remote device no longer allows file transfer.");
}

}  // namespace quorvin::Strings
