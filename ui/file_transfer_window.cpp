/*
 * Runs a window with a local and a remote folder pane and a card for each transfer. Local folders
 * are read on a background queue and remote ones asked of the client; both answers return to the
 * main thread before they touch a pane. A click makes the cards first and then starts the
 * transfers, and the client's reports, gathered by transfer id, end in the same card functions.
 * Uploads wait on one serial queue that uses the client only under the link's mutex. Local name
 * conflicts are asked modally, the host's in non-modal dialogs told apart by a ticket.
 */
#include "ui/file_transfer_window.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "filetransfer/file_channel_protocol.h"
#include "platform/dispatch.h"
#include "ui/strings.h"
#include "ui/file_transfer_look.h"
#include "ui/theme.h"

namespace quorvin::ui {

using Theme::L;

namespace {

constexpr const char* kTag = "Viewer";
// 16384 is the file channel's chunk size: a chunk count without a known total is turned into
// bytes with it.
constexpr uint64_t kChunkBytes = 16384;
// The upload queue looks at the client this often while a transfer runs, and gives up waiting
// after ten minutes (the client then ignores a second upload by itself).
constexpr auto kUploadPoll = std::chrono::milliseconds(20);
constexpr int64_t kUploadWaitLimitMs = 600000;

// An empty HOME counts as unset. getpwuid hands out storage that a later call may overwrite, so
// its text is copied into the result at once. The last resort "/" means the local pane has a
// folder to start from in each case.
std::string userHome() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// Trailing slashes go first, so "/home/docs//" gives "docs" and not an empty text. The loop stops
// at one character, and "/" itself therefore gives "".
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A local path with one more component (local paths always use "/").
std::string localJoin(const std::string& folder, const std::string& name) {
    // Kept apart from files::JoinPath because a backslash is an ordinary character in a local
    // name: that function would take a folder called "a\b" for a Windows path and join with the
    // wrong separator.
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The second search starts behind the text just put in, so a "%@" inside `a`, which may be a file
// name, is not mistaken for a placeholder. "%@: %@" with "Error" and "x" gives "Error: x"; a
// pattern with one "%@" leaves `b` unused.
std::string format(const char* pattern, const std::string& a, const std::string& b) {
    std::string out = pattern;
    const auto first = out.find("%@");
    if (first != std::string::npos) out.replace(first, 2, a);
    const auto second = out.find("%@", first == std::string::npos ? 0 : first + a.size());
    if (second != std::string::npos) out.replace(second, 2, b);
    return out;
}

// The steady clock does not jump when the system time is changed, which matters because progress
// samples are compared with earlier ones. Its starting point is arbitrary, so only differences
// between two values mean something.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

platform::SerialQueue& uploadQueue() {
    // One queue for every window of the process: the client sends one upload at a time, so the
    // uploads of all windows wait their turn in the order they were queued. Never destroyed.
    static auto* queue = new platform::SerialQueue("com.quorvin.ft-upload");
    return *queue;
}

}  // namespace

// ---- pure helpers ------------------------------------------------------------------------

std::string FormatDateReadable(int64_t seconds) { return FormatDateReadable(seconds, 1); }

std::string FormatDateReadable(int64_t seconds, int32_t lang) {
    const char* unknown = L(lang, "Bilinmiyor", "Unknown");
    if (seconds == 0) return unknown;
    // GLib returns null for a time outside the years it can hold, and such a time then reads like
    // a missing one.
    GDateTime* t = g_date_time_new_from_unix_local(seconds);
    if (!t) return unknown;
    // The month by the interface's language, not the process locale's.
    static const char* const turkish[] = {"Oca", "Şub", "Mar", "Nis", "May", "Haz",
                                          "Tem", "Ağu", "Eyl", "Eki", "Kas", "Ara"};
    static const char* const english[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // GLib counts months from 1 and the tables from 0, so March, 3, becomes index 2. The clamp
    // keeps the index inside both tables.
    const int month = std::clamp(g_date_time_get_month(t), 1, 12) - 1;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d %s %d %02d:%02d", g_date_time_get_day_of_month(t),
                  L(lang, turkish[month], english[month]), g_date_time_get_year(t), g_date_time_get_hour(t),
                  g_date_time_get_minute(t));
    g_date_time_unref(t);
    return buf;
}

// Both comparisons are strict, so equal sizes or times leave both sides unmarked. A new file of
// 2048 bytes against an existing 1024 reads "2.00 KiB (larger)" and "1.00 KiB". A time of 0 prints
// as unknown but is still compared, so any positive time on the other side is marked newer.
std::string ConflictComparison(int32_t lang, const std::string& newName, uint64_t newSize, int64_t newModified,
                               const std::string& existingName, uint64_t existingSize, int64_t existingModified) {
    auto line = [lang](int64_t when, bool newer, uint64_t size, bool larger) {
        return FormatDateReadable(when, lang) + (newer ? L(lang, " (daha yeni)", " (newer)") : "") + "  |  " +
               files::FormatFileSize(size) + (larger ? L(lang, " (daha büyük)", " (larger)") : "");
    };
    return std::string(L(lang, "Kaynak dosya:", "Source file:")) + "\n  " + newName + "\n  " +
           line(newModified, newModified > existingModified, newSize, newSize > existingSize) + "\n\n" +
           L(lang, "Mevcut dosya:", "Existing file:") + "\n  " + existingName + "\n  " +
           line(existingModified, existingModified > newModified, existingSize, existingSize > newSize);
}

bool IsSafeLocalName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the zero byte in the set. Without it the string would end at
    // that byte, and a name with a zero inside would pass here and later be cut short by the C
    // file calls.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Matches whole texts exactly, both the client's own codes and the English sentences the host
// sends. A text that is not listed is returned as it came, so a new reason still reaches the user,
// only untranslated. When a code's spelling changes at its source, the comparison here must change
// with it.
std::string TransferErrorText(const std::string& code, int32_t lang) {
    if (code.empty()) return L(lang, "Transfer başarısız", "Transfer failed");
    if (code == "rejected_by_remote") return L(lang, "Uzak tarafça reddedildi", "Rejected by remote");
    if (code == "timed_out") return L(lang, "Zaman aşımı", "Timed out waiting for remote accept");
    if (code == "cannot_open_local") return L(lang, "Yerel dosya açılamadı", "Cannot open local file");
    // The host's own "Cannot write file" (its disk took no more of an upload) reads as ours.
    if (code == "cannot_write_local" || code == "Cannot write file") return L(lang, "Dosya yazılamadı", "Cannot write file");
    if (code == "Not a regular file") return L(lang, "Normal bir dosya değil", "Not a regular file");
    if (code == "Too many transfers") return L(lang, "Aynı anda çok fazla aktarım", "Too many transfers");
    if (code == "incomplete_transfer") return L(lang, "Aktarım eksik kaldı", "Transfer incomplete");
    if (code == "invalid_offer") return L(lang, "Geçersiz dosya teklifi", "Invalid file offer");
    if (code == filetransfer::ViewerFileClient::kDiskTooSlow) return L(lang, "Yerel disk yetişemiyor", "Local disk too slow");
    // The host's word that its own disk fell behind an upload (a viewer that keeps to the
    // host's reports never meets it).
    if (code == filetransfer::kDiskTooSlowText) return L(lang, "Uzak bilgisayarın diski yetişemiyor", "Host's disk too slow");
    // A download's host waited a minute for this computer's disk to take anything.
    if (code == filetransfer::kDiskStalledText)
        return L(lang, "Yerel sürücü bir dakikadır yanıt vermiyor", "Local disk not responding for a minute");
    if (code == filetransfer::ViewerFileClient::kRemoteDiskStalled)
        return L(lang, "Uzak bilgisayarın diski bir dakikadır yanıt vermiyor", "Host's disk not responding for a minute");
    // An upload sent whole whose host then said nothing of it for a minute.
    if (code == filetransfer::ViewerFileClient::kHostNotConfirmed)
        return L(lang, "Uzak bilgisayar dosyayı kaydettiğini onaylamadı", "The host did not confirm the file");
    if (code == filetransfer::ViewerFileClient::kSessionEnded) return L(lang, "Oturum sona erdi", "Session ended");
    // The host's own texts for what it could not do.
    if (code == "Directory not found") return L(lang, "Klasör bulunamadı", "Directory not found");
    if (code == "Cannot read folder") return L(lang, "Klasör okunamadı", "Cannot read folder");
    if (code == "File not found") return L(lang, "Dosya bulunamadı", "File not found");
    if (code == "Cannot read file") return L(lang, "Dosya okunamadı", "Cannot read file");
    if (code == "Invalid file name") return L(lang, "Geçersiz dosya adı", "Invalid file name");
    if (code == "Invalid file size") return L(lang, "Geçersiz dosya boyutu", "Invalid file size");
    if (code == "Upload not accepted") return L(lang, "Yükleme kabul edilmedi", "Upload not accepted");
    if (code == "Unknown error") return L(lang, "Bilinmeyen hata", "Unknown error");
    if (code == "cancelled_by_remote") return Strings::FTCancelledByRemote(lang);
    if (code == "cancelled_by_local") return Strings::FTCancelled(lang);
    return code;
}

// Only the listing's own code is handled here. The rest goes to the transfer texts, which also
// hold the host's folder errors such as "Directory not found".
std::string ListingErrorText(const std::string& error, int32_t lang) {
    if (error == filetransfer::ViewerFileClient::kListingTooLarge)
        return L(lang, "Klasör listelenemeyecek kadar büyük", "Folder too large to list");
    return TransferErrorText(error, lang);
}

namespace {

// The conflict question as a message dialog: heading, message, the comparison, the check box
// (returned in `applyAll`) and the buttons, answering 0, 1, 2 in their order.
GtkWidget* buildConflictDialog(GtkWindow* parent, const ConflictPrompt& prompt, GtkDialogFlags flags,
                               GtkWidget** applyAllOut) {
    // The heading is passed through "%s" because GTK treats this argument as a printf pattern: a
    // percent sign in the text itself would otherwise be read as a directive. The secondary text
    // below is passed the same way for the same reason.
    GtkWidget* dialog = gtk_message_dialog_new(parent, flags, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                               prompt.heading.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", prompt.message.c_str());
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GtkWidget* comparison = gtk_label_new(prompt.comparison.c_str());
    gtk_label_set_selectable(GTK_LABEL(comparison), TRUE);
    gtk_label_set_xalign(GTK_LABEL(comparison), 0);
    gtk_widget_set_size_request(comparison, 380, -1);
    GtkWidget* applyAll = gtk_check_button_new_with_label(prompt.applyAllLabel.c_str());
    gtk_box_pack_start(GTK_BOX(area), comparison, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), applyAll, FALSE, FALSE, 0);
    // The index becomes the dialog's response, so the order of `prompt.buttons` carries the
    // meaning: 0 replaces, 1 does not copy, 2 cancels. Reordering the buttons means changing
    // replyOf and both places that act on the answer.
    for (size_t i = 0; i < prompt.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), prompt.buttons[i].c_str(), static_cast<int>(i));
    *applyAllOut = applyAll;
    return dialog;
}

// Closing the dialog with Escape or from its title bar gives a negative GTK response, which
// becomes 2 here and so counts as cancel. The check box is read from the live widget, so this has
// to run before the dialog is destroyed.
ConflictReply replyOf(int response, GtkWidget* applyAll) {
    ConflictReply reply;
    reply.button = response == 0 || response == 1 ? response : 2;
    reply.applyAll = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(applyAll));
    return reply;
}

// One non-modal conflict dialog: the widgets while they live, and the answer's receiver until
// it is answered or closed. Its signal handlers and the closer share it.
struct OpenDialog {
    GtkWidget* dialog = nullptr;  // null once destroyed
    GtkWidget* applyAll = nullptr;
    std::function<void(const ConflictReply&)> answered;
};
using OpenDialogPtr = std::shared_ptr<OpenDialog>;

// Each handler owns a heap copy of the shared pointer, and GLib calls the delete function when the
// handler is disconnected or goes with the dialog. The shared state therefore lives as long as a
// handler or the closer can still reach it.
void connectOpenDialog(GtkWidget* dialog, const char* signal, GCallback handler, const OpenDialogPtr& open) {
    g_signal_connect_data(dialog, signal, handler, new OpenDialogPtr(open),
                          +[](gpointer data, GClosure*) { delete static_cast<OpenDialogPtr*>(data); }, GConnectFlags(0));
}

}  // namespace

