// The rule the both-languages tests apply to what one screen showed in Turkish and in English:
// a text shown the same in both must be one that is the same in both languages — numbers and
// codes, the product's name, units, key caps, names of file formats — or data of the user or a
// peer that the screen merely shows (names, codes, file names), which the caller names.
#pragma once

#include <glib.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvin::test {

// Words that read the same in Turkish and in English.
inline const std::set<std::string, std::less<>>& sameInBothWords() {
    static const std::set<std::string, std::less<>> words = {
        // the product's wordmark
        "Quorvin", "QUORVIN",
        // the languages, each named in its own language, and the maker's country and address
        "Türkçe", "English", "TR", "EN", "Türkiye", "quorvin.io",
        // words both languages use: a network port, a proxy, the platform and the system, a
        // computer, a transfer, a beta, a video format
        "Port", "Proxy", "proxy", "Platform", "Linux", "x86-64", "PC", "Transfer", "Beta", "MP4",
        // units and figures
        "ms", "Mbps", "B", "KiB", "MiB", "GiB", "KiB/s", "MiB/s", "GiB/s", "B/s",
        // a version's prefix ("v1.2.0"; alone where the walk has no updater to name one)
        "v",
        // file formats and protocols
        "PDF", "HTML", "CSS", "CSV", "JSON", "XML", "Video", "IP", "URL", "HTTP", "HTTPS", "SOCKS5",
        // key caps, as printed on either language's keyboard
        "Home", "End", "Num", "Scroll", "Lock", "Print", "Scrn", "Pause", "Break", "Insert", "Ctrl", "Alt", "Del",
        "F10", "F11", "F12", "F13", "F14", "F15", "F16"};
    return words;
}

inline bool hasLetter(std::string_view s) {
    const gchar* p = s.data();
    const gchar* end = s.data() + s.size();
    while (p < end) {
        if (g_unichar_isalpha(g_utf8_get_char(p))) return true;
        p = g_utf8_next_char(p);
    }
    return false;
}

// The text with every piece of `data` and the product's name taken out (a blank in each place).
// An initial or a short code (under three bytes) goes only when it is the whole text.
inline std::string withoutData(std::string text, const std::vector<std::string>& data) {
    std::vector<std::string> pieces = data;
    pieces.push_back("Quorvin Viewer");
    // The longest first, so a name is not cut up by a shorter one inside it.
    std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& d : pieces) {
        if (d.empty()) continue;
        if (d.size() < 3) {
            if (text == d) return " ";
            continue;
        }
        // Built afresh rather than replaced in place, and again while a blank put in makes a new
        // piece with what stands around it.
        while (text.find(d) != std::string::npos) {
            std::string out;
            size_t from = 0;
            for (size_t at; (at = text.find(d, from)) != std::string::npos; from = at + d.size()) {
                out.append(text, from, at - from);
                out.push_back(' ');
            }
            out.append(text, from, std::string::npos);
            text = std::move(out);
        }
    }
    return text;
}

// True when `text` may stand unchanged in both languages: with every piece of `data` taken
// out, each word left is a same-in-both word, a tier code ("P7"), or has no letter at all.
inline bool legitimatelyTheSame(const std::string& shown, const std::vector<std::string>& data) {
    const std::string text = withoutData(shown, data);
    std::string word;
    auto wordOk = [](const std::string& w) {
        if (w.empty() || !hasLetter(w)) return true;
        // A path, "/home/..." or "~/...".
        if (w[0] == '/' || w.rfind("~/", 0) == 0) return true;
        // Brackets, marks and separators around a word do not make it a word of a language.
        std::string core = w;
        const auto trim = [](char c) {
            return std::string_view("()[]<>,.:;!?\"'*+-/|").find(c) != std::string_view::npos;
        };
        while (!core.empty() && trim(core.front())) core.erase(core.begin());
        while (!core.empty() && trim(core.back())) core.pop_back();
        if (core.empty()) return true;
        if (sameInBothWords().count(core)) return true;
        // Keys held together, "Ctrl+Alt+Del".
        if (core.find('+') != std::string::npos) {
            size_t from = 0;
            for (size_t plus; (plus = core.find('+', from)) != std::string::npos; from = plus + 1) {
                if (!sameInBothWords().count(core.substr(from, plus - from))) return false;
            }
            return sameInBothWords().count(core.substr(from)) > 0;
        }
        // A size in pixels, "1920x1080".
        if (std::any_of(core.begin(), core.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            std::all_of(core.begin(), core.end(), [](char c) { return (c >= '0' && c <= '9') || c == 'x'; }))
            return true;
        // Seconds by their international symbol, "27s".
        if (core.size() >= 2 && core.back() == 's' &&
            std::all_of(core.begin(), core.end() - 1, [](char c) { return c >= '0' && c <= '9'; }))
            return true;
        if (core.size() >= 2 && core[0] == 'P' &&
            std::all_of(core.begin() + 1, core.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return true;
        return !hasLetter(core);
    };
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!wordOk(word)) return false;
            word.clear();
        } else {
            word += c;
        }
    }
    return wordOk(word);
}

// The words of a text, split at blanks.
inline std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text + " ") {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// Texts drawn in the same place in both languages that differ yet share a word of a language:
// half translated ("Hata: Unknown error" beside "Error: Unknown error"). The lists must be the
// same screen drawn in the same order; of lists of different lengths nothing is said.
inline std::vector<std::string> halfTranslated(const std::vector<std::string>& turkish,
                                               const std::vector<std::string>& english,
                                               const std::vector<std::string>& data) {
    std::set<std::string> out;
    if (turkish.size() != english.size()) return {};
    for (size_t i = 0; i < turkish.size(); ++i) {
        if (turkish[i] == english[i]) continue;
        const auto enWords = wordsOf(withoutData(english[i], data));
        for (const std::string& w : wordsOf(withoutData(turkish[i], data))) {
            if (std::find(enWords.begin(), enWords.end(), w) == enWords.end()) continue;
            if (!legitimatelyTheSame(w, {})) out.insert(turkish[i] + "  |  " + english[i]);
        }
    }
    return {out.begin(), out.end()};
}

// The texts shown in both languages that should not be: those in both lists that are not
// legitimately the same.
inline std::vector<std::string> untranslated(const std::vector<std::string>& turkish,
                                             const std::vector<std::string>& english,
                                             const std::vector<std::string>& data) {
    const std::set<std::string> en(english.begin(), english.end());
    std::set<std::string> out;
    for (const std::string& t : turkish) {
        if (en.count(t) && !legitimatelyTheSame(t, data)) out.insert(t);
    }
    return {out.begin(), out.end()};
}

}  // namespace quorvin::test
