// One upload or download in the file-transfer window's transfer list: an icon, the file name, a
// size line, a status line with the speed, and a dismiss button. The window feeds it progress,
// completion and errors and decides what the dismiss button does. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ui/file_transfer_format.h"

namespace quorvin::ui {

class TransferCard {
public:
    // Skipped: the user chose not to copy over an existing file; over, and not an error.
    enum Status : int32_t { Waiting = 0, Running = 1, Finished = 2, Failed = 3, Skipped = 4 };
    static constexpr int kHeight = 62;

    TransferCard(std::string transferId, std::string fileName, bool isUpload, uint64_t totalBytes, int32_t lang);
    ~TransferCard();
    TransferCard(const TransferCard&) = delete;
    TransferCard& operator=(const TransferCard&) = delete;

    GtkWidget* widget() const { return root_; }

    // Bytes done of `total` at `nowSeconds` (a monotonic clock): running, with the speed of the
    // last window of at least 0.3 s.
    void updateProgress(uint64_t bytes, uint64_t total, double nowSeconds);
    void markComplete();
    // Empty: the general failure text.
    void markError(const std::string& text);
    // The user's own choice ended it (`text` says which), in the quiet colour.
    void markSkipped(const std::string& text);
    // Finished, failed or skipped: no progress or completion changes it any more.
    bool ended() const { return status_ == Finished || status_ == Failed || status_ == Skipped; }
    // What the dismiss button does (the window's cancel-or-remove).
    std::function<void(const std::string& transferId)> onDismiss;
    void dismissClicked();

    const std::string& transferId() const { return transferId_; }
    const std::string& fileName() const { return fileName_; }
    bool isUpload() const { return isUpload_; }
    Status status() const { return status_; }
    uint64_t bytesTransferred() const { return bytesTransferred_; }
    uint64_t totalBytes() const { return totalBytes_; }
    void setTotalBytes(uint64_t total) { totalBytes_ = total; }
    void setBytesTransferred(uint64_t bytes) { bytesTransferred_ = bytes; }
    const std::string& errorMsg() const { return errorMsg_; }
    double currentSpeed() const { return speed_.speed(); }

    // A download's local folder and the full target chosen (and conflict-checked) at the
    // click: the only path the download may be written to.
    std::string downloadDestDir;
    std::string downloadTarget;

    // What the labels show (tests and the window's status line read them).
    std::string sizeText() const;
    std::string statusText() const;
    // The icon's name and the colour class of the icon and the status line.
    const std::string& iconName() const { return iconName_; }
    const std::string& colourClass() const { return colourClass_; }

private:
    void setStatusText(const std::string& text, const char* colourClass);
    void updateIcon();

    std::string transferId_;
    std::string fileName_;
    bool isUpload_ = false;
    Status status_ = Waiting;
    uint64_t bytesTransferred_ = 0;
    uint64_t totalBytes_ = 0;
    std::string errorMsg_;
    int32_t lang_ = 0;
    files::SpeedMeter speed_;
    std::string iconName_;
    std::string colourClass_;
    std::string statusColourClass_;

    GtkWidget* root_ = nullptr;
    GtkWidget* icon_ = nullptr;
    GtkWidget* nameLabel_ = nullptr;
    GtkWidget* sizeLabel_ = nullptr;
    GtkWidget* statusLabel_ = nullptr;
    GtkWidget* dismissButton_ = nullptr;
};

}  // namespace quorvin::ui
