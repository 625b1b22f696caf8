/*
 * Turns paths, sizes, times and counts into the texts a file-transfer window shows. The path
 * helpers read the separator from the path itself: they ask whether it is a root and whether it
 * looks like a Windows path, and every later cut or join follows from that. Type lookup and row
 * order share one byte-wise lower-casing. Only two things keep state between calls, the capped
 * list of folders left and the speed measurement, and neither takes a lock.
 */
#include "ui/file_transfer_format.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

namespace quorvin::ui::files {

namespace {

// Works byte by byte, so a letter that takes several bytes in UTF-8 is not folded as one letter.
// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A kind of file by its name in each language (Turkish, English).
struct Kind {
    const char* turkish;
    const char* english;
};

// Built on the first call and shared from then on. Keys must be lower case, because TypeName
// lower-cases the extension before it looks here.
const std::map<std::string, Kind>& typeTable() {
    static const std::map<std::string, Kind> table = [] {
        std::map<std::string, Kind> t;
        auto add = [&t](Kind kind, std::initializer_list<const char*> exts) {
            for (const char* e : exts) t[e] = kind;
        };
        add({"Arşiv", "Archive"}, {"7z", "gz", "rar", "tar", "zip"});
        add({"Ses", "Audio"}, {"aac", "flac", "mp3", "wav"});
        add({"Video", "Video"}, {"avi", "mkv", "mov", "mp4"});
        add({"Görüntü", "Image"}, {"bmp", "gif", "ico", "jpeg", "jpg", "png", "svg", "webp"});
        add({"Uygulama", "Application"}, {"app", "exe"});
        add({"Belge", "Document"}, {"doc", "docx"});
        add({"Disk Görüntüsü", "Disk Image"}, {"dmg", "iso"});
        add({"Betik", "Script"}, {"js", "py", "sh"});
        add({"Hesap Tablosu", "Spreadsheet"}, {"xls", "xlsx"});
        add({"Sunum", "Presentation"}, {"ppt"});
        add({"Metin", "Text"}, {"txt"});
        add({"Günlük", "Log"}, {"log"});
        // Formats go by their names in both languages.
        add({"PDF", "PDF"}, {"pdf"});
        add({"HTML", "HTML"}, {"html"});
        add({"CSS", "CSS"}, {"css"});
        add({"CSV", "CSV"}, {"csv"});
        add({"JSON", "JSON"}, {"json"});
        add({"XML", "XML"}, {"xml"});
        return t;
    }();
    return table;
}

std::string printf2(const char* format, double value, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value, unit);
    return buf;
}

}  // namespace

bool IsRootPath(const std::string& path) {
    if (path.empty() || path == "/") return true;
    if (path.size() == 2 && path[1] == ':') return true;
    return path.size() == 3 && path[1] == ':' && path[2] == '\\';
}

bool IsWindowsStylePath(const std::string& path) {
    if (path.empty()) return false;
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return true;
    if (path.rfind("\\\\", 0) == 0) return true;
    return path.find('\\') != std::string::npos;
}

// The base alone picks the separator: "C:\" and "a.txt" give "C:\a.txt", "C:\Users" and "a.txt"
// give "C:\Users\a.txt". With "/" the doubled slashes go, so "/srv//" and "/a.txt" give
// "/srv/a.txt".
std::string JoinPath(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    if (name.empty()) return base;
    if (IsWindowsStylePath(base)) return base.back() == '\\' ? base + name : base + "\\" + name;
    std::string b = base;
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    std::string n = name;
    while (!n.empty() && n.front() == '/') n.erase(n.begin());
    return b == "/" ? "/" + n : b + "/" + n;
}

