/*
 * Builds a diagnostic report from one context and posts it as a multipart form. submitManualReport
 * drives the path: it fills the context from the request, the settings and the device, has the
 * bundle built (metadata as JSON, log tails as text), lets planUpload decide on address and token,
 * and hands the request to the global queue. Log text goes through redactLine line by line before
 * it joins the attachment. A refusal travels back as a short word in the plan, and the callback
 * then gets it without a request being made. Reading the logs and building the body happen on the
 * calling thread; the upload itself is the queued part.
 */
#include "updates/problem_report.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string_view>

#include "app/app_settings.h"
#include "app/identity.h"
#include "base/checked_json.h"
#include "base/clock.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/paths.h"
#include "platform/dispatch.h"

namespace quorvin::diagnostics {
namespace {

constexpr char kDefaultServerHost[] = "signal.quorvin.io";
constexpr int64_t kUploadTimeoutMs = 30'000;
constexpr size_t kLoggedBodyBytes = 512;
// 16 hexadecimal digits of 4 bits are 64 bits. Shorter words stay readable, so sizes, ports and
// short codes in the logs keep their use.
constexpr size_t kMinIdHexDigits = 16;
constexpr std::string_view kRedactedId = "[id]";

// The buffer must hold the whole result, because strftime leaves its contents undefined when the
// text does not fit. The two formats used here need 15 and 20 characters plus the terminator.
// gmtime_r writes into the local tm, so calls from several threads do not share a result.
std::string utcFormat(const char* fmt) {
    const time_t now = static_cast<time_t>(platform::clock().wallMs() / 1000);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// Changes A to Z and nothing else, whatever the locale, so the bytes of UTF-8 text pass through
// unaltered and the length stays the same.
std::string lowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Keeps the figures in the attachment at six decimals, 12.5 becoming 12.500000. snprintf cuts an
// enormous value to 63 characters instead of overrunning the buffer.
std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// The host comes without port and without the brackets of an IPv6 literal. The rest starts at the
// first slash, question mark or hash sign and is empty when the address ends with its authority.
struct ParsedUrl {
    std::string scheme, host, rest;
    bool userInfo = false;
};

// Only absolute http(s) addresses with a host count; anything else is an invalid endpoint.
std::optional<ParsedUrl> parseUrl(const std::string& url) {
    ParsedUrl p;
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return std::nullopt;
    p.scheme = lowerAscii(url.substr(0, sep));
    if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
    // Spaces and control characters are refused anywhere in the address, so no line break can get
    // from here into a request or a log line.
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return std::nullopt;
    }
    const size_t start = sep + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    p.rest = end == std::string::npos ? "" : url.substr(end);
    // The last @ ends the user information, so a password that holds an @ itself does not shift
    // the host: in a@b@host the host is host.
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
        p.userInfo = true;
        authority = authority.substr(at + 1);
    }
    // An IPv6 literal has colons of its own, so the port cannot be found by the first colon. For
    // [::1]:8080 the closing bracket is at index 4, and three characters from index 1 give ::1.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        p.host = authority.substr(1, close - 1);
    } else {
        p.host = authority.substr(0, authority.find(':'));
    }
    if (p.host.empty()) return std::nullopt;
    return p;
}

