// The plain HTTP requests the signaling port answers besides WebSocket upgrades: the update
// check and the update packages, served from a folder. Pure logic: the listener hands each
// request over and writes the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace quorvin::server {

struct HttpRequestInfo {
    std::string method;
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpReply {
    int status = 404;
    std::string contentType = "application/json";
    std::string body;
    std::string filePath;  // when set, the file is the body
};

using HttpHandler = std::function<HttpReply(const HttpRequestInfo&)>;

struct HttpEndpointOptions {
    // Holds one "<channel>.json" answer per channel and the packages their downloadUrl names
    // ("/updates/<file>" is the file <file> in this folder). Empty: no update service.
    std::string updatesDir;
    // Problem reports: each accepted report becomes a folder under reportsDir holding
    // metadata.json and its attachment. Only requests whose "X-Quorvin-Diagnostics-Token"
    // header equals the token are accepted; without a token or a folder none is.
    std::string reportsDir;
    std::string diagnosticsToken;
};

class HttpEndpoints {
public:
    explicit HttpEndpoints(HttpEndpointOptions options) : options_(std::move(options)) {}
    // The largest request body the listener should accept (reports are the large ones).
    static constexpr size_t kMaxBodyBytes = 4u << 20;
    HttpReply handle(const HttpRequestInfo& request) const;

private:
    HttpReply updateCheck(const std::string& query) const;
    HttpReply updatePackage(const std::string& path) const;
    HttpReply report(const HttpRequestInfo& request) const;

    HttpEndpointOptions options_;
    std::shared_ptr<std::atomic<uint64_t>> reportCount_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace quorvin::server
