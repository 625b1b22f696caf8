// The stored copy of the profile photo: a byte-for-byte copy of the picked file in the data
// folder, named "profile.<the picked file's extension>" ("png" without one). The copy goes to a
// temporary file that is renamed over the old copy, so a failed copy keeps the old photo, and
// picking the stored copy itself copies nothing.
#pragma once

#include <optional>
#include <string>

namespace quorvin {

// The stored copy's file name for a picked file.
std::string profilePhotoFileName(const std::string& source);

struct StoredProfilePhoto {
    std::string path;                  // the copy, or the source itself when the copy failed
    std::optional<std::string> error;  // why the copy failed
};

// Copies `source` into `folder` (created when missing).
StoredProfilePhoto storeProfilePhoto(const std::string& source, const std::string& folder);

}  // namespace quorvin