ConflictReply askConflictWithDialog(GtkWindow* parent, const ConflictPrompt& prompt) {
    GtkWidget* applyAll = nullptr;
    GtkWidget* dialog = buildConflictDialog(
        parent, prompt, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), &applyAll);
    gtk_widget_show_all(dialog);
    // This call runs a nested main loop until the user answers. Listings, transfer reports and
    // even the end of the session can be handled in the meantime, so a caller must look up again
    // whatever may have changed.
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    const ConflictReply reply = replyOf(response, applyAll);
    gtk_widget_destroy(dialog);
    return reply;
}

// Returns while the dialog is still open. The answer comes later through `answered`, at most once,
// and the returned function takes the dialog down without giving an answer.
std::function<void()> openConflictDialog(GtkWindow* parent, const ConflictPrompt& prompt,
                                         std::function<void(const ConflictReply&)> answered) {
    auto open = std::make_shared<OpenDialog>();
    open->dialog = buildConflictDialog(parent, prompt, GTK_DIALOG_DESTROY_WITH_PARENT, &open->applyAll);
    open->answered = std::move(answered);
    connectOpenDialog(open->dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                          // A copy: destroying the dialog frees the handler's own reference.
                          const OpenDialogPtr o = *static_cast<OpenDialogPtr*>(data);
                          if (!o->dialog) return;
                          const ConflictReply reply = replyOf(response, o->applyAll);
                          // The receiver is taken out before the dialog is destroyed, because the
                          // destroy handler below clears `answered`. It is called last, when the
                          // dialog is gone, so it may open another dialog or release the closer
                          // without disturbing this one.
                          auto receiver = std::move(o->answered);
                          o->answered = nullptr;
                          gtk_widget_destroy(o->dialog);
                          if (receiver) receiver(reply);
                      }),
                      open);
    connectOpenDialog(open->dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          const OpenDialogPtr o = *static_cast<OpenDialogPtr*>(data);
                          // Also reached when the parent window goes and takes the dialog with it.
                          // With both fields cleared, a later call of the closer finds nothing to
                          // destroy, and no answer is given.
                          o->dialog = nullptr;
                          o->answered = nullptr;
                      }),
                      open);
    gtk_widget_show_all(open->dialog);
    return [open] {
        // The receiver is cleared first, so nothing the teardown raises can count as an answer.
        // The pointer is set to null before the destroy call, which makes a second call of the
        // closer do nothing.
        open->answered = nullptr;
        if (GtkWidget* dialog = std::exchange(open->dialog, nullptr)) gtk_widget_destroy(dialog);
    };
}

