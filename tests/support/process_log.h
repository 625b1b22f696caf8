// Captures what the process-wide logger writes: on first use it points the log folder at a
// private temporary folder, selects direct mode and starts the logger at level 2. The logger
// rotates its file past a few MiB (a long repeated run gets there): what was written since the
// mark is then read from the generations the marked file became, so no line is lost in between.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace quorvin::test {

class ProcessLog {
public:
    static ProcessLog& get();
    // Everything written since the last mark().
    std::string sinceMark() const;
    void mark();
    const std::string& path() const { return path_; }

private:
    ProcessLog();
    std::string dir_;
    std::string path_;
    std::string generations_[3];  // the current file, then the older ones the logger keeps
    size_t mark_ = 0;
    unsigned long long markedFile_ = 0;  // the file the mark is in (its inode), 0: none
};

// The last `keep` lines written since the mark that contain one of `keys` (each cut to 300
// characters), for a failure's message.
std::string lastLogLines(std::initializer_list<const char*> keys, size_t keep);

// How often `what` stands in `text` (a log read since a mark, say).
inline size_t occurrences(const std::string& text, const std::string& what) {
    if (what.empty()) return 0;
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace quorvin::test
