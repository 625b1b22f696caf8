// The plain HTTP requests the signaling port answers besides WebSocket upgrades: the update
// check and the update packages, served from a folder. Pure logic: the listener hands each
// request over and writes the reply.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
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
};

class HttpEndpoints {
public:
    explicit HttpEndpoints(HttpEndpointOptions options) : options_(std::move(options)) {}
    HttpReply handle(const HttpRequestInfo& request) const;

private:
    HttpReply updateCheck(const std::string& query) const;
    HttpReply updatePackage(const std::string& path) const;

    HttpEndpointOptions options_;
};

}  // namespace quorvin::server
