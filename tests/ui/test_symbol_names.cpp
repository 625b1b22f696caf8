// Every symbol name the window code asks for must be in the symbol table: an unknown name draws
// nothing, and a button whose only face is a symbol is then an invisible button (a Remove that
// deleted a partner's whole history with one unseen click). The names are read from the ui
// sources themselves, so a name added later is checked too.
#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ui/symbols.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The source without comments (string literals kept as they are).
std::string withoutComments(const std::string& src) {
    std::string out;
    out.reserve(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        if (src[i] == '"') {
            const size_t start = i++;
            while (i < src.size() && src[i] != '"') i += src[i] == '\\' ? 2 : 1;
            out.append(src, start, i - start + 1);
        } else if (src.compare(i, 2, "//") == 0) {
            while (i < src.size() && src[i] != '\n') ++i;
            out += '\n';
        } else if (src.compare(i, 2, "/*") == 0) {
            const size_t end = src.find("*/", i + 2);
            i = end == std::string::npos ? src.size() : end + 1;
        } else {
            out += src[i];
        }
    }
    return out;
}

std::vector<std::string> symbolShapedLiterals(const std::string& text) {
    static const std::regex literal(R"re("([a-z][a-z0-9]*(?:\.[a-z0-9]+)*)")re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// The body of the brace block that opens at or after `from`.
std::string braceBlock(const std::string& src, size_t from) {
    const size_t open = src.find('{', from);
    if (open == std::string::npos) return {};
    int depth = 0;
    for (size_t i = open; i < src.size(); ++i) {
        if (src[i] == '{') ++depth;
        if (src[i] == '}' && --depth == 0) return src.substr(open, i - open + 1);
    }
    return {};
}

struct Found {
    std::string name;
    std::string where;
};

// Where a name reaches the symbol table: a call to a drawing helper (a function or lambda that
// takes a `symbol` argument, and DrawSFSymbol itself) with the name in its statement; a table of
// a struct with a `symbol` field; a function named for symbols returning names.
std::vector<Found> symbolNamesInUiSources() {
    std::map<fs::path, std::string> sources;
    for (const auto& entry : fs::directory_iterator(fs::path(QUORVIN_SOURCE_DIR) / "ui")) {
        const auto ext = entry.path().extension();
        if (entry.path().filename() == "symbols.cpp" || (ext != ".cpp" && ext != ".h")) continue;
        sources[entry.path()] = withoutComments(readFile(entry.path()));
    }
    std::set<std::string> helpers{"DrawSFSymbol"};
    std::set<std::string> tables;
    static const std::regex helperDecl(R"re((\w+)\s*(?:=\s*\[[^\]]*\]\s*)?\([^()]*const char\*\s*symbol\w*)re");
    static const std::regex tableField(R"re(struct\s+(\w+)\s*\{[^}]*const char\*\s*symbol\w*\s*;)re");
    for (const auto& [path, src] : sources) {
        for (std::sregex_iterator it(src.begin(), src.end(), helperDecl), end; it != end; ++it) helpers.insert((*it)[1]);
        for (std::sregex_iterator it(src.begin(), src.end(), tableField), end; it != end; ++it) tables.insert((*it)[1]);
    }
    // One pattern for every way in: a helper's call, or the declaration of a table of a struct with
    // a symbol field.
    std::string alternatives;
    for (const auto& h : helpers) {
        if (!alternatives.empty()) alternatives += '|';
        alternatives += "\\b";
        alternatives += h;
        alternatives += "\\s*\\(";
    }
    for (const auto& t : tables) alternatives += "|\\b" + t + "\\s+\\w+\\s*\\[\\s*\\]";
    const std::regex symbolContext(alternatives);
    std::vector<Found> found;
    for (const auto& [path, src] : sources) {
        const std::string file = path.filename().string();
        std::stringstream statements(src);
        std::string statement;
        while (std::getline(statements, statement, ';')) {
            if (statement.find('"') == std::string::npos || !std::regex_search(statement, symbolContext)) continue;
            for (auto& name : symbolShapedLiterals(statement)) found.push_back({name, file});
        }
        static const std::regex symbolFunction(R"re(\b\w*Symbol\s*\(\s*int\w*\s+\w+\s*\)\s*\{)re");
        for (std::sregex_iterator it(src.begin(), src.end(), symbolFunction), end; it != end; ++it) {
            for (auto& name : symbolShapedLiterals(braceBlock(src, static_cast<size_t>(it->position())))) {
                found.push_back({name, file});
            }
        }
    }
    return found;
}

TEST(SymbolNames, EveryNameTheWindowsDrawIsInTheTableAndLeavesInk) {
    const auto found = symbolNamesInUiSources();
    std::set<std::string> names;
    for (const auto& f : found) names.insert(f.name);
    // The scan itself must keep seeing the ways names are given: a helper call, a struct table, a
    // page symbol function, and the names that were once missing.
    for (const char* expected : {"trash", "lifepreserver", "arrow.up.circle.fill", "arrow.down.to.line",
                                 "arrow.triangle.2.circlepath", "speaker.slash", "line.3.horizontal", "gearshape.fill",
                                 "person.crop.rectangle", "chevron.down"}) {
        EXPECT_TRUE(names.count(expected)) << "the scan no longer finds \"" << expected << "\"";
    }
    for (const auto& f : found) {
        EXPECT_TRUE(symbolKnown(f.name)) << f.where << " draws the symbol \"" << f.name << "\", which the table lacks";
    }
    // Each drawing leaves ink in its box.
    for (const auto& name : names) {
        if (!symbolKnown(name)) continue;
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
        cairo_t* cr = cairo_create(surface);
        drawSymbol(cr, name, {0, 0, 40, 40}, {1, 1, 1, 1}, 24);
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        int inked = 0;
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 40; ++x) inked += data[y * stride + x * 4 + 3] > 128;
        }
        EXPECT_GT(inked, 20) << "\"" << name << "\" draws (almost) nothing";
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
}

}  // namespace
}  // namespace quorvin
