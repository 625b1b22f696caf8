// The file-transfer window on the whole road, as a user meets it: two copies of the program on
// one desktop (an X server of the test's own: a window another test program maps on the shared
// one could take the clicks and keys meant for these), the viewer connected to the host by its code; Ctrl+T in the connection window
// opens the transfer window; a host file is found by typing its name over the host's table and
// downloaded with the Download button, a local file likewise uploaded with Upload; both arrive
// byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/program_copy.h"
#include "support/private_xserver.h"
#include "support/server_process.h"

using quorvin::test::PrivateXServer;
using quorvin::test::ServerProcess;
using quorvin::test::app::click;
using quorvin::test::app::Copy;
using quorvin::test::app::run;
using quorvin::test::app::waitFor;
using quorvin::test::app::withStun;

namespace {

// The copy's home folder: the folder of its console file.
std::string homeOf(const Copy& copy) { return std::filesystem::path(copy.console()).parent_path().string(); }

// Positions in the transfer window at its first size (1100 x 550): the Upload and Download
// buttons of the header band, and an empty spot of each table below its few rows.
constexpr int kUploadX = 379, kDownloadX = 501, kButtonsY = 27;
constexpr int kLocalTableX = 220, kRemoteTableX = 660, kTablesEmptyY = 420;

std::string contents(int seed, size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) & 0xff);
    return s;
}

}  // namespace

TEST(FileTransferEndToEnd, TheWindowOpensFromTheConnectionWindowAndMovesAFileEachWay) {
    if (run("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    PrivateXServer x;
    ASSERT_TRUE(x.ok()) << x.startError();
    ServerProcess server;
    ASSERT_TRUE(server.start(withStun()));
    Copy host(server, x.name());
    Copy viewer(server, x.name());
    const std::string xdotool = viewer.env() + "xdotool ";
    // Four chunks and a bit each way.
    const std::string down = contents(7, 70000), up = contents(11, 50001);
    ASSERT_TRUE(quorvin::test::writeText(homeOf(host) + "/from-host.bin", down));
    ASSERT_TRUE(quorvin::test::writeText(homeOf(viewer) + "/to-host.bin", up));

    std::string failure;
    const std::string connection = quorvin::test::app::startAndConnectByCode(host, viewer, failure);
    ASSERT_FALSE(connection.empty()) << failure;
    ASSERT_TRUE(waitFor([&] { return viewer.printed("[UI] Connection ready"); })) << viewer.output();

    // Remote → File Transfer by its key, the connection window focused.
    std::string transfer;
    ASSERT_TRUE(waitFor([&] {
        run(xdotool + "windowraise " + connection + " windowfocus " + connection);
        run(xdotool + "mousemove --window " + connection + " 200 200");
        run(xdotool + "key ctrl+t");
        transfer = run(xdotool + "search --onlyvisible --name '^(File Transfer|Dosya Transferi)$' 2>/dev/null | head -1");
        return !transfer.empty();
    })) << viewer.log().substr(viewer.log().size() > 6000 ? viewer.log().size() - 6000 : 0);
    ASSERT_TRUE(waitFor([&] { return viewer.log().find("File channel open") != std::string::npos; })) << viewer.log();

    // Download: the host's file found by its name, then the Download button. Until the host's
    // listing has come the name finds nothing and the button starts nothing, so the user tries
    // again; once the download has started it is only waited for.
    auto tryUntilStarted = [&](int tableX, const std::string& name, int buttonX, const std::string& started) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            run(xdotool + "windowraise " + transfer + " windowfocus " + transfer);
            click(viewer.env(), transfer, tableX, kTablesEmptyY);
            run(xdotool + "type --delay 30 " + name);
            run(xdotool + "key Escape");
            click(viewer.env(), transfer, buttonX, kButtonsY);
            if (waitFor([&] { return viewer.log().find(started) != std::string::npos; }, 10)) return true;
        }
        return false;
    };
    const std::string downloaded = homeOf(viewer) + "/from-host.bin";
    ASSERT_TRUE(tryUntilStarted(kRemoteTableX, "from-host", kDownloadX, "File offer: from-host.bin")) << viewer.log();
    EXPECT_TRUE(waitFor([&] { return quorvin::test::readText(downloaded) == down; }, 120)) << viewer.log();

    // Upload: the local file found the same way, then the Upload button.
    const std::string uploaded = homeOf(host) + "/to-host.bin";
    ASSERT_TRUE(tryUntilStarted(kLocalTableX, "to-host", kUploadX, "Sending file: to-host.bin")) << viewer.log();
    EXPECT_TRUE(waitFor([&] { return quorvin::test::readText(uploaded) == up; }, 120)) << viewer.log() << host.log();

    EXPECT_EQ(viewer.terminate(), 0) << viewer.output();
    EXPECT_EQ(host.terminate(), 0) << host.output();
}
