// settings.json: a lenient typed reader (old files wrote some flags and numbers as text) and an
// atomic pretty-printed writer. The unattended password is protected on the way out and turned
// back into plain text on the way in.
#include "app/app_settings.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/identity.h"
#include "base/paths.h"

namespace quorvin {

std::string defaultLanguage(const std::function<const char*(const char*)>& lookup) {
    static constexpr const char* kSources[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::string first;
    for (const char* name : kSources) {
        const char* value = lookup ? lookup(name) : nullptr;
        if (value == nullptr || *value == '\0') continue;
        first = value;
        // LANGUAGE lists several languages; the first one is the preferred one.
        first = first.substr(0, first.find(':'));
        break;
    }
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return first.rfind("tr", 0) == 0 ? "tr" : "en";
}

std::string defaultLanguage() {
    return defaultLanguage([](const char* name) -> const char* { return std::getenv(name); });
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool settingsTextToBool(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

int32_t settingsTextToInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kLimit) value = kLimit;  // saturate; more digits cannot bring it back
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

}  // namespace quorvin

namespace {

using StringField = std::string AppSettingsData::*;
using BoolField = bool AppSettingsData::*;
using IntField = int32_t AppSettingsData::*;

struct FieldSpec {
    const char* key;
    std::variant<StringField, BoolField, IntField> member;
};

// The file's keys, exactly as older builds wrote them; existing files depend on every spelling.
const FieldSpec kFields[] = {
    {"serverHost", &AppSettingsData::serverHost},
    {"serverPort", &AppSettingsData::serverPort},
    {"proxyHost", &AppSettingsData::proxyHost},
    {"proxyPort", &AppSettingsData::proxyPort},
    {"showRemoteCursor", &AppSettingsData::showRemoteCursor},
    {"matchRemoteResolution", &AppSettingsData::matchRemoteResolution},
    {"multiMonitorSeparate", &AppSettingsData::multiMonitorSeparate},
    {"allowRemoteResolutionChange", &AppSettingsData::allowRemoteResolutionChange},
    {"clipboardSync", &AppSettingsData::clipboardSync},
    {"blockRemoteInput", &AppSettingsData::blockRemoteInput},
    {"audioStreaming", &AppSettingsData::audioStreaming},
    {"keyboardMode", &AppSettingsData::keyboardMode},
    {"unattendedEnabled", &AppSettingsData::unattendedEnabled},
    {"unattendedPassword", &AppSettingsData::unattendedPassword},
    {"autoLockOnDisconnect", &AppSettingsData::autoLockOnDisconnect},
    {"blankScreenDuringSession", &AppSettingsData::blankScreenDuringSession},
    {"ipWhitelist", &AppSettingsData::ipWhitelist},
    {"language", &AppSettingsData::language},
    {"launchAtLogin", &AppSettingsData::launchAtLogin},
    {"minimizeToMenuBar", &AppSettingsData::minimizeToMenuBar},
    {"loggingLevel", &AppSettingsData::loggingLevel},
    {"betaChannel", &AppSettingsData::betaChannel},
    {"autoRecordSessions", &AppSettingsData::autoRecordSessions},
    {"recordingSavePath", &AppSettingsData::recordingSavePath},
    {"recordingDisplayIndex", &AppSettingsData::recordingDisplayIndex},
    {"displayNameMode", &AppSettingsData::displayNameMode},
    {"nickname", &AppSettingsData::nickname},
    {"profilePicturePath", &AppSettingsData::profilePicturePath},
};
static_assert(std::size(kFields) == 28);

constexpr char kPasswordKey[] = "unattendedPassword";

// A JSON number as a 32-bit integer: fractions cut toward zero, out-of-range values saturated.
int32_t numberToInt(const nlohmann::json& v) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int32_t>(u);
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        return i < kMin ? kMin : i > kMax ? kMax : static_cast<int32_t>(i);
    }
    double d = std::trunc(v.get<double>());
    if (!(d >= kMin)) return kMin;  // also catches NaN
    if (d > kMax) return kMax;
    return static_cast<int32_t>(d);
}

void readField(AppSettingsData& data, const FieldSpec& field, const nlohmann::json& v) {
    if (auto* s = std::get_if<StringField>(&field.member)) {
        if (v.is_string()) data.*(*s) = v.get<std::string>();
    } else if (auto* b = std::get_if<BoolField>(&field.member)) {
        if (v.is_boolean()) data.*(*b) = v.get<bool>();
        else if (v.is_number()) data.*(*b) = v.get<double>() != 0.0;
        else if (v.is_string()) data.*(*b) = quorvin::settingsTextToBool(v.get<std::string>());
    } else if (auto* i = std::get_if<IntField>(&field.member)) {
        if (v.is_number()) data.*(*i) = numberToInt(v);
        else if (v.is_string()) data.*(*i) = quorvin::settingsTextToInt(v.get<std::string>());
    }
}

// The password in protected form as the file holds it now, or "" when there is none.
std::string storedPassword(const std::string& path) {
    std::string text;
    if (!quorvin::paths::readFile(path, text)) return {};
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return {};
    auto it = doc.find(kPasswordKey);
    if (it == doc.end() || !it->is_string()) return {};
    std::string value = it->get<std::string>();
    return quorvin::isProtectedCredential(value) ? value : std::string();
}

}  // namespace

