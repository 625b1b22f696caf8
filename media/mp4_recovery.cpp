/*
 * Turns a journal path into a finished MP4 in one pass: claim the journal under an exclusive lock,
 * parse it into an index, cut the MP4 to the video that index covers, then let the muxer resume
 * and close it. The MP4 is not modified until the index has parsed. The journal is unlinked only
 * after a successful close or when nothing can be finished from it.
 */
#include "media/mp4_recovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/mp4_journal.h"
#include "media/mp4_muxer.h"

namespace quorvin::media {

Mp4RecoveryResult finishInterruptedMp4(const std::string& journalPath) {
    Mp4RecoveryResult result;
    const size_t suffix = std::strlen(kMp4JournalSuffix);
    // A bare suffix is refused too, and the size test comes first so the subtraction cannot wrap.
    if (journalPath.size() <= suffix || journalPath.compare(journalPath.size() - suffix, suffix, kMp4JournalSuffix) != 0) {
        result.why = "not a journal's name";
        return result;
    }
    result.mp4Path = journalPath.substr(0, journalPath.size() - suffix);
    const int fd = ::open(journalPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        result.outcome = Mp4RecoveryResult::Outcome::InUse;
        result.why = "the journal was finished meanwhile";
        return result;
    }
    if (fd < 0) {
        result.outcome = Mp4RecoveryResult::Outcome::Failed;
        result.why = std::string("cannot open the journal: ") + std::strerror(errno);
        return result;
    }
    // Holds the lock until every return path is done, including the unlinks.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result.outcome = Mp4RecoveryResult::Outcome::InUse;
        result.why = "a running recording writes it";
        return result;
    }
    // Gone meanwhile (its recording closed it just before the lock was taken): nothing to do.
    struct stat byName {}, byFd {};
    // The lock follows the open file, not its name, so the name must still lead to the same inode.
    if (::stat(journalPath.c_str(), &byName) != 0 || ::fstat(fd, &byFd) != 0 || byName.st_ino != byFd.st_ino) {
        result.outcome = Mp4RecoveryResult::Outcome::InUse;
        result.why = "the journal was finished meanwhile";
        return result;
    }
    const auto giveUp = [&](std::string why) {
        ::unlink(journalPath.c_str());
        result.outcome = Mp4RecoveryResult::Outcome::Unusable;
        result.why = std::move(why);
        return result;
    };
    std::vector<uint8_t> bytes;
    if (!readMp4JournalFile(fd, bytes, &result.why)) return giveUp(result.why);
    struct stat mp4 {};
    // Only a plain file is cut and rewritten, never what a link points to.
    if (::lstat(result.mp4Path.c_str(), &mp4) != 0 || !S_ISREG(mp4.st_mode)) return giveUp("the recording's file is gone");
    std::string why;
    const auto index = parseMp4Journal(bytes.data(), bytes.size(), static_cast<uint64_t>(mp4.st_size), &why);
    if (!index) return giveUp(why);
    // Keeps everything up to the end of the indexed video: with mdatStart 32 and videoBytes 1000,
    // 32 + 16 + 1000 = 1048 bytes.
    auto sink = reopenMp4FileSink(result.mp4Path, index->head.mdatStart + 16 + index->videoBytes);
    Mp4Muxer muxer(index->head.narrowLimit);
    // The journal stays on failure, so a later call can try again from the same index.
    if (!sink || !muxer.resume(std::move(sink), *index) || !muxer.close()) {
        result.outcome = Mp4RecoveryResult::Outcome::Failed;
        result.why = "the recording's file could not be written";
        return result;
    }
    ::unlink(journalPath.c_str());
    result.outcome = Mp4RecoveryResult::Outcome::Completed;
    result.videoSamples = index->video.size();
    result.audioSamples = index->audio.size();
    // Milliseconds to seconds: a last dts of 12500 gives 12.5, without that picture's own
    // duration.
    result.seconds = index->video.back().dts / 1000.0;
    return result;
}

}  // namespace quorvin::media
