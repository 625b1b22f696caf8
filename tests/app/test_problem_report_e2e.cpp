// A problem report built from the logs of a real session: a host and a viewer copy connect by
// code through the local server and stream for a moment; the attachment made from each copy's
// logs then holds none of the session ids and request ids the server handed out (read from its
// state file), none of the ICE credentials the copies logged, and no token.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/program_copy.h"
#include "app/x11_probe_window.h"
#include "support/private_xserver.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "updates/problem_report.h"

using quorvin::test::PrivateXServer;
using quorvin::test::ScopedEnv;
using quorvin::test::ServerProcess;
using quorvin::test::TempDir;
using quorvin::test::app::Copy;
using quorvin::test::app::ProbeWindow;
using quorvin::test::app::run;
using quorvin::test::app::waitFor;
namespace app = quorvin::test::app;
namespace dx = quorvin::diagnostics;

namespace {

// Every id the server's state file names: session ids, the request ids that name a viewer to its
// host, and the device ids; with the rooms' password hashes.
std::set<std::string> secretsInServerState(const std::string& stateFile) {
    std::set<std::string> out;
    const auto j = nlohmann::json::parse(quorvin::test::readText(stateFile), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return out;
    auto add = [&](const nlohmann::json& v) {
        if (v.is_string() && !v.get<std::string>().empty()) out.insert(v.get<std::string>());
    };
    for (const auto& s : j.value("sessions", nlohmann::json::array())) {
        add(s.value("id", nlohmann::json()));
        add(s.value("requestId", nlohmann::json()));
    }
    for (const auto& r : j.value("rooms", nlohmann::json::array())) {
        add(r.value("hostSessionId", nlohmann::json()));
        add(r.value("passwordHash", nlohmann::json()));
        const nlohmann::json requests = r.value("requests", nlohmann::json::object());
        for (const auto& [rid, sid] : requests.items()) {
            out.insert(rid);
            add(sid);
        }
    }
    const nlohmann::json devices = j.value("devices", nlohmann::json::object());
    for (const auto& [device, code] : devices.items()) out.insert(device);
    return out;
}

bool viewerSessionKnown(const std::string& stateFile) {
    const auto j = nlohmann::json::parse(quorvin::test::readText(stateFile), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    for (const auto& s : j.value("sessions", nlohmann::json::array()))
        if (s.value("role", "") == "viewer" && !s.value("requestId", "").empty()) return true;
    return false;
}

// The ICE credentials a log names in SDP or candidate form.
std::set<std::string> iceCredentialsIn(const std::string& log) {
    std::set<std::string> out;
    const std::regex forms(R"((?:ice-ufrag|ice-pwd|usernameFragment|ufrag|pwd)["':= ]+([A-Za-z0-9+/]{4,}))");
    for (std::sregex_iterator it(log.begin(), log.end(), forms), end; it != end; ++it) out.insert((*it)[1].str());
    return out;
}

// The report's log section, built from `log` as the program builds it from its own log folder.
std::string reportOf(const std::string& log) {
    TempDir state;
    std::filesystem::create_directories(state / "QuorvinViewer/logs");
    quorvin::test::writeText(state / "QuorvinViewer/logs/quorvin.log", log);
    ScopedEnv env("XDG_STATE_HOME", state.path().c_str());
    dx::ManualReportContext c;
    c.source = "manual_host";
    c.role = "host";
    return dx::buildAttachmentText(c);
}

}  // namespace

TEST(ProblemReportEndToEnd, AReportFromARealSessionsLogsHoldsNoSessionIdOrCredential) {
    if (run("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    PrivateXServer hostX, viewerX;
    ASSERT_TRUE(hostX.ok()) << hostX.startError();
    ASSERT_TRUE(viewerX.ok()) << viewerX.startError();
    TempDir dir;
    const std::string stateFile = dir / "server-state.json";
    ServerProcess server;
    ASSERT_TRUE(server.start({.extraArgs = {"--state", stateFile}, .stun = true}));
    ProbeWindow picture(hostX.name());
    ASSERT_TRUE(picture.ok());
    Copy host(server, hostX.name());
    Copy viewer(server, viewerX.name());
    std::string failure;
    ASSERT_FALSE(app::startAndConnectByCode(host, viewer, failure).empty()) << failure;
    ASSERT_TRUE(waitFor([&] { return viewerSessionKnown(stateFile); })) << quorvin::test::readText(stateFile);
    const std::set<std::string> ids = secretsInServerState(stateFile);
    // The session's figures reach the logs (a stats summary names the viewer's session).
    ASSERT_TRUE(waitFor([&] { return host.log().find("SENDER-SUMMARY scope=target sid=") != std::string::npos; })) << host.log();
    EXPECT_EQ(host.terminate(), 0) << host.output();
    EXPECT_EQ(viewer.terminate(), 0) << viewer.output();

    size_t idsLogged = 0;
    for (const auto& [who, log] : {std::pair<std::string, std::string>{"host", host.log()}, {"viewer", viewer.log()}}) {
        ASSERT_FALSE(log.empty()) << who;
        const std::string report = reportOf(log);
        for (const std::string& id : ids) {
            if (log.find(id) != std::string::npos) ++idsLogged;
            EXPECT_EQ(report.find(id), std::string::npos) << who << "'s report names " << id;
        }
        for (const std::string& credential : iceCredentialsIn(log))
            EXPECT_EQ(report.find(credential), std::string::npos) << who << "'s report names the ICE credential " << credential;
        for (const char* form : {"a=ice-pwd", "a=ice-ufrag", "a=fingerprint", "relayToken", "sessionId\":"})
            EXPECT_EQ(report.find(form), std::string::npos) << who << ": " << form;
    }
    // The logs did name the session: the redaction had something to remove.
    EXPECT_GT(idsLogged, 0u);
}