std::string ParentPath(const std::string& path) {
    if (IsRootPath(path)) return {};
    if (IsWindowsStylePath(path)) {
        std::string p = path;
        while (!p.empty() && p.back() == '\\' && !IsRootPath(p)) p.pop_back();
        const auto slash = p.rfind('\\');
        std::string parent = slash == std::string::npos ? std::string() : p.substr(0, slash);
        // Cutting "C:\Users" at its last backslash leaves "C:", which Windows reads as the drive's
        // current folder; the backslash put back makes it the root "C:\".
        if (parent.size() == 2 && parent[1] == ':') parent += '\\';
        return parent;
    }
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string FormatDate(int64_t seconds) {
    if (seconds == 0) return {};
    const time_t t = static_cast<time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) return {};
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return buf;
}

std::string FormatFileSize(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const double kib = static_cast<double>(bytes) / 1024.0;
    if (kib < 1024) return printf2("%.2f %s", kib, "KiB");
    const double mib = kib / 1024.0;
    if (mib < 1024) return printf2("%.2f %s", mib, "MiB");
    return printf2("%.2f %s", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0), "GiB");
}

std::string FormatSpeed(double bps) {
    if (bps < 1024) return printf2("%.0f %s", bps, "B/s");
    const double kib = bps / 1024.0;
    if (kib < 1024) return printf2("%.2f %s", kib, "KiB/s");
    return printf2("%.2f %s", kib / 1024.0, "MiB/s");
}

std::string FormatProgress(uint64_t done, uint64_t total) {
    if (total == 0) return FormatFileSize(done);
    char pct[32];
    std::snprintf(pct, sizeof pct, "(%.1f%%)", static_cast<double>(done) / static_cast<double>(total) * 100.0);
    return FormatFileSize(done) + " / " + FormatFileSize(total) + " " + pct;
}

std::string TypeName(const std::string& name, bool isDir, quorvin::Theme::Lang lang) {
    if (isDir) return lang == quorvin::Theme::LangTurkish ? "Klasör" : "Folder";
    const auto dot = name.rfind('.');
    // The last dot decides, so "a.tar.gz" is looked up as "gz". A name without a dot, one that
    // only starts with it (".profile") and one that ends in it have no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return lang == quorvin::Theme::LangTurkish ? "Dosya" : "File";
    const std::string ext = name.substr(dot + 1);
    const auto& table = typeTable();
    const bool turkish = lang == quorvin::Theme::LangTurkish;
    if (auto it = table.find(lower(ext)); it != table.end()) return turkish ? it->second.turkish : it->second.english;
    return upper(ext) + (turkish ? " Dosyası" : " File");
}

void SortEntries(std::vector<Entry>& entries) {
    // Each test answers only when the two rows differ in it, which keeps the strict ordering the
    // sort relies on. Names that differ only in case keep the order they came in.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.isParent != b.isParent) return a.isParent;
        if (a.isDir != b.isDir) return a.isDir;
        return lower(a.name) < lower(b.name);
    });
}

void PathHistory::leave(const std::string& current, const std::string& next) {
    if (current == next) return;
    paths_.push_back(current);
    if (paths_.size() > kCap) paths_.erase(paths_.begin());
}

std::string PathHistory::back() {
    if (paths_.empty()) return {};
    // Moved out before pop_back destroys it. An empty result may also be a stored "", so a caller
    // that must tell the two apart asks empty() first.
    std::string last = std::move(paths_.back());
    paths_.pop_back();
    return last;
}

double SpeedMeter::sample(uint64_t bytes, double now) {
    // A time of 0 marks that no count was taken yet, so `now` must be positive. With 1000000 bytes
    // at 10.0 s, a count at 10.2 s changes nothing, and 2000000 bytes at 10.5 s give 1000000 / 0.5
    // = 2000000 bytes per second.
    if (lastTime_ <= 0) {
        lastTime_ = now;
        lastBytes_ = bytes;
        return speed_;
    }
    const double elapsed = now - lastTime_;
    if (elapsed <= kWindowSeconds) return speed_;
    const int64_t delta = static_cast<int64_t>(bytes) - static_cast<int64_t>(lastBytes_);
    if (delta >= 0) speed_ = static_cast<double>(delta) / elapsed;
    lastBytes_ = bytes;
    lastTime_ = now;
    return speed_;
}

}  // namespace quorvin::ui::files