AppSettings::AppSettings() { load(); }

std::string AppSettings::settingsDir() { return quorvin::paths::getUserDataDir(); }

std::string AppSettings::settingsPath() { return settingsDir() + "/settings.json"; }

std::vector<std::string> AppSettings::keyNames() {
    std::vector<std::string> names;
    for (const FieldSpec& f : kFields) names.emplace_back(f.key);
    return names;
}

void AppSettings::load() {
    static_cast<AppSettingsData&>(*this) = AppSettingsData{};
    // The key is looked at before the file is read, so the password is judged against the key
    // that existed when it could have been written.
    quorvin::CredentialReader credentials;
    const std::string path = settingsPath();
    std::string text;
    if (!quorvin::paths::readFile(path, text)) {
        std::printf("[AppSettings] No settings file, using defaults\n");
        return;
    }
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
        std::printf("[AppSettings] Parse error\n");
        return;
    }
    for (const FieldSpec& field : kFields) {
        auto it = doc.find(field.key);
        if (it != doc.end()) readField(*this, field, *it);
    }
    unattendedPassword = credentials.decrypt(unattendedPassword);
    std::printf("[AppSettings] Loaded from %s\n", path.c_str());
}

bool AppSettings::save() const {
    const std::string dir = settingsDir();
    quorvin::paths::makeDirs(dir, 0700, /*tighten=*/true);

    nlohmann::json doc = nlohmann::json::object();
    for (const FieldSpec& field : kFields) {
        std::visit([&](auto member) { doc[field.key] = this->*member; }, field.member);
    }
    const quorvin::CredentialWriter credentials(!unattendedPassword.empty());
    if (!credentials.ok()) {
        // Writing "" would leave unattended access on without its password, and report success.
        std::fprintf(stderr, "[AppSettings] Not saved: the unattended password cannot be protected\n");
        return false;
    }
    std::string stored = credentials.encrypt(unattendedPassword);
    if (stored.empty() && credentials.keepsStoredValues()) stored = storedPassword(settingsPath());
    doc[kPasswordKey] = stored;

    std::string out;
    try {
        out = doc.dump(2);  // throws on text that is not valid UTF-8
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    out.push_back('\n');
    const std::string path = settingsPath();
    if (!quorvin::paths::writeFileAtomic(path, out, 0600)) return false;
    std::printf("[AppSettings] Saved to %s\n", path.c_str());
    return true;
}
