// Asking the user for a file or a folder. Linux: GtkFileChooserNative, which goes through the
// desktop portal where there is one (a sandboxed or non-GTK desktop shows its own chooser).
// Headless: a scripted backend that answers from a queue and records what it was asked.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::platform {

enum class PickKind { Folder, File };

struct FilePickRequest {
    PickKind kind = PickKind::File;
    std::string title;        // the chooser's title (its message)
    std::string acceptLabel;  // the accept button's text; empty: the toolkit's own
    bool createFolders = false;
    // Files only: what may be chosen. A file matches when its type is one of `mimeTypes` or
    // its name one of `patterns` ("*.png"); both empty: any file.
    std::vector<std::string> mimeTypes;
    std::vector<std::string> patterns;
};

// The chosen path, or nullopt when the user cancelled or the chooser could not be shown.
using FilePickDone = std::function<void(std::optional<std::string> path)>;

// Main thread only.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Shows the chooser for the application's active window and returns; `done` runs exactly
    // once on the main thread (the headless backend runs it before returning).
    virtual void pick(const FilePickRequest& request, FilePickDone done) = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<FilePicker> filePicker();
// Null restores the headless backend.
void installFilePicker(std::shared_ptr<FilePicker> backend);

namespace headless {

// Answers each pick with the next scripted answer (a cancel once the script is used up) and
// records the requests. Thread-safe, though picks come from the main thread.
class ScriptedFilePicker final : public FilePicker {
public:
    void pick(const FilePickRequest& request, FilePickDone done) override;
    // The answer of a later pick: a path, or nullopt for a cancel.
    void answer(std::optional<std::string> path);
    std::vector<FilePickRequest> requests() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::optional<std::string>> answers_;
    std::vector<FilePickRequest> requests_;
};

std::shared_ptr<FilePicker> makeFilePicker();

}  // namespace headless

namespace linux_backend {
// GtkFileChooserNative, modal to the active toplevel window; GTK must be initialised.
std::shared_ptr<FilePicker> makeGtkFilePicker();
}  // namespace linux_backend

}  // namespace quorvin::platform
