/*
 * Routes an HTTP request by path and method to one of three handlers, each of which returns an
 * HttpReply and leaves the sending to the caller. The update check reads one JSON file per
 * channel, a package request answers with a file path instead of the bytes, and a posted report is
 * checked against the token, taken apart and stored in a folder of its own. Text from the request
 * becomes part of a file path only after plainName has accepted it. The report counter is the one
 * piece of state that changes between requests.
 */
#include "server/http_endpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/checked_json.h"

namespace quorvin::server {
namespace {

HttpReply json(int status, const nlohmann::json& body) {
    HttpReply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

// The doubled braces make nlohmann build an object with one key, so a 404 carries {"error":"not
// found"}.
HttpReply error(int status, const std::string& message) { return json(status, {{"error", message}}); }

// Values stay as sent, without percent-decoding, and a repeated key keeps its last value.
// "channel=beta&build=12" gives two entries. A piece without '=' is dropped, and only the first
// '=' splits, so "a=b=c" maps a to "b=c".
std::map<std::string, std::string> parseQuery(const std::string& query) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    // After a trailing '&', start equals the size; substr accepts that position and yields an
    // empty piece, which is skipped.
    while (start <= query.size()) {
        const size_t amp = query.find('&', start);
        const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

// An empty string is refused, so a caller may use front() once this has passed. Dots are allowed,
// so "." and ".." pass here and are left to the callers.
bool plainName(const std::string& s, size_t max, bool slashes) {
    if (s.empty() || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
               c == '-' || (slashes && c == '/');
    });
}

}  // namespace

HttpReply HttpEndpoints::handle(const HttpRequestInfo& request) const {
    const size_t q = request.target.find('?');
    const std::string path = request.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : request.target.substr(q + 1);
    if (path == "/api/updates/check") {
        if (request.method != "GET") return error(405, "method not allowed");
        return updateCheck(query);
    }
    if (path == "/api/diagnostics/reports") {
        if (request.method != "POST") return error(405, "method not allowed");
        return report(request);
    }
    if (path.rfind("/updates/", 0) == 0) {
        if (request.method != "GET") return error(405, "method not allowed");
        // The prefix has 9 characters, so "/updates/app.zip" leaves "app.zip".
        return updatePackage(path.substr(9));
    }
    return error(404, "not found");
}

HttpReply HttpEndpoints::updateCheck(const std::string& query) const {
    if (options_.updatesDir.empty()) return error(404, "no update service");
    const auto params = parseQuery(query);
    const auto ch = params.find("channel");
    const auto b = params.find("build");
    // Slashes are not allowed here, so the channel can only name a file directly in updatesDir;
    // even ".." becomes the file name "...json".
    if (ch == params.end() || !plainName(ch->second, 32, false)) return error(400, "bad channel");
    long long build = 0;
    // Nine digits at most keep the value at or below 999999999, so std::stoll can neither throw
    // nor overflow.
    if (b == params.end() || b->second.empty() || b->second.size() > 9 ||
        !std::all_of(b->second.begin(), b->second.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return error(400, "bad build");
    build = std::stoll(b->second);
    std::ifstream in(options_.updatesDir + "/" + ch->second + ".json", std::ios::binary);
    // A channel whose file cannot be opened is a normal answer, not an error: the client is told
    // there is nothing newer.
    if (!in) return json(200, {{"hasUpdate", false}});
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json answer = checked::parseBounded(text.str());
    if (answer.is_discarded() || !answer.is_object()) return error(500, "bad answer file");
    // A file without its own verdict offers its build to every older one.
    if (!answer.contains("hasUpdate")) {
        // With buildNumber 120 a client on build 119 gets true and one on 120 gets false. Without
        // a usable number 0 is compared, which is above no build, so nothing is offered.
        answer["hasUpdate"] = checked::number<int64_t>(answer, "buildNumber").value_or(0) > build;
    }
    return json(200, answer);
}

HttpReply HttpEndpoints::updatePackage(const std::string& rel) const {
    if (options_.updatesDir.empty()) return error(404, "no update service");
    // plainName has to come first: it refuses an empty rel, on which front() would be undefined.
    // ".." is refused anywhere in the text, so "a..b.zip" is not found either.
    if (!plainName(rel, 255, true) || rel.find("..") != std::string::npos || rel.front() == '/')
        return error(404, "not found");
    const std::string file = options_.updatesDir + "/" + rel;
    struct stat st {};
    // Directories and other non-regular files get the same 404 as a missing one.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return error(404, "not found");
    HttpReply r;
    r.status = 200;
    r.contentType = "application/zip";
    r.filePath = file;
    return r;
}

namespace {

// Collects the differences of all bytes instead of stopping at the first, so for equal lengths the
// time taken does not tell how much of the token matched.
bool sameToken(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct Part {
    std::string name, filename, body;
};

// The parts of a multipart/form-data body; false when it is not one.
bool parseMultipart(const std::string& contentType, const std::string& body, std::vector<Part>& parts) {
    const size_t b = contentType.find("boundary=");
    if (contentType.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return false;
    std::string boundary = contentType.substr(b + 9);
    if (const size_t semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty() || boundary.size() > 200) return false;
    const std::string delim = "--" + boundary;
    size_t at = body.find(delim);
    // The form has to open with the delimiter; text ahead of it is not accepted.
    if (at != 0) return false;
    // Each turn starts with `at` on a delimiter. What follows decides: "--" ends the form, a line
    // break opens another part, anything else makes the body malformed.
    for (;;) {
        at += delim.size();
        if (body.compare(at, 2, "--") == 0) return true;
        if (body.compare(at, 2, "\r\n") != 0) return false;
        at += 2;
        const size_t headersEnd = body.find("\r\n\r\n", at);
        if (headersEnd == std::string::npos) return false;
        const std::string headers = body.substr(at, headersEnd - at);
        // The line break ahead of a delimiter belongs to the delimiter, so the search includes it
        // and the part's body ends before it.
        const size_t next = body.find("\r\n" + delim, headersEnd + 4);
        if (next == std::string::npos) return false;
        Part p;
        p.body = body.substr(headersEnd + 4, next - headersEnd - 4);
        auto quoted = [&](const std::string& key) {
            const size_t k = headers.find(key + "=\"");
            if (k == std::string::npos) return std::string();
            const size_t start = k + key.size() + 2;
            const size_t end = headers.find('"', start);
            return end == std::string::npos ? std::string() : headers.substr(start, end - start);
        };
        p.name = quoted("name");
        p.filename = quoted("filename");
        parts.push_back(std::move(p));
        at = next + 2;
    }
}

}  // namespace

HttpReply HttpEndpoints::report(const HttpRequestInfo& request) const {
    const auto token = request.headers.find("x-quorvin-diagnostics-token");
    // Runs before the body is parsed, so a request without the token costs no parsing. An empty
    // configured token refuses everyone; otherwise an empty header would match it.
    if (options_.diagnosticsToken.empty() || options_.reportsDir.empty() || token == request.headers.end() ||
        !sameToken(token->second, options_.diagnosticsToken))
        return error(403, "forbidden");
    const auto type = request.headers.find("content-type");
    std::vector<Part> parts;
    if (type == request.headers.end() || !parseMultipart(type->second, request.body, parts))
        return error(400, "not a multipart form");
    // These point into `parts`, which must not grow or move from here on. When a name occurs
    // twice, the first part counts.
    const Part* metadata = nullptr;
    const Part* attachment = nullptr;
    for (const auto& p : parts) {
        if (p.name == "metadata" && !metadata) metadata = &p;
        if (p.name == "attachment" && !attachment) attachment = &p;
    }
    if (!metadata || !attachment) return error(400, "metadata and attachment expected");
    const nlohmann::json meta = checked::parseBounded(metadata->body);
    if (meta.is_discarded() || !meta.is_object()) return error(400, "metadata is not a JSON object");
    // The attachment keeps its name only when it is a plain file name.
    std::string name = attachment->filename;
    // "metadata.json" is replaced too, since the attachment would otherwise overwrite the metadata
    // written beside it.
    if (!plainName(name, 128, false) || name == "." || name == ".." || name == "metadata.json") name = "attachment.log";
    // Time, process id and a running count, for example "1000-42-1" for a process's first report.
    // The count keeps two reports within the same second apart.
    const std::string id = std::to_string(::time(nullptr)) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(reportCount_->fetch_add(1) + 1);
    const std::string dir = options_.reportsDir + "/" + id;
    ::mkdir(options_.reportsDir.c_str(), 0700);
    // An existing reportsDir is fine, so the result of the call above is not looked at; if that
    // folder could not be made, this call fails. It also fails when the report's folder exists, so
    // no earlier report is written over.
    if (::mkdir(dir.c_str(), 0700) != 0) return error(500, "cannot store the report");
    auto write = [](const std::string& path, const std::string& data) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        return static_cast<bool>(out);
    };
    if (!write(dir + "/metadata.json", metadata->body) || !write(dir + "/" + name, attachment->body))
        return error(500, "cannot store the report");
    return json(201, {{"id", id}});
}

}  // namespace quorvin::server
