// Problem reports: the metadata and attachment of a context, the redaction of log tails, the
// endpoint and token rules and the multipart body; and a report through libcurl to the local
// server: stored when the token matches, refused with 403 or 413 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/paths.h"
#include "platform/http.h"
#include "support/process_log.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "updates/problem_report.h"

namespace quorvin::test {
namespace {

namespace dx = diagnostics;

// A private log folder (XDG_STATE_HOME) and data folder, and the clock at 2026-01-01T00:00:00Z.
class ReportTest : public ::testing::Test {
protected:
    std::string logDir() const { return paths::getLogDir(); }
    // Creates the folder first, since the private state folder starts without it. A second call
    // with the same name replaces the text, which the tail test relies on.
    void writeLog(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(logDir());
        writeText(logDir() + "/" + name, text);
    }
    // The folders must stay above the variables: members are initialised in declaration order, and
    // the initialisers below take these paths.
    TempDir state, data;
    ScopedEnv stateEnv{"XDG_STATE_HOME", state.path().c_str()};
    ScopedEnv dataEnv{"XDG_DATA_HOME", data.path().c_str()};
    // Null here and for the endpoint keeps the settings of whoever runs the tests out of them.
    // Tests that need a token set their own ScopedEnv inside the body.
    ScopedEnv tokenEnv{"QUORVIN_DIAG_UPLOAD_TOKEN", nullptr};
    ScopedEnv endpointEnv{"QUORVIN_DIAG_REPORT_ENDPOINT", nullptr};
    // The fixed time is what makes the 20260101-000000 in fingerprints and file names predictable.
    platform::ScopedManualClock clock;
};

// A context with every printed field known. Tests copy it and blank single fields to reach the
// unknown cases.
dx::ManualReportContext relayContext() {
    dx::ManualReportContext c;
    c.source = "manual_viewer";
    c.role = "viewer";
    c.message = "Picture froze";
    c.deviceId = std::string(64, 'a');
    c.deviceName = "desk";
    c.route = "Relay";
    c.profileTier = 4;
    c.bitrateMbps = 12.5;
    c.rttMs = 38;
    return c;
}

TEST_F(ReportTest, MetadataKeysInByteOrderWithNullsForUnknowns) {
    const std::string known = dx::buildMetadata(relayContext()).dump();
    // The fingerprint is source, role, device id and compact time joined by colons. metadataJson
    // is a string that itself holds JSON, hence the escaped quotes. The rtt is a floating value,
    // so 38 is written as 38.0.
    EXPECT_EQ(known,
              R"({"appVersion":"1.0.8","bitrateMbps":12.5,"build":219,"deviceId":")" + std::string(64, 'a') +
                  R"(","deviceName":"desk","eventCode":"manual_report","eventFingerprint":"manual_viewer:viewer:)" +
                  std::string(64, 'a') +
                  R"(:20260101-000000","message":"Picture froze","metadataJson":"{\"createdUtc\":\"2026-01-01T00:00:00Z\",\"manual\":true}",)"
                  R"("osVersion":"","platform":"macos","profileTier":4,"role":"viewer","route":"Relay","routeType":"Relay",)"
                  R"("rttMs":38.0,"severity":"user_report","source":"manual_viewer"})");
    dx::ManualReportContext unknown = relayContext();
    // An empty route and a number of -1 both mean unknown. A tier of 0 is not covered here.
    unknown.route.clear();
    unknown.profileTier = -1;
    unknown.bitrateMbps = -1;
    unknown.rttMs = -1;
    unknown.message.clear();
    const auto m = dx::buildMetadata(unknown);
    // The keys must stay in the object with a null value, not be left out. An empty route clears
    // routeType too, since both carry the same value.
    for (const char* key : {"route", "routeType", "profileTier", "bitrateMbps", "rttMs"}) {
        EXPECT_TRUE(m.at(key).is_null()) << key;
    }
    // An empty message becomes a stock sentence in the metadata, while the attachment prints
    // (empty) for it.
    EXPECT_EQ(m.at("message"), "Manual diagnostic report");
}

