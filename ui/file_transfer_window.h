// The file-transfer window of one viewer connection: this computer's folders on the left, the
// host's on the right, the transfer list with one card per transfer at the right edge, and a
// one-line status strip. It speaks to the host only through the connection's file-transfer
// client, which it holds weakly and looks up on every use: the connection may go at any time.
// The Upload and Download buttons, the local overwrite prompt and the host's conflict dialog
// live here too.
//
// Threads: everything runs on the main thread, except the upload queue's tasks (one serial
// queue for the process) and the local folder listing (the global pool). The client's slots
// arrive on its threads; they copy their arguments and post to the main queue holding the
// window weakly, a transfer's progress and ends gathered per transfer (TransferUpdates) so
// that one task per transfer waits. `ClientLink::mutex` guards the client handle between the
// main thread, which alone changes it, and the upload tasks, which use the client only while
// holding it.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "filetransfer/viewer_file_client.h"
#include "ui/file_browser_pane.h"
#include "ui/transfer_card.h"
#include "ui/transfer_updates.h"

namespace quorvin::ui {

// What a conflict dialog asks, and the user's answer.
struct ConflictPrompt {
    std::string heading;     // "Conflict"
    std::string message;     // there is already a file of that name
    std::string comparison;  // the source and the existing file, with their times and sizes
    std::string applyAllLabel;
    std::vector<std::string> buttons;  // copy and replace, don't copy, cancel
    bool fromHost = false;             // the host's conflict (the check box then has no effect)
};
struct ConflictReply {
    int button = 2;  // 0 the first button, 1 the second, anything else cancel
    bool applyAll = false;
};
// Asks modally over `parent` (may be null) and returns the answer: only for what the user's own
// click asks (a download over a local file). The GTK dialog by default; tests script the answers.
using ConflictAsker = std::function<ConflictReply(GtkWindow* parent, const ConflictPrompt& prompt)>;
ConflictReply askConflictWithDialog(GtkWindow* parent, const ConflictPrompt& prompt);
// Asks without waiting, for the host's conflict (a peer's word never runs a nested main loop):
// shows the question over `parent` (may be null) and returns at once. `answered` runs at most
// once, on the main thread, with the user's answer (closing the dialog by its frame is Cancel).
// The function returned closes the dialog unanswered (`answered` is then never called); it may
// be called again, or after the dialog has gone with its parent. The GTK dialog ("response"
// signal, no gtk_dialog_run) by default; tests script it.
using ConflictOpener = std::function<std::function<void()>(GtkWindow* parent, const ConflictPrompt& prompt,
                                                           std::function<void(const ConflictReply&)> answered)>;
std::function<void()> openConflictDialog(GtkWindow* parent, const ConflictPrompt& prompt,
                                         std::function<void(const ConflictReply&)> answered);
// A short notice that does not wait for its answer.
using NoticeShower = std::function<void(GtkWindow* parent, const std::string& heading, const std::string& detail)>;
void showNoticeDialog(GtkWindow* parent, const std::string& heading, const std::string& detail);

// "Unknown" for 0; otherwise the local date (medium) and time (short), in English.
std::string FormatDateReadable(int64_t secondsSince1970);
// The same in the interface language (0 Turkish, other English): "14 Kas 2023 22:13", "Bilinmiyor".
std::string FormatDateReadable(int64_t secondsSince1970, int32_t lang);
// The dialogs' comparison: the source block, an empty line, the existing block; " (newer)" on
// the later time and " (larger)" on the bigger size, neither for equal values.
std::string ConflictComparison(int32_t lang, const std::string& newName, uint64_t newSize, int64_t newModified,
                               const std::string& existingName, uint64_t existingSize, int64_t existingModified);
// A host-supplied name that may be used as one local path component: not empty, not "." or
// "..", and without "/", "\" or NUL.
bool IsSafeLocalName(const std::string& name);
// The user's text for a transfer's error code (or the host's own error text as it came).
std::string TransferErrorText(const std::string& code, int32_t lang);
// The user's text for a listing's error: the client's own codes in `lang`, the host's text as
// it came.
std::string ListingErrorText(const std::string& error, int32_t lang);

class FileTransferWindow final : public std::enable_shared_from_this<FileTransferWindow> {
public:
    using Client = quorvin::filetransfer::ViewerFileClient;

    struct Options {
        ConflictAsker ask;        // the local conflicts; empty: the GTK dialog
        ConflictOpener openConflict;  // the host's conflicts; empty: the GTK dialog
        NoticeShower notice;      // empty: a GTK message dialog
        std::string localHome;    // empty: the user's home folder
    };

    static constexpr int kHeaderHeight = 55;
    static constexpr int kBottomBarHeight = 26;
    static constexpr int kTransferPanelWidth = 220;
    static constexpr int kMinWidth = 1100;
    static constexpr int kMinHeight = 500;

    // Builds the (hidden) window and installs the client's slots.
    static std::shared_ptr<FileTransferWindow> create(std::weak_ptr<Client> client, Options options = {});
    ~FileTransferWindow();
    FileTransferWindow(const FileTransferWindow&) = delete;
    FileTransferWindow& operator=(const FileTransferWindow&) = delete;

    // Set before showWindow: 0 Turkish, other English.
    int32_t lang = 0;

    // Fills the slots again, resets both panes to their home folders, shows the window and
    // lists both sides (the host's only once its file channel is open).
    void showWindow();
    // Hides the window and empties the client's slots; transfers go on, the cards stay.
    void close();
    // The connection is gone: the client is forgotten (every later use finds none), the
    // window closes and its buttons stay off.
    void detach();
    // Only the first step of detach, from any thread: no later use reaches the client.
    void forgetClient();
    // The host turned file transfer off: closes, with a short notice when it was on screen.
    void closeForRevokedPermission();

