// The server a copy dials while its settings name none: the one QUORVIN_DEFAULT_SERVER names (how
// scripts/run points a fresh installation at the local server it started), a server the settings
// name winning over it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/app_settings.h"
#include "app/program_copy.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using quorvin::test::ServerProcess;
using quorvin::test::app::Copy;
using quorvin::test::app::waitFor;

TEST(ChosenServer, TheSettingsWinAndOnlyAHostAndPortFromTheEnvironmentCount) {
    const struct {
        const char* name;
        const char* host;  // the settings' serverHost and serverPort
        const char* port;
        const char* env;  // QUORVIN_DEFAULT_SERVER, nullptr: unset
        const char* wantHost;
        const char* wantPort;
    } cases[] = {
        {"no settings, the local server named", "", "", "127.0.0.1:8765", "127.0.0.1", "8765"},
        {"no settings, a name and a port", "", "", "signal.example:9000", "signal.example", "9000"},
        {"no settings, nothing named", "", "", nullptr, "", ""},
        {"the settings name a host", "10.0.0.2", "", "127.0.0.1:8765", "10.0.0.2", ""},
        {"the settings name a host and port", "10.0.0.2", "8443", "127.0.0.1:8765", "10.0.0.2", "8443"},
        {"the settings name a port", "", "8443", "127.0.0.1:8765", "", "8443"},
        {"no port", "", "", "127.0.0.1", "", ""},
        {"no host", "", "", ":8765", "", ""},
        {"port 0", "", "", "127.0.0.1:0", "", ""},
        {"port past 65535", "", "", "127.0.0.1:65536", "", ""},
        {"a port with letters", "", "", "127.0.0.1:87x5", "", ""},
        {"a host with a blank", "", "", "local host:8765", "", ""},
        {"a host with a path", "", "", "a/b:8765", "", ""},
        {"empty", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettingsData s;
        s.serverHost = c.host;
        s.serverPort = c.port;
        const auto lookup = [&](const char* name) -> const char* {
            return std::strcmp(name, "QUORVIN_DEFAULT_SERVER") == 0 ? c.env : nullptr;
        };
        const quorvin::ServerChoice got = quorvin::chosenServer(s, lookup);
        EXPECT_EQ(got.host, c.wantHost);
        EXPECT_EQ(got.port, c.wantPort);
    }
}

// A fresh start under scripts/run: no settings file, the environment naming the local server.
// The copy registers there (it shows a code) and its update check, asked of the same server,
// ends with no update. A copy whose settings name the server registers there whatever the
// environment names.
TEST(DefaultServerEndToEnd, AStartWithoutSettingsRegistersWithTheServerTheEnvironmentNames) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    quorvin::test::TempDir updates;
    ASSERT_TRUE(quorvin::test::writeText(updates / "stable.json", R"({"version":"0.0.1","buildNumber":1})"));
    ServerProcess server;
    ServerProcess::Options options = quorvin::test::app::withStun();
    options.extraArgs = {"--updates", updates.path()};
    ASSERT_TRUE(server.start(options));
    const std::string local = "QUORVIN_DEFAULT_SERVER=127.0.0.1:" + std::to_string(server.port());
    const struct {
        const char* name;
        bool settings;    // the settings file names the server
        std::string env;  // what QUORVIN_DEFAULT_SERVER names
    } cases[] = {
        {"no settings file", false, local},
        // Port 1 on this machine: nothing listens there.
        {"settings naming the server", true, "QUORVIN_DEFAULT_SERVER=127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Copy copy(server, "", "", {c.env});
        if (!c.settings) copy.removeSettings();
        copy.start();
        EXPECT_TRUE(waitFor([&] { return !copy.code().empty(); })) << copy.output() << copy.log();
        EXPECT_TRUE(waitFor([&] { return copy.log().find("No update available") != std::string::npos; }))
            << copy.log();
        EXPECT_EQ(copy.log().find("Cannot reach update server"), std::string::npos) << copy.log();
        if (!c.settings) {
            const std::string file =
                (std::filesystem::path(copy.console()).parent_path() / ".local/share/QuorvinViewer/settings.json").string();
            EXPECT_EQ(quorvin::test::readText(file).find("127.0.0.1"), std::string::npos)
                << "the settings file was written with the server";
        }
        EXPECT_EQ(copy.terminate(), 0) << copy.output();
    }
}