TEST_F(ReportTest, AttachmentLinesAndMissingLogs) {
    const std::string text = dx::buildAttachmentText(relayContext());
    // The device id is 64 hex digits and still appears in full, so the redaction of identifiers
    // applies to the log tails and not to these header lines. Numbers have six decimals here, 12.5
    // becoming 12.500000, unlike in the metadata. The unnumbered log comes last, and a log that
    // does not exist still gets its heading.
    EXPECT_EQ(text,
              "Quorvin Diagnostic Report\ntimestampUtc=2026-01-01T00:00:00Z\nsource=manual_viewer\nrole=viewer\n"
              "platform=macos\nappVersion=1.0.8\nbuild=219\ndeviceId=" +
                  std::string(64, 'a') +
                  "\ndeviceName=desk\nroute=Relay\nprofileTier=4\nbitrateMbps=12.500000\nrttMs=38.000000\n"
                  "message=Picture froze\n\n"
                  "\n--- quorvin.2.log ---\n(not found or empty)\n"
                  "\n--- quorvin.1.log ---\n(not found or empty)\n"
                  "\n--- quorvin.log ---\n(not found or empty)\n");
    // A default context counts as unknown throughout, so the numeric fields must not start out as
    // values that look real.
    dx::ManualReportContext empty;
    const std::string blank = dx::buildAttachmentText(empty);
    for (const char* line : {"deviceId=(unknown)\n", "route=(unknown)\n", "profileTier=(unknown)\n",
                             "bitrateMbps=(unknown)\n", "rttMs=(unknown)\n", "message=(empty)\n"}) {
        EXPECT_NE(blank.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(dx::buildManualReportBundle(relayContext()).attachmentFilename,
              "quorvin-diagnostic-viewer-20260101-000000.log");
}

TEST_F(ReportTest, NeedlesMatchInAnyCase) {
    struct Case {
        const char* line;
        bool sensitive;
    };
    // Needles match inside words, so "loaded tokenizer" is lost because it contains "token". That
    // errs towards hiding too much. "bearer" on its own stays, while "Bearer abc" with something
    // after it goes.
    const std::vector<Case> cases = {
        {"Authorization: Basic x", true}, {"CLIPBOARD changed", true},   {"loaded tokenizer", true},
        {"pwHash=abc", true},             {"a=ice-pwd:Zq2", true},       {"a=ice-ufrag:Ab", true},
        {"a=fingerprint:sha-256 AB:CD", true}, {"resume sessionId=77", true}, {"Bearer abc", true},
        {"unattended on", true},          {"frame 42 decoded", false},   {"bearer", false},
    };
    // The whole line, newline included, must equal the placeholder. A line with only the needle
    // cut out would count as not redacted.
    for (const auto& c : cases) {
        EXPECT_EQ(dx::redactLine(std::string(c.line) + "\n") == "[REDACTED sensitive log line]\n", c.sensitive)
            << c.line;
    }
    // A log with an ICE password, a fingerprint and a session id keeps none of them.
    writeLog("quorvin.log", "ok line\na=ice-pwd:SECRETPWD\na=fingerprint:sha-256 FP:FP\nsessionId SESS123\nlast");
    const std::string text = dx::buildAttachmentText(relayContext());
    for (const char* secret : {"SECRETPWD", "FP:FP", "SESS123"}) EXPECT_EQ(text.find(secret), std::string::npos);
    // Each sensitive line leaves one placeholder, so three in a row stay three and the line count
    // of the log is kept.
    EXPECT_NE(text.find("--- quorvin.log ---\nok line\n[REDACTED sensitive log line]\n[REDACTED sensitive log line]\n"
                        "[REDACTED sensitive log line]\nlast\n"),
              std::string::npos)
        << text;
}

// Every form in which the logs name a session (the server's 128-bit session ids, the 64-bit
// request ids that name a viewer to its host, UUIDs) is replaced wherever it stands in a line;
// short numbers, words and hashes of less than 64 bits stay.
TEST_F(ReportTest, IdentifiersAreReplacedInEveryForm) {
    // 32 hex digits are 128 bits and the 16 of the next one are 64 bits, the shortest run that is
    // replaced.
    const std::string sid = "0fd0c8a1e2b34f5a9d7e6c5b4a392817";
    const std::string rid = "9a8b7c6d5e4f3a2b";
    // The limit is a run of 16 hex digits in either case. The 15 digits of seq= and of the
    // "fifteen" line stay, as does the last one, where 15 hex digits are followed by a z. No group
    // of a UUID reaches 16, so it has to be matched as a whole with its hyphens. Punctuation
    // around an identifier stays, which is why "[" + rid + "]" ends as [[id]].
    const std::pair<std::string, std::string> cases[] = {
        {"RF-CAP sid=" + rid + " display=0", "RF-CAP sid=[id] display=0"},
        {"Viewer target removed [" + rid + "]", "Viewer target removed [[id]]"},
        {"resume " + sid + " ok", "resume [id] ok"},
        {"upper " + std::string("0FD0C8A1E2B34F5A"), "upper [id]"},
        {"room/" + sid + "/x", "room/[id]/x"},
        {"peer-" + rid + "-audio", "peer-[id]-audio"},
        {"uuid 123e4567-e89b-12d3-a456-426614174000.", "uuid [id]."},
        {"frame 42 decoded crc=0fd0c8a1 seq=123456789012345", "frame 42 decoded crc=0fd0c8a1 seq=123456789012345"},
        {"fifteen 0fd0c8a1e2b34f5", "fifteen 0fd0c8a1e2b34f5"},
        {"not hex 0fd0c8a1e2b34f5z", "not hex 0fd0c8a1e2b34f5z"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(dx::redactLine(in + "\n"), out + "\n") << in;
}

TEST_F(ReportTest, TailOfExactlyTheLimitIsWholeOneMoreIsCut) {
    // One byte less than the limit, so the newline fills it exactly. The letter x is no hex digit,
    // otherwise the long run would be replaced as an identifier.
    const std::string exact(dx::kLogTailBytes - 1, 'x');
    writeLog("quorvin.log", exact + "\n");
    EXPECT_EQ(dx::readTailRedacted(logDir() + "/quorvin.log", dx::kLogTailBytes), exact + "\n");
    // One byte over the limit: only the leading y is dropped, and the marker gives the count of
    // dropped bytes.
    writeLog("quorvin.log", "y" + exact + "\n");
    EXPECT_EQ(dx::readTailRedacted(logDir() + "/quorvin.log", dx::kLogTailBytes),
              "[... truncated first 1 bytes ...]\n" + exact + "\n");
    // An empty file gives an empty string, with neither a marker nor an added newline.
    writeLog("quorvin.log", "");
    EXPECT_EQ(dx::readTailRedacted(logDir() + "/quorvin.log", dx::kLogTailBytes), "");
    // Both kinds of slash separate, whatever the platform. A path that ends in a slash has an
    // empty base name, and one without a slash is returned whole.
    EXPECT_EQ(dx::basenameForDisplay("C:\\logs\\a.log"), "a.log");
    EXPECT_EQ(dx::basenameForDisplay("/x/"), "");
    EXPECT_EQ(dx::basenameForDisplay("plain"), "plain");
}

TEST_F(ReportTest, MultipartBodyByteForByte) {
    dx::ManualReportBundle b;
    b.metadata = {{"a", 1}};
    b.attachmentFilename = "f.log";
    b.attachmentText = "line\n";
    // The boundary is passed in, so the bytes can be compared. The CRLF before each delimiter
    // belongs to the delimiter, so the attachment keeps its own newline and "line\n" is followed
    // by another \r\n. The final delimiter ends in two more dashes.
    EXPECT_EQ(dx::multipartBody(b, "B"),
              "--B\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n"
              "{\"a\":1}\r\n--B\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"f.log\"\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\nline\n\r\n--B--\r\n");
}

TEST_F(ReportTest, EndpointAndTokenRules) {
    const dx::ManualReportBundle b = dx::buildManualReportBundle(relayContext());
    struct Case {
        const char* name;
        std::string override, host, port, token;
        std::string refusal, url;
    };
    // In order: override, host, port, token, then the expected refusal and URL. Port 443 gives
    // https, and 8443 gives plain http, which is accepted for this machine only. A named override
    // replaces host and port and may be plain http to another machine, but must still be a valid
    // http or https URL. The endpoint is judged before the token, so the last case reports
    // bad-endpoint although the token is missing too.
    const std::vector<Case> cases = {
        {"default https", "", "reports.example", "443", "t", "", "https://reports.example:443/api/diagnostics/reports"},
        {"empty host and port", "", "", "", "t", "", "https://signal.quorvin.io:443/api/diagnostics/reports"},
        {"8443 to this machine is http with the port", "", "127.0.0.1", "8443", "t", "",
         "http://127.0.0.1:8443/api/diagnostics/reports"},
        {"plain http elsewhere would carry the token in the clear", "", "reports.example", "8443", "t", "bad-endpoint",
         ""},
        {"an endpoint the user named is trusted", "http://10.0.0.5:9000/r", "x", "1", "t", "", "http://10.0.0.5:9000/r"},
        {"a bad named endpoint", "not a url", "x", "443", "t", "bad-endpoint", ""},
        {"no token", "", "reports.example", "443", "", "missing-token", ""},
        {"a bad endpoint is named before a missing token", "ftp://x/", "x", "443", "", "bad-endpoint", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = dx::planUpload(c.override, c.host, c.port, c.token, b, "BND");
        EXPECT_EQ(plan.refusal, c.refusal);
        // A refused plan has no request worth checking, so the URL is compared only for accepted
        // ones.
        if (c.refusal.empty()) {
            EXPECT_EQ(plan.request.url, c.url);
            EXPECT_EQ(plan.request.method, "POST");
            EXPECT_EQ(plan.request.timeoutMs, 30'000);
        }
    }
    // User, password and query are dropped because they can carry secrets; port and path stay.
    EXPECT_EQ(dx::loggableUrl("https://user:pw@host:1/p?token=x"), "https://host:1/p");
    // A name the user gave wins. Otherwise the host name is used without its .local ending, unless
    // nothing would be left of it.
    EXPECT_EQ(dx::reportDeviceName("", "mac.local"), "mac");
    EXPECT_EQ(dx::reportDeviceName("", ".local"), ".local");
    EXPECT_EQ(dx::reportDeviceName("Nick", "mac.local"), "Nick");
    // An empty override is the default; the deployment file gives the token.
    writeText(dx::deploymentFilePath(), R"({"diagnosticsUploadToken":"from-file"})");
    std::filesystem::create_directories(paths::getUserDataDir());
    writeText(dx::deploymentFilePath(), R"({"diagnosticsUploadToken":"from-file"})");
    // The fixture leaves the token variable unset, so the value can only come from the file. Once
    // the variable is set below, it wins over the file.
    EXPECT_EQ(dx::getDiagnosticUploadToken(), "from-file");
    ScopedEnv env("QUORVIN_DIAG_UPLOAD_TOKEN", "from-env");
    EXPECT_EQ(dx::getDiagnosticUploadToken(), "from-env");
}

// Submitting through a scripted client: a 500 is a failure, and a plain-http default endpoint
// that is not this machine gets no request at all.
TEST_F(ReportTest, SubmitOutcomes) {
    // Answers every request with a 500 and records it, so the test can count what was really sent.
    auto client = std::make_shared<platform::headless::RecordingHttpClient>(
        [](const platform::HttpRequest&) { return std::optional<platform::HttpResponse>({500, "oops", 0}); });
    platform::installHttpClient(client);
    ScopedEnv token("QUORVIN_DIAG_UPLOAD_TOKEN", "tok");
    std::filesystem::create_directories(paths::getUserDataDir());
    auto submit = [&](const std::string& host) {
        // The settings file is rewritten for each call, and the two calls reach different
        // verdicts, so the host is read again at every submit.
        writeText(paths::getUserDataDir() + "/settings.json",
                  R"({"serverHost":")" + host + R"(","serverPort":"8443"})");
        // The callback may run on another thread, so this lock guards the result on both sides.
        std::mutex m;
        std::optional<dx::ReportOutcome> got;
        dx::submitManualReport({}, [&](const dx::ReportOutcome& o) {
            std::lock_guard<std::mutex> lock(m);
            got = o;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            {
                // The inner block releases the lock before the sleep; otherwise the callback would
                // be kept waiting for most of each round.
                std::lock_guard<std::mutex> lock(m);
                if (got) return *got;
            }
            if (std::chrono::steady_clock::now() > deadline) return dx::ReportOutcome{};
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    const auto failed = submit("127.0.0.1");
    EXPECT_FALSE(failed.sent);
    EXPECT_EQ(failed.status, 500);
    // Must be an ASSERT, since the next line indexes the first request.
    ASSERT_EQ(client->requests().size(), 1u);
    const auto req = client->requests()[0];
    EXPECT_EQ(req.url, "http://127.0.0.1:8443/api/diagnostics/reports");
    const auto refused = submit("reports.example");
    EXPECT_EQ(refused.refusal, "bad-endpoint");
    // The count is still 1: the refusal came before the client was asked for anything.
    EXPECT_EQ(client->requests().size(), 1u);
    platform::installHttpClient(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Against the local server

class ReportServerTest : public ReportTest {
protected:
    // The base class installs no client, so the tests in this class get the real curl one here.
    void SetUp() override { platform::installHttpClient(platform::linux_backend::makeCurlHttpClient()); }
    void TearDown() override { platform::installHttpClient(nullptr); }
    // The server accepts only tok-1, so a test must put the same value in the token variable to
    // have its report stored.
    bool start() { return server.start({.extraArgs = {"--reports", reports.path(), "--diagnostics-token", "tok-1"}}); }
    // Points the settings at the running server, submits, and polls until the outcome arrives or
    // 90 seconds pass. The token is left to the caller, and an endpoint variable set by the test
    // overrides the address written here.
    dx::ReportOutcome submit() {
        std::filesystem::create_directories(paths::getUserDataDir());
        writeText(paths::getUserDataDir() + "/settings.json",
                  R"({"serverHost":"127.0.0.1","serverPort":")" + std::to_string(server.port()) + R"("})");
        std::mutex m;
        std::optional<dx::ReportOutcome> got;
        dx::ReportRequest r;
        r.message = "it broke";
        dx::submitManualReport(r, [&](const dx::ReportOutcome& o) {
            std::lock_guard<std::mutex> lock(m);
            got = o;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (got) return *got;
            }
            if (std::chrono::steady_clock::now() > deadline) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Each stored report is a folder of its own, so the number of entries is the number of
    // accepted reports.
    std::vector<std::filesystem::path> stored() const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(reports.path())) out.push_back(e.path());
        return out;
    }
    // Declared before the server, so the folder is removed only after the server object is
    // destroyed.
    TempDir reports;
    ServerProcess server;
};

TEST_F(ReportServerTest, AcceptedReportIsStoredRedacted) {
    ASSERT_TRUE(start());
    // The second line matches a needle through "Token" in the middle of a word, so it must arrive
    // as a placeholder.
    writeLog("quorvin.log", "hello\nrelayToken=SECRET1\n");
    ScopedEnv token("QUORVIN_DIAG_UPLOAD_TOKEN", "tok-1");
    const auto o = submit();
    EXPECT_TRUE(o.sent);
    EXPECT_EQ(o.status, 201);
    const auto dirs = stored();
    ASSERT_EQ(dirs.size(), 1u);
    const std::string meta = readText(dirs[0] / "metadata.json");
    EXPECT_NE(meta.find(R"("message":"it broke")"), std::string::npos);
    // The request sets no role, so "viewer" in the name is the default, and the time is that of
    // the fixture's clock.
    const std::string attachment = readText(dirs[0] / "quorvin-diagnostic-viewer-20260101-000000.log");
    EXPECT_NE(attachment.find("hello\n[REDACTED sensitive log line]\n"), std::string::npos) << attachment;
    EXPECT_EQ(attachment.find("SECRET1"), std::string::npos);
}

TEST_F(ReportServerTest, WrongTokenIs403AndNothingIsStored) {
    ASSERT_TRUE(start());
    ScopedEnv token("QUORVIN_DIAG_UPLOAD_TOKEN", "wrong");
    const auto o = submit();
    EXPECT_FALSE(o.sent);
    EXPECT_EQ(o.status, 403);
    EXPECT_TRUE(stored().empty());
}

TEST_F(ReportServerTest, OversizeIs413) {
    ASSERT_TRUE(start());
    platform::HttpRequest r;
    // Sent straight through the client, because a normal report would not grow to this size.
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/diagnostics/reports";
    r.headers = {{"X-Quorvin-Diagnostics-Token", "tok-1"}, {"Content-Type", "multipart/form-data; boundary=B"}};
    // 5 MiB of filler that is not valid multipart. The token is right, so 413 shows that size is
    // judged before the form is parsed.
    r.body = std::string(5u << 20, 'x');
    const auto resp = platform::httpClient()->perform(r);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 413);
    EXPECT_TRUE(stored().empty());
}

TEST_F(ReportServerTest, MissingTokenSendsNothing) {
    ASSERT_TRUE(start());
    // The token variable is unset and no deployment file was written, so the report is refused
    // before a request is made.
    const auto o = submit();
    EXPECT_EQ(o.refusal, "missing-token");
    EXPECT_TRUE(stored().empty());
}

// A report server of one answer on a loopback port: it reads one request whole and answers
// `status` with `body`, then closes.
class OneAnswerServer {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back. If any
    // call fails, port() stays 0 and no thread starts, which the test checks. The thread starts
    // last, when the socket is already listening, so a client may connect before accept is
    // reached.
    OneAnswerServer(int status, std::string body) : status_(status), body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    // The shutdown wakes a thread still blocked in accept4 when no client ever came; without it
    // the join would hang. The descriptor is closed only after the join, so the thread cannot use
    // a number that has been given to something else.
    ~OneAnswerServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    void serveOne() {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string in;
        char buf[65536];
        // npos means that the end of the headers has not been seen; after that, this is the full
        // length of the request in bytes.
        size_t need = std::string::npos;
        bool continued = false;
        while (need == std::string::npos || in.size() < need) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // If the client closes early or the read fails, reading stops and the answer is still
            // attempted.
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            const size_t head = in.find("\r\n\r\n");
            // Waits for the blank line, and once the length is known only collects body bytes.
            if (head == std::string::npos || need != std::string::npos) continue;
            // Header names may come in any case, so the search runs on a lower-case copy.
            std::string lower = in.substr(0, head);
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const size_t cl = lower.find("content-length:");
            // The 4 is the blank line's \r\n\r\n and the 15 is the length of "content-length:".
            // With the headers ending at 200 and a length of 5000, need is 5204. Without the
            // header the body counts as empty.
            need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
            // A client that sends this header, as libcurl does for larger bodies, holds the body
            // back for a while until it gets the interim answer.
            if (!continued && lower.find("expect: 100-continue") != std::string::npos) {
                continued = true;
                const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
                ::send(c, go.data(), go.size(), MSG_NOSIGNAL);
            }
        }
        // The body goes out unchanged, line breaks and control bytes included, and Content-Length
        // tells the client where it ends.
        const std::string answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                                   std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
    }
    int status_;
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The server's answer reaches the log as one line: its CR and LF cannot start a line of their own.
TEST_F(ReportServerTest, AServersAnswerWithLineBreaksLeavesOneLogLine) {
    ProcessLog::get();
    // The body imitates a log line of its own after a line break and ends with the terminal
    // sequence that clears the screen.
    OneAnswerServer answer(201, "stored\r\n[00:00:00.000] [1] Diagnostics: forged line\r\n\x1b[2J");
    ASSERT_GT(answer.port(), 0);
    // A named endpoint wins over the host and port that submit() writes to the settings, so the
    // report goes to this one-answer server. The fixture's own server is not started.
    ScopedEnv endpoint("QUORVIN_DIAG_REPORT_ENDPOINT",
                       ("http://127.0.0.1:" + std::to_string(answer.port()) + "/api/diagnostics/reports").c_str());
    ScopedEnv token("QUORVIN_DIAG_UPLOAD_TOKEN", "tok-1");
    // Only lines logged from here on are examined, so output of earlier tests cannot count.
    ProcessLog::get().mark();
    const auto o = submit();
    EXPECT_TRUE(o.sent);
    EXPECT_EQ(o.status, 201);
    std::istringstream lines(ProcessLog::get().sinceMark());
    std::vector<std::string> done;
    std::string line;
    // getline splits at LF alone, so a CR that got through would still be in the line for the
    // check below to find.
    while (std::getline(lines, line)) {
        // The forged text may appear inside the updater's own summary line, but nowhere else.
        const bool ours = line.find("manual report upload done") != std::string::npos;
        EXPECT_TRUE(ours || line.find("forged line") == std::string::npos) << "a line of the server's own: " << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        if (ours) done.push_back(line);
    }
    // Exactly one summary line: two would mean that the answer had managed to start another.
    ASSERT_EQ(done.size(), 1u);
    // Each control byte becomes one question mark: \r\n after "stored" gives two, and \r\n with
    // the escape byte gives three. The printable [2J is left, harmless without its escape.
    EXPECT_NE(done[0].find("response=stored??[00:00:00.000] [1] Diagnostics: forged line???[2J"), std::string::npos)
        << done[0];
}

}  // namespace
}  // namespace quorvin::test
