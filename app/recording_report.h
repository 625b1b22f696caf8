// How the host's automatic recording of a session went, as the host tells its user: it runs, or
// why it does not, with the folder it was to be written into.
#pragma once

#include <string>

namespace quorvin {

struct RecordingReport {
    enum class Outcome {
        Started,
        FolderMissing,    // the save path names no folder
        NotAFolder,       // the save path names a file
        FolderNotMade,    // the desktop's video folder was missing and could not be made
        CaptureFailed,    // the display to record could not be captured
        FileNotMade,      // no file could be created in the folder
        NoVideoEncoder,   // no video encoder could be opened for the recording
    };
    Outcome outcome = Outcome::Started;
    std::string folder;    // as used: "~/" expanded, the desktop's video folder for an empty path
    int displayIndex = 0;  // the host display it records (or was to record)
};

}  // namespace quorvin