bool isLoopbackHost(const std::string& host) {
    const std::string h = lowerAscii(host);
    if (h == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string hostName() {
    // One byte more than gethostname may fill, and zeroed, so the name is terminated even if the
    // system cuts it without a terminator.
    char name[257] = {};
    if (::gethostname(name, 256) != 0) return {};
    return name;
}

}  // namespace

// The table may hold mixed case such as pwHash because lineLooksSensitive lowers each entry before
// the search. An entry matches anywhere in a line, also inside a longer word, so a short new entry
// can blank many harmless lines.
const std::vector<std::string>& needles() {
    // The first twelve are the original list; the rest are the WebRTC credentials and the
    // signaling session id used for resumption, which the connection logs can carry.
    static const std::vector<std::string> table = {
        "password", "unattended", "token",    "secret",    "authorization", "bearer ",
        "x-quorvin-diagnostics-token", "relaytoken", "pwHash", "pwhash", "credential", "clipboard",
        "ice-pwd", "ice-ufrag", "fingerprint", "sessionid",
    };
    return table;
}

std::string utcTimestampCompact() { return utcFormat("%Y%m%d-%H%M%S"); }
std::string utcTimestampIso() { return utcFormat("%Y-%m-%dT%H:%M:%SZ"); }

nlohmann::json buildMetadata(const ManualReportContext& c) {
    nlohmann::json m = nlohmann::json::object();
    // Unknown figures go out as JSON null, so the negative defaults of the context do not reach
    // the server as measurements. A value of 0 counts as known here.
    auto orNull = [](bool known, const nlohmann::json& v) { return known ? v : nlohmann::json(nullptr); };
    m["source"] = c.source;
    m["role"] = c.role;
    m["severity"] = "user_report";
    m["eventCode"] = "manual_report";
    m["message"] = c.message.empty() ? "Manual diagnostic report" : c.message;
    m["deviceId"] = c.deviceId;
    m["deviceName"] = c.deviceName;
    m["platform"] = c.platform;
    m["osVersion"] = c.osVersion;
    m["appVersion"] = c.appVersion;
    m["build"] = c.build;
    m["route"] = orNull(!c.route.empty(), c.route);
    m["routeType"] = orNull(!c.route.empty(), c.route);
    m["profileTier"] = orNull(c.profileTier >= 0, c.profileTier);
    m["bitrateMbps"] = orNull(c.bitrateMbps >= 0, c.bitrateMbps);
    m["rttMs"] = orNull(c.rttMs >= 0, c.rttMs);
    m["eventFingerprint"] = c.source + ":" + c.role + ":" + c.deviceId + ":" + utcTimestampCompact();
    nlohmann::ordered_json inner;
    inner["createdUtc"] = utcTimestampIso();
    inner["manual"] = true;
    // This field is a string that contains JSON, not a nested object, so its quotes appear escaped
    // once the outer metadata is dumped.
    m["metadataJson"] = inner.dump();
    return m;
}

// Oldest first, so the tails read in the order of time when buildAttachmentText appends them one
// after the other.
std::vector<std::string> defaultLogPaths() {
    const std::string dir = paths::getLogDir();
    return {dir + "/quorvin.2.log", dir + "/quorvin.1.log", dir + "/quorvin.log"};
}

// Cuts at the last slash or backslash, which keeps the folders of the user's machine out of the
// attachment headings. A path without either comes back whole.
std::string basenameForDisplay(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The line must already be in lower case, as redactLine passes it; a capital letter in it would
// hide a match.
bool lineLooksSensitive(const std::string& lowerLine) {
    for (const auto& n : needles()) {
        if (lowerLine.find(lowerAscii(n)) != std::string::npos) return true;
    }
    return false;
}

namespace {

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool allHex(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isHex); }

// A run of letters, digits and '-' with its identifiers replaced: a hexadecimal word of 64 bits
// or more (the server's session and request ids, and every other random id of this program) and
// a UUID.
std::string withoutIds(std::string_view run) {
    // Splitting keeps empty parts, so a--b gives a, an empty part and b, and joining them with
    // dashes restores the run exactly.
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t dash = run.find('-', at);
        parts.push_back(run.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
        if (dash == std::string_view::npos) break;
        at = dash + 1;
    }
    static constexpr size_t kUuidGroups[] = {8, 4, 4, 4, 12};
    // The UUID test comes first because its longest group has 12 digits, below the 16 that the
    // word test needs; word by word a UUID would stay whole.
    if (parts.size() == 5) {
        bool uuid = true;
        for (size_t i = 0; i < 5; ++i) uuid = uuid && parts[i].size() == kUuidGroups[i] && allHex(parts[i]);
        if (uuid) return std::string(kRedactedId);
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '-';
        // Judges the parts separately: session-0123456789abcdef becomes session-[id]. A purely
        // decimal word of 16 digits also counts, as its digits are hexadecimal too.
        out += parts[i].size() >= kMinIdHexDigits && allHex(parts[i]) ? std::string(kRedactedId) : std::string(parts[i]);
    }
    return out;
}

}  // namespace

std::string redactIds(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        // Separators, line feeds included, are copied one by one. A dash here is copied as well,
        // so a run starts with a letter or digit, though it may end with a dash.
        if (!isAlnum(line[i])) {
            out += line[i++];
            continue;
        }
        size_t end = i;
        while (end < line.size() && (isAlnum(line[end]) || line[end] == '-')) ++end;
        out += withoutIds(std::string_view(line).substr(i, end - i));
        i = end;
    }
    return out;
}

