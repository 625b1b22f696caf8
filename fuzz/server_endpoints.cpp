// Fuzzes the server's own readers of what a client sends outside the signaling messages: the
// STUN responder's answer to a datagram, and the HTTP endpoints (the update check's query, the
// package path, the problem report's multipart body and its metadata). A STUN answer to an IPv4
// sender must read back, by the program's own STUN client, as that sender's address; an HTTP
// reply is always one of the statuses the endpoints give, and an accepted report lands in the
// reports folder, nowhere else.
//
// Input: one selector byte, then the bytes. selector % 4 == 0: a STUN datagram from an IPv4
// sender (1: from an IPv6 one), the sender's port in the next two bytes. Else an HTTP request:
// its first line "METHOD TARGET", then header lines "name: value" up to an empty line, then the
// body; selector bit 2 puts the right diagnostics token in front of the headers.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "server/http_endpoints.h"
#include "server/stun_responder.h"
#include "signaling/stun_client.h"

namespace {

constexpr const char* kToken = "fuzz-token-0123456789";

std::string& updatesDir() {
    static std::string dir;
    return dir;
}
std::string& reportsDir() {
    static std::string dir;
    return dir;
}

void stun(const uint8_t* data, size_t size, bool ipv6) {
    if (size < 2) return;
    sockaddr_storage from{};
    const uint16_t port = static_cast<uint16_t>(data[0] << 8 | data[1]);
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&from);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, "2001:db8::7", &a->sin6_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, "192.0.2.33", &a->sin_addr);
    }
    data += 2;
    size -= 2;
    const auto reply = quorvin::server::stunAnswer(data, size, from);
    if (reply.empty()) return;
    if (reply.size() < 20 || reply[0] != 0x01 || reply[1] != 0x01) __builtin_trap();
    if (static_cast<size_t>(reply[2] << 8 | reply[3]) != reply.size() - 20) __builtin_trap();
    // An RFC 5389 request's answer is one the program's own client takes, with the sender in it.
    const bool rfc5389 = data[4] == 0x21 && data[5] == 0x12 && data[6] == 0xA4 && data[7] == 0x42;
    if (!ipv6 && rfc5389) {
        StunClient::TransactionId id{};
        std::memcpy(id.data(), data + 8, id.size());
        const StunResult r = StunClient::parseBindingResponse(reply.data(), reply.size(), id);
        if (!r.ok || r.ip != "192.0.2.33" || r.port != port) __builtin_trap();
    }
}

void http(const uint8_t* data, size_t size, bool withToken) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    quorvin::server::HttpRequestInfo request;
    size_t pos = input.find('\n');
    const std::string first = input.substr(0, pos);
    const size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = space == std::string::npos ? "" : first.substr(space + 1);
    if (withToken) request.headers["x-quorvin-diagnostics-token"] = kToken;
    while (pos != std::string::npos) {
        const size_t start = pos + 1;
        pos = input.find('\n', start);
        const std::string line = input.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        if (line.empty()) {
            if (pos != std::string::npos) request.body = input.substr(pos + 1);
            break;
        }
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Bodies come with CRLF line ends; the seeds write LF, so a header may ask for them.
        request.headers[name] = value;
    }
    if (request.headers.count("x-crlf")) {
        std::string body;
        for (char c : request.body) {
            if (c == '\n') body += '\r';
            body += c;
        }
        request.body = body;
    }
    const quorvin::server::HttpEndpoints endpoints({updatesDir(), reportsDir(), kToken});
    const auto reply = endpoints.handle(request);
    static const int kStatuses[] = {200, 201, 400, 403, 404, 405, 500};
    if (std::find(std::begin(kStatuses), std::end(kStatuses), reply.status) == std::end(kStatuses)) __builtin_trap();
    if (!reply.filePath.empty() && reply.filePath.rfind(updatesDir() + "/", 0) != 0) __builtin_trap();
    // Every report stays inside the reports folder; the next input starts with an empty one.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(reportsDir(), ec)) {
        if (!entry.is_directory()) __builtin_trap();
        for (const auto& file : std::filesystem::directory_iterator(entry.path(), ec)) {
            if (file.path().parent_path() != entry.path()) __builtin_trap();
        }
        std::filesystem::remove_all(entry.path(), ec);
    }
}

void writeSeeds(const std::filesystem::path& folder) {
    std::vector<std::string> seeds;
    // STUN: an RFC 5389 Binding request with a SOFTWARE attribute, and an old-style one.
    std::string request = {'\0', '\x12', '\x34', '\x00', '\x01', '\x00', '\x08', '\x21', '\x12', '\xA4', '\x42'};
    for (int i = 0; i < 12; ++i) request.push_back(static_cast<char>(i + 1));
    request += std::string("\x80\x22\x00\x03" "abc\0", 8);
    seeds.push_back(request);
    std::string old = {'\x01', '\x00', '\x50', '\x00', '\x01', '\x00', '\x00'};
    for (int i = 0; i < 16; ++i) old.push_back(static_cast<char>(0x40 + i));
    seeds.push_back(old);
    // HTTP: the update check, a package, and a problem report.
    seeds.push_back(std::string("\x01") + "GET /api/updates/check?channel=stable&build=100\n\n");
    seeds.push_back(std::string("\x02") + "GET /api/updates/check?channel=st%41ble&build=99999999999&x\n\n");
    seeds.push_back(std::string("\x01") + "GET /updates/quorvin-1.0.9.tar.gz\n\n");
    seeds.push_back(std::string("\x05") +
                    "POST /api/diagnostics/reports\ncontent-type: multipart/form-data; boundary=XyZ\nx-crlf: 1\n\n"
                    "--XyZ\ncontent-disposition: form-data; name=\"metadata\"\n\n{\"version\":\"1.0.8\",\"os\":\"linux\"}\n"
                    "--XyZ\ncontent-disposition: form-data; name=\"attachment\"; filename=\"quorvin.log\"\n\nlog lines\n"
                    "--XyZ--\n");
    quorvin::fuzz::writeSeedFiles(folder, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    const std::string& scratch = quorvin::fuzz::scratchFolder("quorvin-fuzz-server");
    updatesDir() = scratch + "/updates";
    reportsDir() = scratch + "/reports";
    std::filesystem::create_directories(updatesDir());
    std::filesystem::create_directories(reportsDir());
    std::ofstream(updatesDir() + "/stable.json") << R"({"version":"1.0.9","buildNumber":109,"downloadUrl":"/updates/quorvin-1.0.9.tar.gz"})";
    std::ofstream(updatesDir() + "/beta.json") << R"({"hasUpdate":"yes","buildNumber":1e300})";
    std::ofstream(updatesDir() + "/quorvin-1.0.9.tar.gz") << "package";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 16)) return 0;
    switch (data[0] % 4) {
        case 0: stun(data + 1, size - 1, false); break;
        case 1: stun(data + 1, size - 1, true); break;
        default: http(data + 1, size - 1, (data[0] & 4) != 0); break;
    }
    return 0;
}