void showNoticeDialog(GtkWindow* parent, const std::string& heading, const std::string& detail) {
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", heading.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    // The signal's first argument is the dialog, so gtk_widget_destroy can serve as the handler
    // itself. The function returns at once and the notice removes itself on any response.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
}

// ---- creation ----------------------------------------------------------------------------

struct FileTransferWindow::LocalListing {
    // False, with `error` set, when the folder could not be opened. True with no entries is an
    // empty folder, which is shown like any other.
    bool ok = false;
    std::string error;
    std::vector<files::Entry> entries;
};

// A factory, because weak pointers to the window can be taken only once a shared pointer owns it,
// which is not yet so in the constructor. `updates_` must be set before wireCallbacks, which
// copies it into the client's slots, and the panes must be built before it as well, since it
// assigns their callbacks.
std::shared_ptr<FileTransferWindow> FileTransferWindow::create(std::weak_ptr<Client> client, Options options) {
    std::shared_ptr<FileTransferWindow> w(new FileTransferWindow(std::move(client), std::move(options)));
    // One waiting task per transfer on the main queue, whatever the client reports meanwhile:
    // its key is the window (only told apart, never followed: the client's threads must not
    // hold the window) and the transfer.
    std::weak_ptr<FileTransferWindow> weak = w;
    const void* owner = w.get();
    w->updates_ = std::make_shared<TransferUpdates>([weak, owner](const std::string& transferId) {
        platform::postMainCoalesced(owner, ("file-transfer:" + transferId).c_str(), [weak, transferId] {
            if (auto self = weak.lock()) self->applyTransferUpdates(transferId);
        });
    });
    w->buildWindow();
    w->wireCallbacks();
    return w;
}

FileTransferWindow::FileTransferWindow(std::weak_ptr<Client> client, Options options) : options_(std::move(options)) {
    link_->client = std::move(client);
    home_ = options_.localHome.empty() ? userHome() : options_.localHome;
    // Whatever the caller leaves empty gets the real dialog here, so the code further down calls
    // the three functions without testing them first.
    if (!options_.ask) options_.ask = askConflictWithDialog;
    if (!options_.openConflict) options_.openConflict = openConflictDialog;
    if (!options_.notice) options_.notice = showNoticeDialog;
}

FileTransferWindow::~FileTransferWindow() {
    // The order matters. Open questions are answered while the cards and the client can still be
    // reached, then the slots are emptied so that the client stops reporting. Cards and panes go
    // before the window that holds their widgets, and the handler that carries `this` is
    // disconnected before the window is destroyed.
    dropHostConflicts(true);
    if (auto c = client()) c->clearSlots();
    cards_.clear();
    localPane_.reset();
    remotePane_.reset();
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
}

// Null once the connection is gone, so each caller tests the result. The shared pointer it returns
// also keeps the client alive for the length of the caller's work.
std::shared_ptr<FileTransferWindow::Client> FileTransferWindow::client() const { return link_->client.lock(); }

bool FileTransferWindow::attached() const { return !link_->client.expired(); }

void FileTransferWindow::buildWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK holds its own reference to a toplevel window and drops it on destruction. This extra one
    // keeps `window_` a valid object until the destructor gives it back.
    g_object_ref(window_);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1100, 550);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // Closing only hides: the window, its panes and cards live as long as the connection window.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<FileTransferWindow*>(self)->close();
                         // TRUE stops GTK's default handling of the close button, which would
                         // destroy the window.
                         return TRUE;
                     }),
                     this);

    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), root);
    gtk_box_pack_start(GTK_BOX(root), buildHeader(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), buildMiddle(), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), buildStatusStrip(), FALSE, FALSE, 0);

    // Dark on its own, whatever the desktop's theme: the look goes onto every widget built here.
    applyFileTransferLook(window_);
    // Shows the contents but not the window itself, which stays hidden until showWindow presents
    // it. The labels are still empty at this point, so applyLang and setStatus have to come after
    // all the builders.
    gtk_widget_show_all(root);
    applyLang();
    setStatus(L(lang, "Hazır", "Ready"));
}

// Header: the two device labels and the two action buttons centred over the panes.
GtkWidget* FileTransferWindow::buildHeader() {
    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(header, -1, kHeaderHeight);
    gtk_style_context_add_class(gtk_widget_get_style_context(header), "ft-header");
    GtkWidget* overPanes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    localDeviceLabel_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(localDeviceLabel_), 0);
    gtk_widget_set_size_request(localDeviceLabel_, 120, -1);
    gtk_widget_set_margin_start(localDeviceLabel_, 16);
    remoteDeviceLabel_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(remoteDeviceLabel_), 1);
    gtk_widget_set_size_request(remoteDeviceLabel_, 130, -1);
    gtk_widget_set_margin_end(remoteDeviceLabel_, 10);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(buttons, GTK_ALIGN_CENTER);
    uploadButton_ = gtk_button_new_with_label("");
    downloadButton_ = gtk_button_new_with_label("");
    for (GtkWidget* b : {uploadButton_, downloadButton_}) {
        gtk_widget_set_size_request(b, 110, 34);
        gtk_box_pack_start(GTK_BOX(buttons), b, FALSE, FALSE, 0);
    }
    g_signal_connect(uploadButton_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<FileTransferWindow*>(self)->uploadClicked();
                     }),
                     this);
    g_signal_connect(downloadButton_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<FileTransferWindow*>(self)->downloadClicked();
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(overPanes), localDeviceLabel_, FALSE, FALSE, 0);
    // The centre widget of a box is placed in the middle of the whole row, not of the space the
    // two labels leave, so texts of different length do not push the buttons aside.
    gtk_box_set_center_widget(GTK_BOX(overPanes), buttons);
    gtk_box_pack_end(GTK_BOX(overPanes), remoteDeviceLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(header), overPanes, TRUE, TRUE, 0);
    // An empty box as wide as the transfer column below. It keeps the rest of the header exactly
    // as wide as the panes, so the buttons are centred over them and not over the whole window.
    GtkWidget* overTransfers = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(overTransfers, kTransferPanelWidth, -1);
    gtk_box_pack_end(GTK_BOX(header), overTransfers, FALSE, FALSE, 0);
    return header;
}

// Middle: the two panes, half each, and the transfer column of fixed width.
GtkWidget* FileTransferWindow::buildMiddle() {
    GtkWidget* middle = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    panes_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_set_homogeneous(GTK_BOX(panes_), TRUE);
    localPane_ = std::make_unique<FileBrowserPane>(false, home_);
    remotePane_ = std::make_unique<FileBrowserPane>(true, home_);
    gtk_box_pack_start(GTK_BOX(panes_), localPane_->widget(), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(panes_), remotePane_->widget(), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(middle), panes_, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(middle), buildTransferColumn(), FALSE, FALSE, 0);
    return middle;
}