// The needle test sees the line before identifiers are replaced, and a hit drops the whole line,
// since the place of the secret within it is not known. The marker brings its own line feed,
// matching the lines that readTailRedacted passes in.
std::string redactLine(const std::string& line) {
    if (lineLooksSensitive(lowerAscii(line))) return "[REDACTED sensitive log line]\n";
    return redactIds(line);
}

std::string readTailRedacted(const std::string& path, size_t maxBytes) {
    // Opening at the end makes tellg return the size. An empty file and a failed tellg (-1) both
    // give an empty text, which buildAttachmentText reports as not found or empty.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    const auto usize = static_cast<size_t>(size);
    // Keeps the end of the file, where the newest lines are. With 600000 bytes and a limit of
    // 524288, reading starts at 75712, and that number also appears in the truncation note.
    const size_t start = usize <= maxBytes ? 0 : usize - maxBytes;
    in.seekg(static_cast<std::streamoff>(start));
    std::string data(usize - start, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // The file may have shrunk since its size was taken; without this cut the unread remainder
    // would stay in the text as zero bytes.
    data.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    std::string out;
    if (start > 0) out = "[... truncated first " + std::to_string(start) + " bytes ...]\n";
    if (data.empty()) return out;
    size_t at = 0;
    // When the data ends in a line feed, the position reaches data.size(), the search finds
    // nothing and the loop leaves through the break without adding a blank line.
    while (at <= data.size()) {
        const size_t nl = data.find('\n', at);
        if (nl == std::string::npos) {
            // The piece after the last line feed, if any: a last line without one gets one.
            if (at < data.size()) out += redactLine(data.substr(at) + "\n");
            break;
        }
        out += redactLine(data.substr(at, nl - at) + "\n");
        at = nl + 1;
    }
    return out;
}

std::string buildAttachmentText(const ManualReportContext& c) {
    auto known = [](const std::string& v) { return v.empty() ? std::string("(unknown)") : v; };
    std::string t = "Quorvin Diagnostic Report\n";
    t += "timestampUtc=" + utcTimestampIso() + "\n";
    t += "source=" + c.source + "\n";
    t += "role=" + c.role + "\n";
    t += "platform=" + c.platform + "\n";
    t += "appVersion=" + c.appVersion + "\n";
    t += "build=" + std::to_string(c.build) + "\n";
    t += "deviceId=" + known(c.deviceId) + "\n";
    t += "deviceName=" + known(c.deviceName) + "\n";
    t += "route=" + known(c.route) + "\n";
    t += "profileTier=" + (c.profileTier < 0 ? std::string("(unknown)") : std::to_string(c.profileTier)) + "\n";
    t += "bitrateMbps=" + (c.bitrateMbps < 0 ? std::string("(unknown)") : fixed6(c.bitrateMbps)) + "\n";
    t += "rttMs=" + (c.rttMs < 0 ? std::string("(unknown)") : fixed6(c.rttMs)) + "\n";
    t += "message=" + (c.message.empty() ? std::string("(empty)") : c.message) + "\n";
    t += "\n";
    for (const auto& path : defaultLogPaths()) {
        t += "\n--- " + basenameForDisplay(path) + " ---\n";
        std::string tail = readTailRedacted(path, kLogTailBytes);
        if (tail.empty()) {
            t += "(not found or empty)\n";
        } else {
            if (tail.back() != '\n') tail += '\n';
            t += tail;
        }
    }
    return t;
}

ManualReportBundle buildManualReportBundle(const ManualReportContext& context) {
    ManualReportBundle b;
    b.metadata = buildMetadata(context);
    b.attachmentFilename = "quorvin-diagnostic-" + context.role + "-" + utcTimestampCompact() + ".log";
    b.attachmentText = buildAttachmentText(context);
    return b;
}

std::string deploymentFilePath() { return paths::getUserDataDir() + "/deployment.json"; }

// The file is read afresh on each call, so a changed token counts from the next report on. An
// unreadable file or broken JSON gives an empty token, which planUpload turns into missing-token.
std::string getDiagnosticUploadToken() {
    if (const char* env = std::getenv("QUORVIN_DIAG_UPLOAD_TOKEN"); env && *env) return env;
    std::string text;
    if (!paths::readFile(deploymentFilePath(), text)) return {};
    const nlohmann::json j = checked::parseBounded(text);
    if (j.is_discarded() || !j.is_object()) return {};
    return checked::textOr(j, "diagnosticsUploadToken", "");
}

// The port decides the scheme by its exact text: 443 gives https, anything else http, which
// planUpload then accepts for loopback hosts alone. The host is inserted as it stands, so an IPv6
// literal must bring its brackets.
std::string defaultDiagnosticsEndpoint(const std::string& host, const std::string& port) {
    return (port == "443" ? "https://" : "http://") + host + ":" + port + "/api/diagnostics/reports";
}

// The boundary comes without the two leading dashes, which are added here, and the last one gets
// two more behind it to close the form. The Content-Type header in planUpload must name the same
// boundary, and it must not occur inside a part.
std::string multipartBody(const ManualReportBundle& bundle, const std::string& boundary) {
    std::string b;
    b += "--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"metadata\"\r\n";
    b += "Content-Type: application/json\r\n\r\n";
    // The user's message or nickname may hold bytes that are not valid UTF-8. The default handler
    // would throw on them; this one puts a replacement character in their place.
    b += bundle.metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    b += "\r\n--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"attachment\"; filename=\"" + bundle.attachmentFilename + "\"\r\n";
    b += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    b += bundle.attachmentText;
    b += "\r\n--" + boundary + "--\r\n";
    return b;
}

UploadPlan planUpload(const std::string& endpointOverride, const std::string& host, const std::string& port,
                      const std::string& token, const ManualReportBundle& bundle, const std::string& boundary) {
    UploadPlan plan;
    // An empty override counts as not configured, so setting the variable to nothing does not lift
    // the https rule for the default address.
    const bool configured = !endpointOverride.empty();
    const std::string url = configured ? endpointOverride
                                       : defaultDiagnosticsEndpoint(host.empty() ? kDefaultServerHost : host,
                                                                    port.empty() ? "443" : port);
    const auto parsed = parseUrl(url);
    // The token and the log tails must not cross the network in the clear unless the user named
    // the endpoint: plain http is accepted by default only to this machine.
    if (!parsed || (!configured && parsed->scheme != "https" && !isLoopbackHost(parsed->host))) {
        plan.refusal = "bad-endpoint";
        return plan;
    }
    // Checked after the address, so a report that lacks both is refused as bad-endpoint.
    if (token.empty()) {
        plan.refusal = "missing-token";
        return plan;
    }
    plan.request.method = "POST";
    plan.request.url = url;
    plan.request.timeoutMs = kUploadTimeoutMs;
    plan.request.maxResponseBytes = 64 * 1024;
    plan.request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                            {"X-Quorvin-Diagnostics-Token", token},
                            {"Cache-Control", "no-cache"}};
    plan.request.body = multipartBody(bundle, boundary);
    return plan;
}