    bool isVisible() const;
    bool attached() const;
    GtkWidget* window() const { return window_; }
    FileBrowserPane& localPane() { return *localPane_; }
    FileBrowserPane& remotePane() { return *remotePane_; }
    // Newest first.
    const std::vector<std::unique_ptr<TransferCard>>& cards() const { return cards_; }
    TransferCard* findCard(const std::string& transferId) const;
    std::string statusText() const;
    GtkWidget* uploadButton() const { return uploadButton_; }
    GtkWidget* downloadButton() const { return downloadButton_; }
    GtkWidget* transferList() const { return transferScroll_; }
    // Local listings finished (applied or failed), for tests to wait on.
    uint64_t localListingsDone() const { return localListingsDone_; }
    // Transfers whose progress or end from the client waits for the main thread.
    size_t waitingTransferUpdates() const { return updates_->waiting(); }

    // ---- what the user does ----
    void uploadClicked();
    void downloadClicked();
    // The dismiss button: a waiting or running transfer is cancelled, a finished or failed
    // card is removed.
    void cancelOrDismiss(const std::string& transferId);
    void loadLocalDirectory(const std::string& path);
    void requestRemoteDirectory(const std::string& path);

private:
    struct ClientLink {
        std::mutex mutex;
        std::weak_ptr<Client> client;
    };
    struct DownloadRecord {
        std::string target;
        bool replace = false;
    };
    struct LocalListing;

    FileTransferWindow(std::weak_ptr<Client> client, Options options);
    std::shared_ptr<Client> client() const;
    void buildWindow();
    // The window's three bands, top to bottom; each returns its box for the window to pack.
    GtkWidget* buildHeader();
    GtkWidget* buildMiddle();
    GtkWidget* buildTransferColumn();
    GtkWidget* buildStatusStrip();
    void applyLang();
    void wireCallbacks();
    void setStatus(const std::string& text);
    void applyLocalListing(const std::string& path, uint64_t ticket, const LocalListing& listing);

    // ---- the client's events, on the main thread ----
    void onListing(const std::string& path, const std::vector<Client::DirEntry>& entries, const std::string& error);
    // What `updates_` holds of `transferId`: its newest progress, then its ends in order.
    void applyTransferUpdates(const std::string& transferId);
    void onDownloadComplete(const std::string& transferId, const std::string& name, const std::string& localPath);
    void onUploadComplete(const std::string& transferId);
    // Every card still waiting or running ends as stopped by the session's end.
    void endUnfinishedCards();
    // One dialog per transfer, for an upload card still waiting: a second conflict for it while
    // its dialog is open changes nothing.
    void showConflictDialog(const Client::FileConflictInfo& conflict);
    // The user's answer to the host's conflict of `transferId` (the dialog `ticket` opened).
    void answerHostConflict(const std::string& transferId, uint64_t ticket, const ConflictReply& reply);
    // Its transfer is over: its dialog closes unanswered.
    void closeHostConflict(const std::string& transferId);
    // Every host conflict dialog closes; with `skip` (the window closes while the session goes
    // on) each is answered with the safe "skip" (the host's file is kept, as with no window to
    // ask) and its card ends as skipped.
    void dropHostConflicts(bool skip);

    // ---- cards ----
    TransferCard* addTransferCard(const std::string& transferId, const std::string& name, bool isUpload,
                                  uint64_t totalBytes);
    void removeTransferCard(const std::string& transferId);
    void updateTransferCard(const std::string& transferId, int32_t count, int32_t total);
    void markTransferCardComplete(const std::string& transferId, uint64_t bytes);
    void markTransferCardError(const std::string& transferId, const std::string& code);

    // 0 copy and replace, 1 don't copy, 2 cancel.
    int promptLocalDownloadConflict(const std::string& name, uint64_t newSize, int64_t newModified,
                                    const std::string& existingPath, bool* applyAll);
    void queueUpload(const std::string& localPath, const std::string& remoteFolder, const std::string& transferId);

    std::shared_ptr<ClientLink> link_ = std::make_shared<ClientLink>();
    // The transfers' progress and ends from the client's threads, until the main thread takes
    // them (the client's slots hold it too).
    std::shared_ptr<TransferUpdates> updates_;
    Options options_;
    std::string home_;
    int32_t requestCounter_ = 0;
    uint64_t localTicket_ = 0;
    uint64_t localListingsDone_ = 0;
    std::map<std::string, DownloadRecord> downloads_;
    // The host conflicts whose dialog is open, by transfer id: the dialog's ticket (an answer of
    // an older dialog is not this one's) and what closes it.
    struct OpenConflict {
        uint64_t ticket = 0;
        std::function<void()> close;
    };
    std::map<std::string, OpenConflict> openConflicts_;
    uint64_t conflictTicket_ = 0;
    // Uploads whose host conflict the user answered "Don't copy": the host's refusal that
    // follows ends them as skipped, not failed.
    std::set<std::string> skippedUploads_;

    GtkWidget* window_ = nullptr;
    GtkWidget* localDeviceLabel_ = nullptr;
    GtkWidget* remoteDeviceLabel_ = nullptr;
    GtkWidget* uploadButton_ = nullptr;
    GtkWidget* downloadButton_ = nullptr;
    GtkWidget* panes_ = nullptr;
    GtkWidget* transferTitle_ = nullptr;
    GtkWidget* transferScroll_ = nullptr;
    GtkWidget* cardsBox_ = nullptr;
    GtkWidget* statusLabel_ = nullptr;
    std::unique_ptr<FileBrowserPane> localPane_;
    std::unique_ptr<FileBrowserPane> remotePane_;
    std::vector<std::unique_ptr<TransferCard>> cards_;
};

}  // namespace quorvin::ui
