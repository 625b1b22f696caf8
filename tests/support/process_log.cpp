/*
 * Reads back what the process-wide logger has written since a remembered point, across its file
 * rotations. The first call to get() sets up the logger and the paths of three generations. mark()
 * then stores a byte offset together with the inode it applies to, and sinceMark() finds that
 * inode among the generations and joins the text from the offset through the current file.
 * lastLogLines() filters that text down to a few matching lines.
 */
#include "support/process_log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <sstream>
#include <vector>

#include "base/logger.h"
#include "support/temp_dir.h"

namespace quorvin::test {

ProcessLog& ProcessLog::get() {
    static ProcessLog log;
    return log;
}

ProcessLog::ProcessLog() {
    std::string tmpl = "/tmp/quorvin-log-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) dir_ = buf.data();
    ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    ::setenv("QUORVIN_LOG_ASYNC", "0", 1);
    Logger::init(2);
    path_ = Logger::instance().logPath(0);
    for (int g = 0; g < 3; ++g) generations_[g] = Logger::instance().logPath(g);
}

namespace {

// Identifies a file by its inode, which a rename keeps. A missing file gives 0, the value
// markedFile_ has before any mark.
unsigned long long fileId(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

}  // namespace

std::string ProcessLog::sinceMark() const {
    Logger::instance().flushNow();  // direct mode flushes only basic lines at once
    if (markedFile_ == 0) return readText(path_);  // no mark yet: the file as it stands
    // Read again when the logger rotated while this read: every generation is then one older.
    for (;;) {
        const unsigned long long current = fileId(generations_[0]);
        // With the mark at byte 500 of a file that has since become generation 1, this takes
        // generation 1 from byte 500, then all of generation 0.
        int marked = 0;
        while (marked < 3 && fileId(generations_[marked]) != markedFile_) ++marked;
        std::string out;
        if (marked == 3) {
            // The marked file is gone (rotated out, or never seen): all that is left.
            marked = 2;
        } else {
            const std::string first = readText(generations_[marked]);
            out = mark_ <= first.size() ? first.substr(mark_) : first;
            --marked;
        }
        for (int g = marked; g >= 0; --g) out += readText(generations_[g]);
        if (fileId(generations_[0]) == current) return out;
    }
}

void ProcessLog::mark() {
    Logger::instance().flushNow();
    // Repeats until the inode is the same before and after the read, so offset and inode describe
    // one file.
    for (;;) {
        const unsigned long long current = fileId(path_);
        mark_ = readText(path_).size();
        markedFile_ = current;
        if (fileId(path_) == current) return;
    }
}

std::string lastLogLines(std::initializer_list<const char*> keys, size_t keep) {
    std::istringstream lines(ProcessLog::get().sinceMark());
    std::deque<std::string> kept;
    std::string line;
    while (std::getline(lines, line)) {
        for (const char* key : keys) {
            if (line.find(key) != std::string::npos) {
                // A line that matches several keys is kept once.
                kept.push_back(line.substr(0, 300));
                if (kept.size() > keep) kept.pop_front();
                break;
            }
        }
    }
    std::string out;
    for (const std::string& l : kept) out += l + "\n";
    return out;
}

}  // namespace quorvin::test
