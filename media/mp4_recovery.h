// Finishing a recording whose program ended without closing it (killed, crashed, power lost):
// its file is cut back to the last complete entry of its journal (media/mp4_journal.h) and the
// writer (media/mp4_muxer.h) closes it from there, as it would have closed it then.
#pragma once

#include <cstddef>
#include <string>

namespace quorvin::media {

// How finishing an interrupted recording went.
struct Mp4RecoveryResult {
    enum class Outcome {
        Completed,  // the file plays, up to the last entry; the journal is gone
        InUse,      // a running recording holds the journal: left alone
        Unusable,   // nothing to finish from (damaged head, no picture, no file): journal removed
        Failed,     // the file could not be written: journal kept for the next start
    };
    Outcome outcome = Outcome::Unusable;
    std::string mp4Path;
    std::string why;  // for the log, when not completed
    size_t videoSamples = 0;
    size_t audioSamples = 0;
    double seconds = 0;  // the last picture's time
};

// Finishes the recording of one journal: the file is cut back to the entry's video, the sound
// and the movie box are written behind it as a normal close would, and the journal is removed.
Mp4RecoveryResult finishInterruptedMp4(const std::string& journalPath);

}  // namespace quorvin::media
