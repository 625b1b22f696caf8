/*
 * Turns a record's timestamp into a phrase for its age, and puts blanks into codes or takes them
 * out. For the age, recordTimeToUnix reads the fields with scanInt, normalises year and month, and
 * counts days with daysFromCivil; relativeTime then subtracts the result from now and picks a unit
 * by fixed limits. Bad input is not reported: reading stops there and the fields read so far are
 * still converted.
 */
#include "ui/text_format.h"

#include <cctype>
#include <cstdio>
#include <limits>

#include "base/clock.h"
#include "ui/text_field.h"
#include "ui/theme.h"

namespace quorvin {

namespace {

// One "%d" conversion: leading white space, an optional sign, then at least one digit. The
// value saturates at the int range instead of overflowing.
bool scanInt(std::string_view s, size_t& pos, int& out) {
    // Works on a copy of `pos`, so a failed scan leaves both `pos` and `out` untouched.
    size_t i = pos;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    int64_t v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        // Once v exceeds the int maximum, further digits are passed over but not added, so v
        // cannot overflow and `pos` still ends after the whole number. 2147483648 is clamped to
        // 2147483647 below.
        if (v <= static_cast<int64_t>(std::numeric_limits<int>::max())) v = v * 10 + (s[i] - '0');
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<int>::max()) v = std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) v = std::numeric_limits<int>::min();
    out = static_cast<int>(v);
    pos = i;
    return true;
}

// Rounds down where plain division rounds towards zero: -1 by 12 gives -1, not 0. `b` must not be
// 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1 to 12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so a leap day comes last and needs no special case. 1970-01-01
    // becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// `fmt` must hold exactly one %lld, as n is the only argument. Results longer than 63 bytes are
// cut.
std::string format(const char* fmt, long long n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, n);
    return buf;
}

}  // namespace

int64_t recordTimeToUnix(std::string_view timestamp) {
    int fields[6] = {0, 0, 0, 0, 0, 0};
    static constexpr char kSeparators[5] = {'-', '-', 'T', ':', ':'};
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        if (!scanInt(timestamp, pos, fields[i])) break;
        // No separator is checked after the seconds, so a "Z" or anything else there is ignored.
        if (i == 5) break;
        if (pos >= timestamp.size() || timestamp[pos] != kSeparators[i]) break;
        ++pos;
    }
    // Month 0 is December of the year before, day 0 the last day of the month before, and so
    // on: the same normalisation as a calendar-time conversion.
    const int64_t months = static_cast<int64_t>(fields[0]) * 12 + (fields[1] - 1);
    // Year 2024 with month 0 is 24287 months, giving year 2023 and month 12; month 13 gives
    // January 2025.
    const int64_t year = floorDiv(months, 12);
    const int64_t month = months - year * 12 + 1;
    const int64_t days = daysFromCivil(year, month, 1) + (static_cast<int64_t>(fields[2]) - 1);
    return days * 86400 + static_cast<int64_t>(fields[3]) * 3600 + static_cast<int64_t>(fields[4]) * 60 + fields[5];
}

std::string relativeTime(std::string_view timestamp, int32_t lang, int64_t nowUnixSeconds) {
    const double d = static_cast<double>(nowUnixSeconds) - static_cast<double>(recordTimeToUnix(timestamp));
    const bool en = lang == Theme::LangEnglish;
    if (d < 60) return en ? "Just now" : "Az önce";
    if (d < 3600) return format(en ? "%lld min ago" : "%lld dk önce", static_cast<long long>(d / 60));
    if (d < 86400) return format(en ? "%lldh ago" : "%llds önce", static_cast<long long>(d / 3600));
    if (d < 172800) return en ? "Yesterday" : "Dün";
    const long long days = static_cast<long long>(d / 86400);
    if (days <= 29) return format(en ? "%lld days ago" : "%lld gün önce", days);
    // A month is a block of 30 days here: 59 days give 1, 60 give 2.
    return format(en ? "%lld months ago" : "%lld ay önce", days / 30);
}

std::string relativeTime(std::string_view timestamp, int32_t lang) {
    return relativeTime(timestamp, lang, floorDiv(platform::clock().wallMs(), 1000));
}

std::string groupedCode(std::string_view code) {
    const std::string clean = utf8::sanitize(code);
    std::string out;
    out.reserve(clean.size() + clean.size() / 3);
    size_t index = 0;
    for (size_t i = 0; i < clean.size(); ++index) {
        const size_t start = i;
        i = utf8::next(clean, i);
        // `index` counts characters and i counts bytes, so a multi-byte character fills one place
        // in its group.
        if (index > 0 && index % 3 == 0) out.push_back(' ');
        out.append(clean, start, i - start);
    }
    return out;
}

std::string groupedNineCharacterCode(std::string_view code) {
    if (utf8::codePoints(code) != 9) return std::string(code);
    return groupedCode(code);
}

std::string codeWithoutBlanks(std::string_view code) {
    std::string out;
    for (char c : code) {
        if (c != ' ') out.push_back(c);
    }
    return out;
}

}  // namespace quorvin
