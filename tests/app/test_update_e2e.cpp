// An update from start to end with the tests' own key pair: the program runs from an install
// tree of its own that holds the public key; the local server offers a newer build signed with
// the private key as a mandatory update; the program checks, downloads, verifies, ends itself,
// and the install script swaps the folder and starts the new build (a stand-in that says so).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/program_copy.h"
#include "support/private_xserver.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using quorvin::test::PrivateXServer;
using quorvin::test::ServerProcess;
using quorvin::test::TempDir;
using quorvin::test::readText;
using quorvin::test::writeText;
using quorvin::test::app::Copy;
using quorvin::test::app::run;
using quorvin::test::app::waitFor;
namespace fs = std::filesystem;

TEST(UpdateEndToEnd, CheckDownloadVerifyInstallAndRelaunchWithTheTestsOwnKey) {
    for (const char* tool : {"xdotool", "openssl", "sha256sum"})
        if (run(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
    const std::string packager = std::string(QUORVIN_BINARY_DIR) + "/tools/quorvin-updates-package";
    ASSERT_TRUE(fs::exists(packager)) << packager;
    PrivateXServer x;
    ASSERT_TRUE(x.ok()) << x.startError();
    TempDir dir;

    // The key pair of this test run, the public half in both trees.
    const std::string privateKey = dir / "private.pem";
    const std::string publicKey = dir / "public.pem";
    run("openssl genpkey -algorithm ed25519 -out " + privateKey + " 2>&1");
    run("openssl pkey -in " + privateKey + " -pubout -out " + publicKey + " 2>&1");
    ASSERT_FALSE(readText(publicKey).empty());
    const std::string installed = dir / "Quorvin Viewer";
    const std::string newTree = dir / "new";
    for (const std::string& tree : {installed, newTree}) {
        fs::create_directories(tree + "/bin");
        fs::create_directories(tree + "/share/quorvin-viewer");
        fs::copy_file(publicKey, tree + "/share/quorvin-viewer/update-key.pem");
    }
    fs::copy_file(std::string(QUORVIN_BINARY_DIR) + "/quorvin-viewer", installed + "/bin/quorvin-viewer");
    const std::string marker = dir / "relaunched.txt";
    writeText(newTree + "/bin/quorvin-viewer", "#!/bin/sh\necho \"new build at $0\" > '" + marker + "'\n");
    fs::permissions(newTree + "/bin/quorvin-viewer", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    writeText(newTree + "/share/quorvin-viewer/notes.txt", "new build\n");

    // The offer: a newer build, mandatory, served by the local server.
    const std::string updates = dir / "updates";
    fs::create_directories(updates);
    const std::string package = updates + "/p.zip";
    run(packager + " --tree " + newTree + " --version 9.9.9 --build 99999 --key " + privateKey + " --out " + package +
        " 2>&1");
    ASSERT_TRUE(fs::exists(package));
    const std::string hash = run("sha256sum " + package + " | cut -d' ' -f1");
    ASSERT_EQ(hash.size(), 64u) << hash;
    writeText(updates + "/stable.json", R"({"version":"9.9.9","buildNumber":99999,"downloadUrl":"/updates/p.zip",)"
                                        R"("mandatory":true,"fileSize":)" +
                                            std::to_string(fs::file_size(package)) + R"(,"fileHash":")" + hash + "\"}");
    ServerProcess server;
    ASSERT_TRUE(server.start({.extraArgs = {"--updates", updates}, .stun = true}));

    Copy program(server, x.name());
    program.setProgram(installed + "/bin/quorvin-viewer");
    program.start();
    ASSERT_TRUE(waitFor([&] { return program.log().find("Update found on channel=stable") != std::string::npos; }, 120))
        << program.log();
    // The mandatory notice has no buttons: closing it (Escape) starts the download.
    const std::string main = program.mainWindow();
    ASSERT_TRUE(waitFor([&] {
        if (program.log().find("Downloading: /updates/p.zip") != std::string::npos) return true;
        const std::string windows = run(program.env() + "xdotool search --all --onlyvisible --pid " +
                                        std::to_string(program.pid()) + " --name '' 2>/dev/null");
        std::istringstream ids(windows);
        for (std::string id; std::getline(ids, id);) {
            if (id.empty() || id == main) continue;
            run(program.env() + "xdotool windowfocus " + id + " key Escape 2>&1");
        }
        return false;
    })) << program.log();
    ASSERT_TRUE(waitFor([&] { return program.log().find("Package verified: v9.9.9 build 99999") != std::string::npos; }, 120))
        << program.log();
    ASSERT_TRUE(waitFor([&] { return program.log().find("Install script launched") != std::string::npos; })) << program.log();
    // The program ends itself; the script then swaps the folder and starts the new build.
    ASSERT_TRUE(waitFor([&] { return program.ended(); }, 120)) << program.output();
    const std::string installLog = program.logFolder() + "/install_update.log";
    ASSERT_TRUE(waitFor([&] { return readText(marker) == "new build at " + installed + "/bin/quorvin-viewer\n"; }, 120))
        << readText(installLog);
    EXPECT_NE(readText(installLog).find("Replaced app"), std::string::npos) << readText(installLog);
    EXPECT_EQ(readText(installed + "/share/quorvin-viewer/notes.txt"), "new build\n");
    EXPECT_EQ(readText(installed + "/share/quorvin-viewer/update-key.pem"), readText(publicKey));
}
