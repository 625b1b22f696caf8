// Problem reports: the metadata and the attachment built from one report context (the user's
// words, the device, the current session's figures and the redacted tails of the program's
// logs), the endpoint and token rules, the multipart body, and the upload.
//
// What is sent is what the user may see: every log line that could hold a secret is replaced
// before it leaves the process, and the upload token only travels over https, to this machine,
// or to an endpoint the user named explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"

namespace quorvin::diagnostics {

struct ManualReportContext {
    std::string source;  // "manual_host" or "manual_viewer"
    std::string role;    // "host" or "viewer"
    std::string message;
    std::string deviceId;
    std::string deviceName;
    std::string platform = "macos";  // what the server expects of this program
    std::string osVersion;
    std::string appVersion = "1.0.8";
    int32_t build = 219;
    std::string route;
    int32_t profileTier = -1;
    double bitrateMbps = -1;
    double rttMs = -1;
};

struct ManualReportBundle {
    nlohmann::json metadata;
    std::string attachmentFilename;
    std::string attachmentText;
};

inline constexpr size_t kLogTailBytes = 524288;

// Lower-case substrings that mark a log line as possibly secret.
const std::vector<std::string>& needles();

ManualReportBundle buildManualReportBundle(const ManualReportContext& context);
nlohmann::json buildMetadata(const ManualReportContext& context);
std::string buildAttachmentText(const ManualReportContext& context);
// UTC on the process clock: "%Y%m%d-%H%M%S" and "%Y-%m-%dT%H:%M:%SZ".
std::string utcTimestampCompact();
std::string utcTimestampIso();
// The three log generations, the oldest first.
std::vector<std::string> defaultLogPaths();
std::string basenameForDisplay(const std::string& path);
std::string readTailRedacted(const std::string& path, size_t maxBytes);
// A line that holds a needle becomes one redaction marker; in any other, every identifier (a
// hexadecimal word of 16 digits or more, a UUID) becomes "[id]".
std::string redactLine(const std::string& line);
std::string redactIds(const std::string& line);
bool lineLooksSensitive(const std::string& lowerLine);

// The token: QUORVIN_DIAG_UPLOAD_TOKEN when set and not empty, else the deployment file's
// "diagnosticsUploadToken" (deployment.json in the data folder), else empty.
std::string getDiagnosticUploadToken();
std::string deploymentFilePath();
std::string defaultDiagnosticsEndpoint(const std::string& host, const std::string& port);

// The multipart body, byte for byte.
std::string multipartBody(const ManualReportBundle& bundle, const std::string& boundary);

// Where a report goes and whether it may go there.
struct UploadPlan {
    std::string refusal;  // "bad-endpoint" or "missing-token"; empty when the report may go
    platform::HttpRequest request;
};
// `endpointOverride` is QUORVIN_DIAG_REPORT_ENDPOINT (empty: the default from host and port).
// The token travels only over https, to a loopback address, or to an explicitly named endpoint;
// a plain-http default endpoint elsewhere counts as invalid.
UploadPlan planUpload(const std::string& endpointOverride, const std::string& host, const std::string& port,
                      const std::string& token, const ManualReportBundle& bundle, const std::string& boundary);

// The address as it may be logged: no user information, no query.
std::string loggableUrl(const std::string& url);

struct ReportRequest {
    std::string role = "viewer";
    std::string source = "manual_viewer";
    std::string message;
    std::string route;
    int32_t tier = 0;
    double mbps = 0;
    double rtt = 0;
};

struct ReportOutcome {
    bool sent = false;
    std::string refusal;  // set when nothing was sent
    int status = 0;
};

// The device name rule: the nickname when set, else the host name with a final ".local"
// removed when the name is longer than 6 characters.
std::string reportDeviceName(const std::string& nickname, const std::string& hostName);

// Builds the report from the request and the settings on disk and uploads it on the global
// queue; `done` runs on that queue's thread (or at once, on the caller's thread, when the
// report is refused before any request).
void submitManualReport(const ReportRequest& request, std::function<void(const ReportOutcome&)> done);

}  // namespace quorvin::diagnostics