// The transfer column: its title over the scrolling list of transfer cards.
GtkWidget* FileTransferWindow::buildTransferColumn() {
    GtkWidget* transfers = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_size_request(transfers, kTransferPanelWidth, -1);
    gtk_style_context_add_class(gtk_widget_get_style_context(transfers), "ft-transfers");
    transferTitle_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(transferTitle_), 0);
    gtk_widget_set_margin_start(transferTitle_, 10);
    gtk_widget_set_margin_top(transferTitle_, 4);
    gtk_style_context_add_class(gtk_widget_get_style_context(transferTitle_), "ft-transfers-title");
    transferScroll_ = gtk_scrolled_window_new(nullptr, nullptr);
    // Cards have to fit the column's fixed width, since there is no sideways scrolling; a long
    // list gets a vertical bar.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(transferScroll_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_margin_start(transferScroll_, 4);
    gtk_widget_set_margin_end(transferScroll_, 4);
    cardsBox_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_valign(cardsBox_, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(transferScroll_), cardsBox_);
    gtk_box_pack_start(GTK_BOX(transfers), transferTitle_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(transfers), transferScroll_, TRUE, TRUE, 0);
    return transfers;
}

// The one-line status strip.
GtkWidget* FileTransferWindow::buildStatusStrip() {
    GtkWidget* strip = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(strip, -1, kBottomBarHeight);
    statusLabel_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(statusLabel_), 0);
    // Without this a label asks for the full width of its text, and a long path or error would
    // widen the window.
    gtk_label_set_ellipsize(GTK_LABEL(statusLabel_), PANGO_ELLIPSIZE_END);
    gtk_label_set_single_line_mode(GTK_LABEL(statusLabel_), TRUE);
    gtk_widget_set_margin_start(statusLabel_, 8);
    gtk_widget_set_margin_end(statusLabel_, 8);
    gtk_style_context_add_class(gtk_widget_get_style_context(statusLabel_), "ft-status");
    gtk_box_pack_start(GTK_BOX(strip), statusLabel_, TRUE, TRUE, 0);
    return strip;
}

void FileTransferWindow::applyLang() {
    // Only the fixed texts and the panes are rewritten. The status line and the cards already in
    // the list keep the language they were written in.
    gtk_window_set_title(GTK_WINDOW(window_), L(lang, "Dosya Transferi", "File Transfer"));
    gtk_label_set_text(GTK_LABEL(localDeviceLabel_), L(lang, "Bu cihaz", "This device"));
    gtk_label_set_text(GTK_LABEL(remoteDeviceLabel_), L(lang, "Uzak cihaz", "Remote device"));
    gtk_button_set_label(GTK_BUTTON(uploadButton_), (std::string(L(lang, "Yükleme", "Upload")) + "  \u25B6").c_str());
    gtk_button_set_label(GTK_BUTTON(downloadButton_),
                         (std::string("\u25C0  ") + L(lang, "İndirme", "Download")).c_str());
    gtk_widget_set_tooltip_text(uploadButton_,
                                L(lang, "Seçili dosyaları uzak cihaza yükle", "Upload selected files to remote device"));
    gtk_widget_set_tooltip_text(downloadButton_, L(lang, "Seçili dosyaları uzak cihazdan indir",
                                                   "Download selected files from remote device"));
    gtk_label_set_text(GTK_LABEL(transferTitle_), L(lang, "Transferler", "Transfers"));
    localPane_->setLang(lang);
    remotePane_->setLang(lang);
}

void FileTransferWindow::setStatus(const std::string& text) { gtk_label_set_text(GTK_LABEL(statusLabel_), text.c_str()); }

std::string FileTransferWindow::statusText() const { return gtk_label_get_text(GTK_LABEL(statusLabel_)); }

bool FileTransferWindow::isVisible() const { return window_ && gtk_widget_get_visible(window_); }

// ---- wiring ------------------------------------------------------------------------------

void FileTransferWindow::wireCallbacks() {
    // The callbacks hold the window weakly. The panes belong to the window, so a strong pointer in
    // them would be a cycle that never frees it. This runs at creation and again at each showing,
    // because close() empties the client's slots.
    std::weak_ptr<FileTransferWindow> weak = weak_from_this();
    localPane_->onNavigate = [weak](const std::string& path) {
        if (auto self = weak.lock()) self->loadLocalDirectory(path);
    };
    localPane_->onRefresh = [weak] {
        if (auto self = weak.lock()) self->loadLocalDirectory(self->localPane_->currentPath());
    };
    remotePane_->onNavigate = [weak](const std::string& path) {
        if (auto self = weak.lock()) self->requestRemoteDirectory(path);
    };
    remotePane_->onRefresh = [weak] {
        if (auto self = weak.lock()) self->requestRemoteDirectory(self->remotePane_->currentPath());
    };

    auto c = client();
    // Without a client the panes are wired all the same, so local folders can still be browsed.
    if (!c) return;
    // Each slot only copies its arguments and posts to the main queue; it never calls back
    // into the client, which may hold its own lock while it raises the slot.
    auto post = [weak](std::function<void(FileTransferWindow&)> task) {
        // The weak pointer is turned into a strong one inside the task and not before posting. A
        // strong reference taken on the client's thread could be the last one left, and the window
        // would then tear down its widgets on that thread.
        platform::mainQueue().async([weak, task = std::move(task)] {
            if (auto self = weak.lock()) task(*self);
        });
    };
    Client::Slots slots;
    // The listings (a few awaited, each answered once) and the conflicts (once per offer) each
    // take a task; a transfer's progress and ends gather in `updates_`, one task per transfer.
    slots.onDirectoryListing = [post](const std::string&, const std::string& path,
                                      const std::vector<Client::DirEntry>& entries, const std::string& error) {
        post([path, entries, error](FileTransferWindow& w) { w.onListing(path, entries, error); });
    };
    // The slots hold the gathering object and not the window, so a report that arrives while the
    // window goes away still has a live object to write to.
    std::shared_ptr<TransferUpdates> updates = updates_;
    slots.onDownloadProgress = [updates](const std::string& id, int32_t received, int32_t total) {
        updates->progress(id, {received, total});
    };
    slots.onDownloadComplete = [updates](const std::string& id, const std::string& name, const std::string& localPath) {
        updates->end(id, {TransferUpdates::End::DownloadComplete, {}, name, localPath});
    };
    slots.onUploadProgress = [updates](const std::string& id, int32_t sent, int32_t total) {
        updates->progress(id, {sent, total});
    };
    slots.onUploadComplete = [updates](const std::string& id) {
        updates->end(id, {TransferUpdates::End::UploadComplete, {}, {}, {}});
    };
    slots.onFileTransferError = [updates](const std::string& id, const std::string& error) {
        updates->end(id, {TransferUpdates::End::Error, error, {}, {}});
    };
    slots.onFileConflict = [post](const Client::FileConflictInfo& conflict) {
        post([conflict](FileTransferWindow& w) { w.showConflictDialog(conflict); });
    };
    // onFileOffer stays empty: the client accepts every download the window asked for.
    c->setSlots(std::move(slots));
}

// ---- showing and closing -----------------------------------------------------------------

