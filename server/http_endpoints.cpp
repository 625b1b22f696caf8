#include "server/http_endpoints.h"

#include <sys/stat.h>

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

HttpReply error(int status, const std::string& message) { return json(status, {{"error", message}}); }

std::map<std::string, std::string> parseQuery(const std::string& query) {
    std::map<std::string, std::string> out;
    size_t start = 0;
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
    if (path.rfind("/updates/", 0) == 0) {
        if (request.method != "GET") return error(405, "method not allowed");
        return updatePackage(path.substr(9));
    }
    return error(404, "not found");
}

HttpReply HttpEndpoints::updateCheck(const std::string& query) const {
    if (options_.updatesDir.empty()) return error(404, "no update service");
    const auto params = parseQuery(query);
    const auto ch = params.find("channel");
    const auto b = params.find("build");
    if (ch == params.end() || !plainName(ch->second, 32, false)) return error(400, "bad channel");
    long long build = 0;
    if (b == params.end() || b->second.empty() || b->second.size() > 9 ||
        !std::all_of(b->second.begin(), b->second.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return error(400, "bad build");
    build = std::stoll(b->second);
    std::ifstream in(options_.updatesDir + "/" + ch->second + ".json", std::ios::binary);
    if (!in) return json(200, {{"hasUpdate", false}});
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json answer = checked::parseBounded(text.str());
    if (answer.is_discarded() || !answer.is_object()) return error(500, "bad answer file");
    // A file without its own verdict offers its build to every older one.
    if (!answer.contains("hasUpdate")) {
        answer["hasUpdate"] = checked::number<int64_t>(answer, "buildNumber").value_or(0) > build;
    }
    return json(200, answer);
}

HttpReply HttpEndpoints::updatePackage(const std::string& rel) const {
    if (options_.updatesDir.empty()) return error(404, "no update service");
    if (!plainName(rel, 255, true) || rel.find("..") != std::string::npos || rel.front() == '/')
        return error(404, "not found");
    const std::string file = options_.updatesDir + "/" + rel;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return error(404, "not found");
    HttpReply r;
    r.status = 200;
    r.contentType = "application/zip";
    r.filePath = file;
    return r;
}

}  // namespace quorvin::server
