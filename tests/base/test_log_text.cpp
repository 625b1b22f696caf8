#include <gtest/gtest.h>

#include <string>

#include "base/log_text.h"

namespace {

TEST(PrintableForLog, ControlCharactersCannotStartANewRecord) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain reason", "plain reason"},
        {"evil\n2026-01-01 [Basic] forged", "evil?2026-01-01 [Basic] forged"},
        {std::string("a\r\tb\x1b[31m\x7f", 10), "a??b?[31m?"},
        {std::string("nul\0after", 9), "nul?after"},
        {"T\xC3\xBCrk\xC3\xA7" "e", "T\xC3\xBCrk\xC3\xA7" "e"},  // UTF-8 stays as it is
        {"csi\xC2\x9B" "31m nel\xC2\x85", "csi?31m nel?"},          // C1 controls
        {"line\xE2\x80\xA8para\xE2\x80\xA9", "line?para?"},       // separators
        // Bidirectional overrides, embeddings, isolates and marks: a name that ends in
        // ".exe" must not show as one ending in ".txt".
        {"invoice\xE2\x80\xAEtxt.exe", "invoice?txt.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "????"},
        {"\xE2\x81\xA6" "a\xE2\x81\xA7" "b\xE2\x81\xA8" "c\xE2\x81\xA9", "?a?b?c?"},
        {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "???"},
        // Neighbours of those stay: U+00A0, U+2027, U+202F, U+2065, U+2070, U+061B.
        {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xB0\xD8\x9B",
         "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xB0\xD8\x9B"},
        {"cut\xE2\x80", "cut\xE2\x80"},  // a sequence cut short is no override
    };
    for (const auto& c : cases) EXPECT_EQ(quorvin::printableForLog(c.in), c.out) << c.in;
}

TEST(PrintableForLog, LongTextsAreCutOutsideACharacter) {
    EXPECT_EQ(quorvin::printableForLog(std::string(500, 'x'), 10), std::string(10, 'x') + "...");
    EXPECT_EQ(quorvin::printableForLog("abcdefghij", 10), "abcdefghij");
    // "é" is two bytes; a cut after its first byte backs off to before it.
    EXPECT_EQ(quorvin::printableForLog("abcdefghi\xC3\xA9xyz", 10), "abcdefghi...");
    EXPECT_EQ(quorvin::printableForLog("", 10), "");
}

}  // namespace