void FileTransferWindow::showWindow() {
    // Must come before the remote folder is asked for below: after a close the slots are empty,
    // and the answer would reach nobody.
    wireCallbacks();
    localPane_->reset(home_);
    remotePane_->reset("");
    applyLang();
    // A window whose connection is over can still be shown for local browsing, with both transfer
    // buttons off.
    const bool usable = attached();
    gtk_widget_set_sensitive(uploadButton_, usable);
    gtk_widget_set_sensitive(downloadButton_, usable);
    gtk_window_present(GTK_WINDOW(window_));
    loadLocalDirectory(home_);
    auto c = client();
    // Asking without an open channel would only end in the "not ready" text, so the user is told
    // instead that the channel is awaited.
    if (c && c->fileChannelOpen()) {
        requestRemoteDirectory("");
    } else {
        setStatus(L(lang, "Dosya kanalı bekleniyor...", "Waiting for file channel..."));
    }
}

void FileTransferWindow::close() {
    // The host holds these uploads until it gets an answer, and the dialogs go away with the
    // window, so each is answered with "skip". A second close finds no open question and a hidden
    // window, and changes nothing.
    dropHostConflicts(true);
    if (window_) gtk_widget_hide(window_);
    // Transfers go on without the window; the client decides alone what its empty slots mean.
    if (auto c = client()) c->clearSlots();
}

void FileTransferWindow::forgetClient() {
    // After this no upload task uses the client: one that holds it now finishes first.
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->client.reset();
}

void FileTransferWindow::detach() {
    // The session is over: an open conflict dialog just goes, and its card ends with the rest.
    dropHostConflicts(false);
    // close() has to run while the client is still linked, or it could not empty the client's
    // slots; the link is dropped only after it.
    close();
    forgetClient();
    // What the connection's end stopped, or never let start, ends its card with that reason.
    endUnfinishedCards();
    gtk_widget_set_sensitive(uploadButton_, FALSE);
    gtk_widget_set_sensitive(downloadButton_, FALSE);
}

void FileTransferWindow::closeForRevokedPermission() {
    // Read before close() hides the window, since it would be false afterwards. A user who did not
    // have the window open gets no notice, and the notice has no parent because the window is
    // hidden by then.
    const bool wasVisible = isVisible();
    close();
    if (wasVisible) {
        options_.notice(nullptr, Strings::fileTransferRevokedTitle(lang), Strings::fileTransferRevokedDetail(lang));
    }
}

// ---- listings ----------------------------------------------------------------------------

