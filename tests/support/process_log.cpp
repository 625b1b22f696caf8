#include "support/process_log.h"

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
}

std::string ProcessLog::sinceMark() const {
    Logger::instance().flushNow();  // direct mode flushes only basic lines at once
    const std::string all = readText(path_);
    return mark_ <= all.size() ? all.substr(mark_) : all;
}

void ProcessLog::mark() {
    Logger::instance().flushNow();
    mark_ = readText(path_).size();
}

std::string lastLogLines(std::initializer_list<const char*> keys, size_t keep) {
    std::istringstream lines(ProcessLog::get().sinceMark());
    std::deque<std::string> kept;
    std::string line;
    while (std::getline(lines, line)) {
        for (const char* key : keys) {
            if (line.find(key) != std::string::npos) {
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
