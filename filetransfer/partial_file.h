// The receiving end of one transfer on disk: a private temporary file beside the target that
// collects the chunks as they arrive and is renamed over the target only once complete, so a
// cut-off transfer never leaves a half-written file under the real name. The folder is held
// open from the start, so swapping the folder (or a symlink on its path) after the check
// cannot redirect the file.
//
// Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvin::filetransfer {

class PartialFile {
public:
    PartialFile() = default;
    ~PartialFile();
    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&& other) noexcept;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Opens `folder` and creates a hidden 0600 temporary file in it for the later `name`.
    // `name` must already be a safe last component. False (with errno's text in `error`) when
    // the folder cannot be opened or written.
    bool open(const std::string& folder, const std::string& name, std::string& error);
    bool isOpen() const { return fd_ >= 0; }

    // Appends one chunk. False on a write error (the file is then useless).
    bool append(const std::byte* data, size_t length);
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
};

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