void FileTransferWindow::loadLocalDirectory(const std::string& path) {
    // Each request takes the next number and its result brings it back. If one folder is asked for
    // with ticket 4 and another with 5 before the first is read, the first listing returns with 4
    // while the counter stands at 5, and it is dropped even if it arrives last.
    const uint64_t ticket = ++localTicket_;
    std::weak_ptr<FileTransferWindow> weak = weak_from_this();
    // Reading a folder can block (a network mount, a slow disk): never on the GTK thread.
    platform::globalQueue().async([weak, path, ticket] {
        auto listing = std::make_shared<LocalListing>();
        if (DIR* dir = ::opendir(path.c_str())) {
            listing->ok = true;
            while (dirent* d = ::readdir(dir)) {
                const std::string name = d->d_name;
                // Leaves out "." and ".." together with the hidden files. The pane adds its own
                // parent row.
                if (name.empty() || name[0] == '.') continue;
                struct stat st {};
                // The item itself: a symbolic link is listed as a file.
                if (::lstat(localJoin(path, name).c_str(), &st) != 0) continue;
                listing->entries.push_back(
                    {name, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
            }
            ::closedir(dir);
        } else {
            // errno has to be read right here, because a later call on this thread may change it.
            listing->error = std::strerror(errno);
        }
        platform::mainQueue().async([weak, path, ticket, listing] {
            if (auto self = weak.lock()) self->applyLocalListing(path, ticket, *listing);
        });
    });
}

void FileTransferWindow::applyLocalListing(const std::string& path, uint64_t ticket, const LocalListing& listing) {
    // Counted before the ticket test, so listings that failed or came too late count too.
    ++localListingsDone_;
    // An older listing that finished after a newer one was asked for shows nothing.
    if (ticket != localTicket_) return;
    if (!listing.ok) {
        // On failure the pane keeps the folder and rows it already shows, and only the status line
        // tells of the error.
        setStatus(format("%@: %@", L(lang, "Hata", "Error"), listing.error));
        return;
    }
    localPane_->navigateTo(path, listing.entries);
}

void FileTransferWindow::requestRemoteDirectory(const std::string& path) {
    auto c = client();
    if (!c) return;
    if (!c->fileChannelOpen()) {
        setStatus(L(lang, "Dosya kanalı hazır değil", "File channel not ready"));
        return;
    }
    ++requestCounter_;
    setStatus(L(lang, "Uzak dizin yükleniyor...", "Loading remote directory..."));
    // The number makes each request id different within this window. The listing slot ignores the
    // id that comes back, so answers are taken in the order they arrive.
    c->requestDirectory(path, "req_" + std::to_string(requestCounter_));
}

void FileTransferWindow::onListing(const std::string& path, const std::vector<Client::DirEntry>& entries,
                                   const std::string& error) {
    if (!error.empty()) {
        setStatus(format("%@: %@", L(lang, "Hata", "Error"), ListingErrorText(error, lang)));
        return;
    }
    std::vector<files::Entry> rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) {
        // GTK texts must be valid UTF-8, and a zero byte would end the text early. Such an entry
        // keeps its row under a placeholder, so the number of rows still matches what the host
        // sent.
        const bool valid = g_utf8_validate(e.name.data(), static_cast<gssize>(e.name.size()), nullptr) &&
                           e.name.find('\0') == std::string::npos;
        rows.push_back({valid ? e.name : "(unknown)", e.isDir, e.size, e.modified});
    }
    // Any answer fills the pane, also one for a folder the user has since left.
    remotePane_->navigateTo(path, std::move(rows));
    setStatus(format(L(lang, "%@ öğe", "%@ items"), std::to_string(entries.size()), {}));
}

// ---- cards -------------------------------------------------------------------------------

TransferCard* FileTransferWindow::findCard(const std::string& transferId) const {
    // Null when the user has already removed the card, which can happen before the client's last
    // report arrives, so callers test the result. The pointer belongs to `cards_` and is good only
    // until the card is removed.
    for (const auto& card : cards_) {
        if (card->transferId() == transferId) return card.get();
    }
    return nullptr;
}

TransferCard* FileTransferWindow::addTransferCard(const std::string& transferId, const std::string& name,
                                                  bool isUpload, uint64_t totalBytes) {
    auto card = std::make_unique<TransferCard>(transferId, name, isUpload, totalBytes, lang);
    std::weak_ptr<FileTransferWindow> weak = weak_from_this();
    card->onDismiss = [weak](const std::string& id) {
        if (auto self = weak.lock()) self->cancelOrDismiss(id);
    };
    // A style provider added to one widget does not reach those added below it later, so the
    // window's own pass at build time does not cover a new card.
    applyFileTransferLook(card->widget());
    gtk_box_pack_start(GTK_BOX(cardsBox_), card->widget(), FALSE, FALSE, 0);
    // Packing puts the card at the end, and this moves it to the top. The insertion at the front
    // of `cards_` matches it, so the newest card comes first in both.
    gtk_box_reorder_child(GTK_BOX(cardsBox_), card->widget(), 0);
    // Taken before the move. It stays valid afterwards because only the unique pointer moves into
    // the vector, not the card itself.
    TransferCard* raw = card.get();
    cards_.insert(cards_.begin(), std::move(card));
    return raw;
}

void FileTransferWindow::removeTransferCard(const std::string& transferId) {
    // The record in `downloads_` is left in place on purpose: if the client still finishes the
    // file, onDownloadComplete uses it to decide whether the new file is deleted again.
    closeHostConflict(transferId);
    for (auto it = cards_.begin(); it != cards_.end(); ++it) {
        if ((*it)->transferId() != transferId) continue;
        // The dismiss button's own click may be what removes the card: the widgets go once
        // that click has returned.
        std::shared_ptr<TransferCard> gone(std::move(*it));
        cards_.erase(it);
        gtk_widget_hide(gone->widget());
        // The empty task does nothing but hold the last reference, so the card is freed when the
        // main queue is done with the task.
        platform::mainQueue().async([gone] {});
        return;
    }
}

void FileTransferWindow::cancelOrDismiss(const std::string& transferId) {
    TransferCard* card = findCard(transferId);
    if (!card) return;
    // One button has two meanings. On a card still waiting or running it cancels the transfer, and
    // the card stays to show that; on a card that has ended it removes the card.
    if (card->status() == TransferCard::Waiting || card->status() == TransferCard::Running) {
        closeHostConflict(transferId);
        if (auto c = client()) c->cancelFileTransfer(transferId);
        const std::string text = Strings::FTCancelled(lang);
        // Marked at once, without waiting for the client to confirm. Progress that is still on its
        // way then finds an ended card and is dropped.
        card->markError(text);
        setStatus(format("%@: %@", L(lang, "Hata", "Error"), text));
        return;
    }
    removeTransferCard(transferId);
}

void FileTransferWindow::updateTransferCard(const std::string& transferId, int32_t count, int32_t total) {
    TransferCard* card = findCard(transferId);
    if (!card || card->ended()) return;
    uint64_t bytes = 0;
    if (total > 0 && card->totalBytes() != 0) {
        // `count` and `total` are chunks, and the last chunk is usually short, so the share done
        // is applied to the real size. For 1000000 bytes in 62 chunks, count 31 gives 500000
        // bytes, where 31 whole chunks would give 507904.
        bytes = static_cast<uint64_t>(static_cast<double>(card->totalBytes()) * (static_cast<double>(count) / total));
    } else if (total > 0) {
        // With no size known, the chunk count stands in for it: 62 chunks give 62 * 16384 =
        // 1015808 bytes, slightly more than the file may hold. From the next report on the card
        // has a size and the branch above is used.
        card->setTotalBytes(static_cast<uint64_t>(total) * kChunkBytes);
        bytes = static_cast<uint64_t>(count < 0 ? 0 : count) * kChunkBytes;
    }
    card->updateProgress(bytes, card->totalBytes(), nowSeconds());
}

void FileTransferWindow::markTransferCardComplete(const std::string& transferId, uint64_t bytes) {
    TransferCard* card = findCard(transferId);
    // A card that already says failed or skipped keeps that, even when a completion arrives late.
    if (!card || card->status() == TransferCard::Failed || card->status() == TransferCard::Skipped) return;
    // 0 means the real size is not known, and the card keeps its own. The total is set before the
    // transferred count, which copies it, so the card ends with both equal.
    if (bytes != 0) card->setTotalBytes(bytes);
    card->setBytesTransferred(card->totalBytes());
    card->markComplete();
}

void FileTransferWindow::markTransferCardError(const std::string& transferId, const std::string& code) {
    downloads_.erase(transferId);
    // The transfer is over (timed out, cancelled, refused): its conflict dialog goes with it.
    closeHostConflict(transferId);
    // The host refuses an upload the user answered "Don't copy": that was the user's choice.
    const bool skipped = skippedUploads_.erase(transferId) != 0;
    // Both parts are needed: the user's choice, and the refusal the host sends because of it. If
    // the session ends after a skip, the code is a different one and the card shows that error.
    // The id has already left `skippedUploads_` in either case.
    if (skipped && code == "rejected_by_remote") {
        const std::string text = Strings::FTConflictSkipped(lang);
        setStatus(text);
        if (TransferCard* card = findCard(transferId)) card->markSkipped(text);
        return;
    }
    const std::string text = TransferErrorText(code, lang);
    // Set even when the card is gone, so the user still learns why the transfer ended.
    setStatus(format("%@: %@", L(lang, "Hata", "Error"), text));
    if (TransferCard* card = findCard(transferId)) card->markError(text);
}

void FileTransferWindow::applyTransferUpdates(const std::string& transferId) {
    TransferUpdates::Pending pending = updates_->take(transferId);
    // Progress goes before the ends because updateTransferCard ignores a card that has ended; the
    // other way round, the last count gathered with an end would be lost.
    if (pending.progress) updateTransferCard(transferId, pending.progress->count, pending.progress->total);
    for (const TransferUpdates::End& end : pending.ends) {
        switch (end.kind) {
            case TransferUpdates::End::Error:
                markTransferCardError(transferId, end.error);
                break;
            case TransferUpdates::End::DownloadComplete:
                onDownloadComplete(transferId, end.name, end.localPath);
                break;
            case TransferUpdates::End::UploadComplete:
                onUploadComplete(transferId);
                break;
        }
    }
}

void FileTransferWindow::onUploadComplete(const std::string& transferId) {
    TransferCard* card = findCard(transferId);
    // A second completion, or one that follows a cancel, stops here, so the remote folder is not
    // asked for again.
    if (!card || card->ended()) return;
    // 0 keeps the size that was read from the local file when the upload was clicked.
    markTransferCardComplete(transferId, 0);
    setStatus(L(lang, "Yükleme tamamlandı", "Upload complete"));
    // The host's folder now holds the file: the pane shows it without a refresh.
    requestRemoteDirectory(remotePane_->currentPath());
}

void FileTransferWindow::endUnfinishedCards() {
    // The ids are copied first, so the loop that ends the cards does not walk `cards_` while other
    // functions work on it.
    std::vector<std::string> open;
    for (const auto& card : cards_)
        if (!card->ended()) open.push_back(card->transferId());
    for (const std::string& id : open) markTransferCardError(id, filetransfer::ViewerFileClient::kSessionEnded);
}

void FileTransferWindow::onDownloadComplete(const std::string& transferId, const std::string& name,
                                            const std::string& localPath) {
    DownloadRecord record;
    bool known = false;
    if (auto it = downloads_.find(transferId); it != downloads_.end()) {
        // The record is copied out and erased before any early return below, so it does not
        // outlive its transfer.
        record = it->second;
        known = true;
        downloads_.erase(it);
    }
    TransferCard* card = findCard(transferId);
    // A card that was removed and one that failed, which includes a cancelled one, are treated
    // alike. The file is deleted only if this window recorded the download, the download did not
    // replace anything, and the reported path is exactly the target chosen at the click.
    if (!card || card->status() == TransferCard::Failed) {
        // The user removed or cancelled the card while the client was committing the file: the
        // new file goes again. One that replaced an older file is kept, as the user had agreed.
        if (known && !record.replace && localPath == record.target) {
            ::unlink(record.target.c_str());
            Logger::log(LogLevel::Basic, kTag, "[FT] download dropped after its card went: %s", transferId.c_str());
        }
        return;
    }
    uint64_t bytes = 0;
    struct stat st {};
    // The size comes from the finished file, because the one on the card was taken from a listing
    // that may be out of date. If stat fails, 0 leaves the card's size as it is.
    if (::stat(localPath.c_str(), &st) == 0) bytes = static_cast<uint64_t>(st.st_size);
    markTransferCardComplete(transferId, bytes);
    (void)name;  // the host's name for the file; the card keeps the one the user chose
    setStatus(format("%@: %@", L(lang, "İndirildi", "Downloaded"), card->fileName()));
    // The folder is read again only if the pane still shows the one this download went to. That
    // folder was fixed at the click, so browsing elsewhere meanwhile costs no needless reading.
    if (card->downloadDestDir == localPane_->currentPath()) loadLocalDirectory(localPane_->currentPath());
}

// ---- actions -----------------------------------------------------------------------------

void FileTransferWindow::uploadClicked() {
    if (!client()) return;
    const std::vector<std::string> selection = localPane_->selectedFilePaths();
    if (selection.empty()) {
        setStatus(L(lang, "Yüklemek için sol taraftan dosya seçin", "Select a file on the left to upload"));
        return;
    }
    // Read once, so the whole batch goes to the folder shown at the click, even if the user
    // browses on while files wait in the queue.
    const std::string remoteFolder = remotePane_->currentPath();
    struct ToSend {
        std::string path;
        uint64_t size;
    };
    std::vector<ToSend> files;
    for (const std::string& path : selection) {
        const std::string name = lastComponent(path);
        struct stat st {};
        // A relative path would be resolved against the process's working directory, which has
        // nothing to do with the folder shown.
        if (path.empty() || path[0] != '/') {
            Logger::log(LogLevel::Basic, kTag, "[FT] upload skipped: invalid local path: %s", path.c_str());
            setStatus("Cannot open local file: " + name);
            continue;
        }
        // stat follows symbolic links, unlike the listing's lstat. A link shown as a file is
        // therefore sent with the content and size of its target, and a link to a folder is caught
        // by the folder test below.
        if (::stat(path.c_str(), &st) != 0) {
            Logger::log(LogLevel::Basic, kTag, "[FT] upload skipped: local file missing: %s", path.c_str());
            setStatus("Cannot open local file: " + name);
            continue;
        }
        if (S_ISDIR(st.st_mode)) continue;  // folders are never uploaded
        if (::access(path.c_str(), R_OK) != 0) {
            Logger::log(LogLevel::Basic, kTag, "[FT] upload skipped: local file unreadable: %s", path.c_str());
            setStatus("Cannot read local file: " + name);
            continue;
        }
        files.push_back({path, static_cast<uint64_t>(st.st_size)});
    }
    if (files.empty()) return;
    std::vector<std::string> ids;
    // All cards are made before the first file is queued, so the user sees the whole batch
    // waiting. `ids` grows in the order of `files`, and the last loop pairs the two by index.
    for (const ToSend& f : files) {
        ids.push_back(Client::generateFileTransferId());
        addTransferCard(ids.back(), lastComponent(f.path), true, f.size);
    }
    setStatus(format("%@: %@", L(lang, "Yükleniyor", "Uploading"), lastComponent(files.front().path)));
    for (size_t i = 0; i < files.size(); ++i) queueUpload(files[i].path, remoteFolder, ids[i]);
}

void FileTransferWindow::queueUpload(const std::string& localPath, const std::string& remoteFolder,
                                     const std::string& transferId) {
    std::weak_ptr<ClientLink> weakLink = link_;
    uploadQueue().async([weakLink, localPath, remoteFolder, transferId] {
        // The client takes one upload at a time: wait until it is free, looking again every
        // poll, and stop as soon as the window or its connection is gone.
        for (int64_t waitedMs = 0;; waitedMs += kUploadPoll.count()) {
            // Only a weak link is carried by the task, so files waiting in the queue do not keep a
            // closed window's link alive between rounds for longer than one poll.
            auto link = weakLink.lock();
            if (!link) return;
            {
                // Held across the lookup, the busy test and sendFile, so forgetClient cannot drop
                // the client between them. The inner block ends before the sleep, which releases
                // both the lock and `c`: forgetClient, called on the GTK thread, waits for one
                // round at most and not for the whole queue.
                std::lock_guard<std::mutex> lock(link->mutex);
                auto c = link->client.lock();
                if (!c) return;
                // After a wait that ran out the file is handed over all the same: the client
                // ignores it while its own upload still runs, and the card keeps waiting.
                if (!c->isFileTransferActive() || waitedMs >= kUploadWaitLimitMs) {
                    c->sendFile(localPath, remoteFolder, transferId);
                    return;
                }
            }
            // The wait adds up these sleeps alone, so the limit of 600000 ms is reached after
            // 30000 rounds of 20 ms. Sleeping blocks only the upload queue's own thread.
            std::this_thread::sleep_for(kUploadPoll);
        }
    });
}

void FileTransferWindow::downloadClicked() {
    if (!client()) return;
    const std::vector<int> rows = remotePane_->selectedRows();
    if (rows.empty()) {
        setStatus(L(lang, "İndirmek için sağ taraftan dosya seçin", "Select a file on the right to download"));
        return;
    }
    // The local pane has no path until its first listing is shown; downloads go to the home folder
    // until then.
    const std::string destination = localPane_->currentPath().empty() ? home_ : localPane_->currentPath();
    const std::string remoteFolder = remotePane_->currentPath();
    // The rows as they are now: a listing that arrives during a dialog below changes nothing.
    std::vector<files::Entry> chosen;
    for (int row : rows) {
        const files::Entry* e = remotePane_->entryAt(row);
        // Copied by value, because entryAt points into the pane's own list, which the next listing
        // replaces. Folders and the parent row are left out here.
        if (e && !e->isParent && !e->isDir) chosen.push_back(*e);
    }
    // Once the box is ticked, `remembered` answers the later conflicts of this click. With three
    // clashing files and "Don't copy" ticked at the first, the other two are skipped without a
    // dialog. Both start afresh at the next click.
    bool applyAll = false;
    int remembered = 0;
    for (const files::Entry& entry : chosen) {
        // The host names the file: a name that is not one plain component could write outside
        // the chosen folder, so it is refused before anything is asked or sent.
        if (!IsSafeLocalName(entry.name)) {
            Logger::log(LogLevel::Basic, kTag, "[FT] download refused: unsafe name from host");
            setStatus(format("%@: %@", L(lang, "Geçersiz dosya adı", "Invalid file name"), entry.name));
            continue;
        }
        const std::string remotePath = files::JoinPath(remoteFolder, entry.name);
        const std::string target = localJoin(destination, entry.name);
        bool replace = false;
        struct stat st {};
        // lstat also sees a symbolic link whose target is missing. stat would call that name free
        // although something stands there.
        if (::lstat(target.c_str(), &st) == 0) {
            int answer = remembered;
            if (!applyAll) {
                bool all = false;
                answer = promptLocalDownloadConflict(entry.name, entry.size, entry.modified, target, &all);
                if (all) {
                    applyAll = true;
                    remembered = answer;
                }
            }
            if (answer == 1) {
                setStatus(Strings::FTConflictSkipped(lang));
                continue;
            }
            // Cancel ends the whole batch, while "Don't copy" above passes over one file.
            // Downloads started in earlier rounds go on.
            if (answer != 0) break;
            replace = true;
        }
        // Looked up again: the connection may have gone while a dialog was open.
        auto c = client();
        if (!c) return;
        const std::string id = Client::generateFileTransferId();
        TransferCard* card = addTransferCard(id, entry.name, false, entry.size);
        card->downloadDestDir = destination;
        card->downloadTarget = target;
        // Noted before the client starts. `replace` is kept with the target because it decides
        // later whether a file finished after its card went may be deleted.
        downloads_[id] = {target, replace};
        setStatus(format("%@: %@", L(lang, "İndiriliyor", "Downloading"), entry.name));
        c->downloadFile(remotePath, id, target, replace);
    }
}

int FileTransferWindow::promptLocalDownloadConflict(const std::string& name, uint64_t newSize, int64_t newModified,
                                                    const std::string& existingPath, bool* applyAll) {
    uint64_t existingSize = 0;
    int64_t existingModified = 0;
    struct stat st {};
    // Follows a link, so the size and time shown are those of the file behind it. If that fails
    // both stay 0, and the dialog shows an unknown date and "0 B".
    if (::stat(existingPath.c_str(), &st) == 0) {
        existingSize = static_cast<uint64_t>(st.st_size);
        existingModified = static_cast<int64_t>(st.st_mtime);
    }
    ConflictPrompt prompt;
    prompt.heading = L(lang, "Çakışma", "Conflict");
    prompt.message = L(lang, "Bu konumda aynı isimde bir dosya zaten var.",
                       "There is already a file with the same name in this location.");
    prompt.comparison = ConflictComparison(lang, name, newSize, newModified, name, existingSize, existingModified);
    prompt.applyAllLabel = L(lang, "Tüm çakışmalar için uygula", "Do this for all conflicts");
    prompt.buttons = {L(lang, "Kopyala ve değiştir", "Copy and replace"), L(lang, "Kopyalama", "Don't copy"),
                      L(lang, "İptal", "Cancel")};
    const ConflictReply reply = options_.ask(GTK_WINDOW(window_), prompt);
    if (applyAll) *applyAll = reply.applyAll;
    // `ask` may be the caller's own function, so its answer is brought into range again: anything
    // but 0 or 1 counts as cancel.
    return reply.button == 0 || reply.button == 1 ? reply.button : 2;
}

void FileTransferWindow::showConflictDialog(const Client::FileConflictInfo& conflict) {
    const std::string& id = conflict.transferId;
    // Only an upload of this window still waiting on the host is asked about, and once.
    TransferCard* card = findCard(id);
    if (!card || !card->isUpload() || card->ended() || openConflicts_.count(id) != 0) return;
    setStatus(format("%@: %@", L(lang, "Çakışma", "Conflict"), conflict.newName));
    ConflictPrompt prompt;
    prompt.heading = L(lang, "Çakışma", "Conflict");
    prompt.message = L(lang, "Bu konumda aynı isimde bir dosya zaten var.",
                       "There is already a file with the same name in this location.");
    prompt.comparison = ConflictComparison(lang, conflict.newName, conflict.newSize, conflict.newModified,
                                           conflict.existingName, conflict.existingSize, conflict.existingModified);
    prompt.applyAllLabel = L(lang, "Tüm çakışmalar için uygula", "Do this for all conflicts");
    prompt.buttons = {L(lang, "Kopyala ve değiştir", "Copy and replace"), L(lang, "Kopyalama", "Don't copy"),
                      L(lang, "İptal", "Cancel")};
    // Every host conflict is asked on its own: the check box has no effect here.
    prompt.fromHost = true;
    // Tells this question from an earlier or later one for the same transfer. An answer that
    // carries an old number is ignored.
    const uint64_t ticket = ++conflictTicket_;
    // The entry has to exist before the opener is called, because an opener may answer before it
    // returns and answerHostConflict looks for the entry. Its closer is filled in afterwards.
    openConflicts_[id] = OpenConflict{ticket, nullptr};
    std::weak_ptr<FileTransferWindow> weak = weak_from_this();
    std::function<void()> close =
        options_.openConflict(GTK_WINDOW(window_), prompt, [weak, id, ticket](const ConflictReply& reply) {
            if (auto self = weak.lock()) self->answerHostConflict(id, ticket, reply);
        });
    // Answered (or closed) before the opener returned: nothing is left open.
    const auto still = openConflicts_.find(id);
    if (still != openConflicts_.end() && still->second.ticket == ticket) {
        still->second.close = std::move(close);
    } else if (close) {
        close();
    }
}

void FileTransferWindow::answerHostConflict(const std::string& transferId, uint64_t ticket, const ConflictReply& reply) {
    // Closed with its card: the transfer is over, and nothing is answered for it.
    const auto still = openConflicts_.find(transferId);
    if (still == openConflicts_.end() || still->second.ticket != ticket) return;
    // Erased before the client is told, so a second answer to the same question finds nothing and
    // is dropped.
    openConflicts_.erase(still);
    auto c = client();
    if (!c) return;
    if (reply.button == 0) {
        c->resolveFileConflict(transferId, "replace");
    } else {
        // Cancel is sent as "skip" too, since each host conflict concerns one upload and there is
        // no batch to stop. The id is noted first, so that the refusal the host then sends is
        // shown as skipped and not as a failure.
        skippedUploads_.insert(transferId);
        c->resolveFileConflict(transferId, "skip");
        setStatus(Strings::FTConflictSkipped(lang));
    }
}

void FileTransferWindow::closeHostConflict(const std::string& transferId) {
    const auto open = openConflicts_.find(transferId);
    if (open == openConflicts_.end()) return;
    // The closer is moved out and the entry erased before it is called, so anything the teardown
    // sets off finds no open question. It is empty while the opener has not yet returned;
    // showConflictDialog then sees that the entry is gone and closes the dialog itself.
    const std::function<void()> close = std::move(open->second.close);
    openConflicts_.erase(open);
    if (close) close();
}

void FileTransferWindow::dropHostConflicts(bool skip) {
    std::map<std::string, OpenConflict> open;
    // Swapped out first, so the member is already empty while the closers and the client run, and
    // an answer or a second call finds nothing left to do.
    open.swap(openConflicts_);
    if (open.empty()) return;
    // With `skip` false the dialogs are only closed: no answer is sent, and the cards are left for
    // the caller to end. The same happens when the client is already gone.
    auto c = skip ? client() : nullptr;
    for (auto& [id, conflict] : open) {
        if (conflict.close) conflict.close();
        if (!c) continue;
        c->resolveFileConflict(id, "skip");
        skippedUploads_.insert(id);
        // The closed window no longer hears of it: its card says now what the answer means.
        if (TransferCard* card = findCard(id); card && !card->ended()) card->markSkipped(Strings::FTConflictSkipped(lang));
    }
}

}  // namespace quorvin::ui