std::string loggableUrl(const std::string& url) {
    const auto p = parseUrl(url);
    if (!p) return "(invalid address)";
    const size_t sep = url.find("://") + 3;
    std::string authority = url.substr(sep, url.find_first_of("/?#", sep) - sep);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string path = p->rest.substr(0, p->rest.find_first_of("?#"));
    return p->scheme + "://" + authority + path;
}

std::string reportDeviceName(const std::string& nickname, const std::string& host) {
    if (!nickname.empty()) return nickname;
    std::string h = host.substr(0, 256);
    // studio.local becomes studio, while a name that is just .local stays, so the cut cannot leave
    // an empty name.
    if (h.size() > 6 && h.compare(h.size() - 6, 6, ".local") == 0) h.resize(h.size() - 6);
    return h;
}

void submitManualReport(const ReportRequest& r, std::function<void(const ReportOutcome&)> done) {
    const AppSettings settings;
    const char* env = std::getenv("QUORVIN_DIAG_REPORT_ENDPOINT");
    const std::string token = getDiagnosticUploadToken();
    ManualReportContext c;
    c.source = r.source;
    c.role = r.role;
    c.message = r.message.empty() ? "Manual diagnostic report" : r.message;
    c.deviceId = getOrCreateDeviceId();
    c.deviceName = reportDeviceName(settings.nickname, hostName());
    c.route = r.route;
    // In the request 0 means unknown, in the context a negative number does. Without this step a
    // missing figure would be reported as a real 0.
    c.profileTier = r.tier > 0 ? r.tier : -1;
    c.bitrateMbps = r.mbps > 0 ? r.mbps : -1;
    c.rttMs = r.rtt > 0 ? r.rtt : -1;
    const ManualReportBundle bundle = buildManualReportBundle(c);
    const std::string boundary = "----QuorvinDiagBoundary" + utcTimestampCompact();
    const ServerChoice server = chosenServer(settings);
    UploadPlan plan = planUpload(env ? env : "", server.host, server.port, token, bundle, boundary);
    if (!plan.refusal.empty()) {
        Logger::log(LogLevel::Basic, "Diagnostics", "manual report skipped role=%s reason=%s", r.role.c_str(),
                    plan.refusal.c_str());
        ReportOutcome o;
        o.refusal = plan.refusal;
        if (done) done(o);
        return;
    }
    Logger::log(LogLevel::Basic, "Diagnostics", "manual report upload start role=%s endpoint=%s bytes=%lu",
                r.role.c_str(), loggableUrl(plan.request.url).c_str(),
                static_cast<unsigned long>(plan.request.body.size()));
    // The task can outlive this call and the request it was given by reference, so it holds its
    // own copies. The log line above must come before the move, which empties the plan's request.
    const std::string role = r.role;
    auto task = [request = std::move(plan.request), role, done] {
        const auto resp = platform::httpClient()->perform(request);
        ReportOutcome o;
        o.status = resp ? resp->status : 0;
        o.sent = resp && o.status >= 200 && o.status <= 299;
        // The server's words, as the log may hold them: no line breaks or controls of its own.
        const std::string body = resp ? printableForLog(resp->body, kLoggedBodyBytes) : std::string();
        Logger::log(LogLevel::Basic, "Diagnostics", "manual report upload done role=%s ok=%d status=%ld response=%s error=%s",
                    role.c_str(), o.sent ? 1 : 0, static_cast<long>(o.status), body.c_str(),
                    resp ? "" : "no answer");
        if (done) done(o);
    };
    // If the queue does not take the task, it runs right here: the caller then waits for the
    // upload, and the callback comes on its thread.
    if (!platform::globalQueue().async(task)) task();
}

}  // namespace quorvin::diagnostics
