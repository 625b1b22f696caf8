// The updater through libcurl against the local server started with --updates: a folder with
// no newer build ends in "up to date"; a signed package of a newer build downloads, streamed,
// and verifies; a package path the folder does not hold is a 404.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "platform/http.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "updates/auto_updater.h"
#include "updates/package_fixture.h"

namespace quorvin::test {
namespace {

// Polls the state every 5 ms and gives up after 90 seconds. The callers list Error beside the
// state they want, so a failed check or download ends the wait at once and the assertion after it
// reports the state reached.
bool waitForState(const AutoUpdater& u, std::initializer_list<int32_t> states) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        for (int32_t s : states) {
            if (u.state() == s) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The curl client is installed for the length of one test. The updater is a local of the test
// body, so it is gone before TearDown takes the client away. The folders are declared before the
// server and so are destroyed after it.
class LocalServerUpdates : public ::testing::Test {
protected:
    void SetUp() override { platform::installHttpClient(platform::linux_backend::makeCurlHttpClient()); }
    void TearDown() override { platform::installHttpClient(nullptr); }
    bool startServer() { return server.start({.extraArgs = {"--updates", updates.path()}}); }
    // Call this after the server has started, because the port is read from it here.
    void configure(AutoUpdater& u) {
        // 219 stands for the running build: a manifest with 219 is up to date, one with 230 is an
        // update.
        u.configure("127.0.0.1", std::to_string(server.port()), 219, "stable");
        u.setCacheDir(cache.path());
    }
    TempDir updates, cache;
    ServerProcess server;
};

TEST_F(LocalServerUpdates, NoNewerBuildIsUpToDate) {
    writeText(updates / "stable.json", R"({"version":"1.0.8","buildNumber":219})");
    ASSERT_TRUE(startServer());
    AutoUpdater u;
    configure(u);
    u.setBetaChannel(true);  // no beta.json: that channel offers nothing
    u.checkForUpdates();
    ASSERT_TRUE(waitForState(u, {AutoUpdater::UpToDate, AutoUpdater::Error}));
    EXPECT_EQ(u.state(), AutoUpdater::UpToDate) << u.errorMessage();
}

// A server started without updates answers the check with 404: the updater says the server has
// no update service, never that it cannot be reached.
TEST_F(LocalServerUpdates, AServerWithoutUpdatesSaysSoNotUnreachable) {
    ASSERT_TRUE(server.start({}));
    AutoUpdater u;
    configure(u);
    u.checkForUpdates();
    ASSERT_TRUE(waitForState(u, {AutoUpdater::UpToDate, AutoUpdater::Error}));
    EXPECT_EQ(u.state(), AutoUpdater::Error);
    EXPECT_EQ(u.checkFailure(), AutoUpdater::CheckFailure::NoUpdateService);
    EXPECT_EQ(u.errorMessage(), "This server has no update service");
}

TEST_F(LocalServerUpdates, ANewerSignedBuildDownloadsAndVerifies) {
    PackageFixture pkg;
    const std::string zip = pkg.signedPackage("QuorvinViewer-1.0.9.zip");
    std::filesystem::copy_file(zip, updates / "QuorvinViewer-1.0.9.zip");
    // Size and hash are both taken from these bytes, so the manifest describes exactly the file
    // that is served.
    const std::string bytes = readText(zip);
    writeText(updates / "stable.json", R"({"version":"1.0.9","buildNumber":230,"fileSize":)" +
                                           std::to_string(bytes.size()) + R"(,"fileHash":")" + sha256(bytes) +
                                           R"(","downloadUrl":"/updates/QuorvinViewer-1.0.9.zip"})");
    ASSERT_TRUE(startServer());
    AutoUpdater u;
    configure(u);
    // The package is signed with the fixture's own key, so the updater needs the matching public
    // half before the download is verified.
    u.setTrustedPublicKey(pkg.key.publicPem);
    u.checkForUpdates();
    // UpToDate is in the list so that a wrongly dismissed update fails the next assertion at once,
    // not after 90 seconds.
    ASSERT_TRUE(waitForState(u, {AutoUpdater::Available, AutoUpdater::Error, AutoUpdater::UpToDate}));
    ASSERT_EQ(u.state(), AutoUpdater::Available) << u.errorMessage();
    EXPECT_EQ(u.updateInfo().buildNumber, 230);
    u.downloadUpdate();
    ASSERT_TRUE(waitForState(u, {AutoUpdater::Downloaded, AutoUpdater::Error}));
    ASSERT_EQ(u.state(), AutoUpdater::Downloaded) << u.errorMessage();
    // Reading a file under tree/ shows that the package was unpacked as well as fetched.
    EXPECT_EQ(readText(u.downloadedPath() + "/tree/share/quorvin-viewer/notes.txt"), "new build's resource\n");
}

TEST_F(LocalServerUpdates, AMissingPackageIs404) {
    // The hash is only two characters long and there is no size, yet the build is still offered:
    // the check does not judge them, and the download fails with the 404 first.
    writeText(updates / "stable.json",
              R"({"version":"1.0.9","buildNumber":230,"fileHash":"ab","downloadUrl":"/updates/none.zip"})");
    ASSERT_TRUE(startServer());
    AutoUpdater u;
    configure(u);
    u.checkForUpdates();
    ASSERT_TRUE(waitForState(u, {AutoUpdater::Available, AutoUpdater::Error, AutoUpdater::UpToDate}));
    ASSERT_EQ(u.state(), AutoUpdater::Available);
    u.downloadUpdate();
    ASSERT_TRUE(waitForState(u, {AutoUpdater::Downloaded, AutoUpdater::Error}));
    EXPECT_EQ(u.errorMessage(), "Download failed (HTTP 404)");
}

}  // namespace
}  // namespace quorvin::test
