// The receiving end of one transfer on disk: a private temporary file beside the target that
// collects the chunks as they arrive and is renamed over the target only once complete, so a
// cut-off transfer never leaves a half-written file under the real name. The folder is held
// open from the start, so swapping the folder (or a symlink on its path) after the check
// cannot redirect the file. While open, the temporary file holds an exclusive advisory lock:
// that is how a later sweep of the folder tells a live transfer's file (of this or another
// program copy) from one a killed transfer left behind.
//
// Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

namespace quorvin::filetransfer {

class PartialFile {
public:
    // Writes bytes at an offset as pwrite(2) does (tests inject a failing disk through it).
    using WriteFn = std::function<ssize_t(int fd, const std::byte* data, size_t length, off_t offset)>;

    PartialFile() = default;
    ~PartialFile();
    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&& other) noexcept;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Opens `folder` and creates a hidden 0600 temporary file in it for the later `name`, and
    // sweeps the folder's stale temporary files (sweepStalePartFiles). `name` must already be a
    // safe last component. False (with errno's text in `error`) when the folder cannot be
    // opened or written.
    bool open(const std::string& folder, const std::string& name, std::string& error);
    bool isOpen() const { return fd_ >= 0; }

    // Appends one chunk. False on a write error (the file is then useless).
    bool append(const std::byte* data, size_t length);
    // Replaces pwrite for this file's appends; empty restores it.
    void setWriter(WriteFn writer) { writer_ = std::move(writer); }
    uint64_t bytesWritten() const { return written_; }

    // Gives the file the user's usual mode and renames it to its name. With `replace` false an
    // existing file of that name is left alone and the commit fails ("File already exists"),
    // so a file that appeared after the conflict check is never overwritten unasked.
    bool commit(bool replace, std::string& error);
    // Removes the temporary file (a no-op once committed or never opened).
    void discard();

    const std::string& targetPath() const { return targetPath_; }

private:
    int dirFd_ = -1;
    int fd_ = -1;
    std::string tempName_;
    std::string name_;
    std::string targetPath_;
    uint64_t written_ = 0;
    WriteFn writer_;
};

// True for a name this program gives its temporary files: "." + name + ".part-" + 16
// lower-case hex digits. Nothing else in a folder is ever swept.
bool isPartFileName(const std::string& name);
// Removes the temporary files of ours in `folder` that no transfer owns: named as ours, regular
// files, unlocked, and unchanged for a minute (so one created a moment ago, before its owner
// took its lock, is never taken). Returns how many went.
size_t sweepStalePartFiles(const std::string& folder);

// The stat-like facts a listing or a conflict report needs.
struct FileFacts {
    bool exists = false;
    bool isDir = false;
    uint64_t size = 0;
    int64_t modified = 0;  // whole seconds since 1970, 0 when unknown
};
// lstat: a symbolic link is described as itself.
FileFacts factsOf(const std::string& path);

// "a" + "/" + "b", with no doubled "/".
std::string joinPath(const std::string& folder, const std::string& name);
// $HOME, else the password database's home folder, else "/".
std::string homeFolder();

}  // namespace quorvin::filetransfer
