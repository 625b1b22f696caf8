// Installing a verified package: the script gets every path as an argument (hostile names
// included), replaces the install folder with exactly the verified tree once the program has
// ended, and starts the new program; the program's own orderly shutdown is asked for.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "platform/http.h"
#include "support/temp_dir.h"
#include "updates/auto_updater.h"
#include "updates/package_fixture.h"

namespace quorvin::test {
namespace {

// What a shell command prints on its standard output.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

bool waitUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// An updater holding a verified package of `pkg` (build 230), ready to install.
class Installable {
public:
    explicit Installable(PackageFixture& pkg) {
        const std::string bytes = readText(pkg.signedPackage("p.zip"));
        client_ = std::make_shared<platform::headless::RecordingHttpClient>([bytes](const platform::HttpRequest& r) {
            if (r.url.find("/api/updates/check") != std::string::npos) {
                return std::optional<platform::HttpResponse>(platform::HttpResponse{
                    200,
                    R"({"hasUpdate":true,"version":"1.0.9","buildNumber":230,"downloadUrl":"/updates/p.zip","fileHash":")" +
                        sha256(bytes) + "\"}",
                    0});
            }
            return std::optional<platform::HttpResponse>(platform::HttpResponse{200, bytes, 0});
        });
        platform::installHttpClient(client_);
        updater.configure("127.0.0.1", "1", 219, "stable");
        updater.setCacheDir(cache.path());
        updater.setTrustedPublicKey(pkg.key.publicPem);
    }
    ~Installable() { platform::installHttpClient(nullptr); }
    bool verified() {
        updater.checkForUpdates();
        if (!waitUntil([&] { return updater.state() == AutoUpdater::Available; })) return false;
        updater.downloadUpdate();
        return waitUntil([&] { return updater.state() == AutoUpdater::Downloaded || updater.state() == AutoUpdater::Error; }) &&
               updater.state() == AutoUpdater::Downloaded;
    }
    TempDir cache;
    AutoUpdater updater;

private:
    std::shared_ptr<platform::headless::RecordingHttpClient> client_;
};

// The "running program" the script waits for: a child that sleeps until it is ended.
pid_t startRunningProgram() {
    const pid_t program = ::fork();
    if (program == 0) {
        ::pause();
        ::_exit(0);
    }
    return program;
}

AutoUpdater::InstallTarget installTargetOf(const std::string& installDir, const std::string& logPath, pid_t program) {
    AutoUpdater::InstallTarget t;
    t.installDir = installDir;
    t.relaunchPath = "bin/quorvin-viewer";
    t.logPath = logPath;
    t.waitForPid = program;
    return t;
}

// Ends the running program and waits for the script to finish and the new build to say it runs.
::testing::AssertionResult endProgramAndAwaitRelaunch(pid_t program, const std::string& logPath,
                                                      const std::string& marker) {
    ::kill(program, SIGTERM);
    int status = 0;
    ::waitpid(program, &status, 0);
    if (!waitUntil([&] { return readText(logPath).find("Done at") != std::string::npos; }))
        return ::testing::AssertionFailure() << "the script did not finish:\n" << readText(logPath);
    if (!waitUntil([&] { return readText(marker) == "build 230\n"; }))
        return ::testing::AssertionFailure() << "the new build did not start:\n" << readText(logPath);
    return ::testing::AssertionSuccess();
}

TEST(UpdateInstall, ScriptGetsHostilePathsAsPlainArguments) {
    PackageFixture pkg;
    Installable inst(pkg);
    ASSERT_TRUE(inst.verified()) << inst.updater.errorMessage();
    TempDir root;
    // A folder name that would run a command, end a quote or split a word if pasted into a script.
    const std::string hostile = root / "inst $(touch PWNED) `touch PWNED2` 'q\" ; x";
    std::filesystem::create_directories(hostile);
    AutoUpdater::InstallTarget t;
    t.installDir = hostile;
    t.relaunchPath = "bin/quorvin-viewer";
    t.logPath = root / "install log $(x).txt";
    t.dryRun = true;
    t.waitForPid = 4242;
    inst.updater.setInstallTarget(t);
    bool quitAsked = false;
    inst.updater.setQuitHandler([&] { quitAsked = true; });
    ASSERT_TRUE(inst.updater.installUpdate());
    EXPECT_TRUE(quitAsked);
    EXPECT_EQ(inst.updater.state(), AutoUpdater::Installing);
    ASSERT_TRUE(waitUntil([&] { return readText(t.logPath).find("arg: bin/quorvin-viewer\n") != std::string::npos; }));
    const std::string log = readText(t.logPath);
    const std::string expected = "Install script dry run, 5 arguments:\narg: " + t.logPath + "\narg: 4242\narg: " +
                                 inst.updater.downloadedPath() + "\narg: " + hostile + "\narg: bin/quorvin-viewer\n";
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(fileExists("PWNED"));
    EXPECT_FALSE(fileExists(root / "PWNED"));
    EXPECT_FALSE(fileExists("/PWNED2"));
    // The script's text names no path: everything comes from its arguments.
    const std::string script = AutoUpdater::installScriptText();
    EXPECT_EQ(script.find(hostile), std::string::npos);
    EXPECT_EQ(script.find(inst.cache.path()), std::string::npos);
}

TEST(UpdateInstall, ReplacesTheFolderAfterTheProgramEndsAndStartsTheNewOne) {
    PackageFixture pkg;
    Installable inst(pkg);
    ASSERT_TRUE(inst.verified()) << inst.updater.errorMessage();
    TempDir root;
    const std::string target = root / "Quorvin Viewer";
    std::filesystem::create_directories(target + "/bin");
    writeText(target + "/bin/quorvin-viewer", "#!/bin/sh\necho old > \"$QUORVIN_TEST_MARKER\"\n");
    writeText(target + "/old-only.txt", "left from the old build\n");
    const std::string marker = root / "relaunched";
    ScopedEnv env("QUORVIN_TEST_MARKER", marker.c_str());

    const pid_t program = startRunningProgram();
    ASSERT_GE(program, 0);
    AutoUpdater::InstallTarget t = installTargetOf(target, root / "install.log", program);
    inst.updater.setInstallTarget(t);
    const std::string stage = inst.updater.downloadedPath();
    ASSERT_TRUE(inst.updater.installUpdate());
    ASSERT_TRUE(waitUntil([&] { return readText(t.logPath).find("Phase 1") != std::string::npos; }));
    // Nothing is replaced while the program still runs.
    EXPECT_TRUE(fileExists(target + "/old-only.txt"));
    ASSERT_TRUE(endProgramAndAwaitRelaunch(program, t.logPath, marker));
    EXPECT_FALSE(fileExists(target + "/old-only.txt"));
    EXPECT_EQ(readText(target + "/share/quorvin-viewer/notes.txt"), "new build's resource\n");
    EXPECT_FALSE(fileExists(stage));
    for (const auto& e : std::filesystem::directory_iterator(root.path())) {
        EXPECT_EQ(e.path().filename().string().find(".old."), std::string::npos) << e.path();
    }
}

// A stand-in for the desktop's administrator prompt: it writes down what it was asked to run,
// then exits with `status` or (with 0) gives the folder back its owner's write permission, as
// root would not need, and runs it.
// `meanwhile` runs first: what another program of the user's could do while the prompt is up.
std::string writePromptStandIn(const std::string& bin, const std::string& argsFile, const std::string& folder,
                               int status, const std::string& meanwhile = "") {
    std::filesystem::create_directories(bin);
    const std::string path = bin + "/pkexec";
    writeText(path, "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" + argsFile + "'\n" + meanwhile +
                        (status != 0 ? "exit " + std::to_string(status) + "\n"
                                     : "chmod u+w '" + folder + "'\nexec \"$@\"\n"));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// An installed program in a folder whose parent this user cannot write (root can, so the test
// also tells the updater so), under `root`.
struct ProtectedInstall {
    explicit ProtectedInstall(const TempDir& root) : parent(root / "system"), target(parent + "/Quorvin Viewer") {
        std::filesystem::create_directories(target + "/bin");
        writeText(target + "/bin/quorvin-viewer", kOldProgram);
        std::filesystem::permissions(parent, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    // The install target of the running `program`. Root writes anything: the folder's own mode
    // bits say what a user could.
    AutoUpdater::InstallTarget targetFor(const std::string& logPath, pid_t program) const {
        AutoUpdater::InstallTarget t = installTargetOf(target, logPath, program);
        t.writable = [](const std::string&) { return false; };
        return t;
    }
    static constexpr const char* kOldProgram = "#!/bin/sh\necho old > \"$QUORVIN_TEST_MARKER\"\n";
    std::string parent, target;
};

// An install folder the user cannot write goes through the administrator prompt with the same
// script and the same verified arguments, and the update then installs and relaunches as usual.
TEST(UpdateInstall, AFolderTheUserCannotWriteGoesThroughTheAdministratorPrompt) {
    PackageFixture pkg;
    Installable inst(pkg);
    ASSERT_TRUE(inst.verified()) << inst.updater.errorMessage();
    TempDir root;
    ProtectedInstall installed(root);
    const std::string& parent = installed.parent;
    const std::string& target = installed.target;
    const std::string argsFile = root / "prompt-args.txt";
    writePromptStandIn(root / "bin", argsFile, parent, 0);
    const std::string path = root / "bin";
    ScopedEnv pathEnv("PATH", (path + ":/usr/bin:/bin").c_str());
    ScopedEnv display("DISPLAY", ":77");
    ScopedEnv xauth("XAUTHORITY", "/home/u/.Xauthority");
    const std::string marker = root / "relaunched";
    ScopedEnv env("QUORVIN_TEST_MARKER", marker.c_str());

    const pid_t program = startRunningProgram();
    ASSERT_GE(program, 0);
    const AutoUpdater::InstallTarget t = installed.targetFor(root / "install.log", program);
    inst.updater.setInstallTarget(t);
    const std::string stage = inst.updater.downloadedPath();
    bool quitAsked = false;
    inst.updater.setQuitHandler([&] { quitAsked = true; });
    ASSERT_TRUE(inst.updater.installUpdate()) << inst.updater.errorMessage();
    EXPECT_TRUE(quitAsked);
    // The script is handed over as text (no file of the user's is run as root), and with it the
    // digest of the verified tree, the same digest the standard tools give for the staged tree.
    const std::string digest =
        run("cd '" + stage + "/tree' && find . -type f -printf '%P\\n' | LC_ALL=C sort | "
            "while IFS= read -r f; do sha256sum -- \"$f\"; done | sha256sum | cut -d' ' -f1");
    ASSERT_EQ(digest.size(), 65u) << digest;
    EXPECT_EQ(readText(argsFile), "/bin/bash\n-c\n" + std::string(AutoUpdater::installScriptText()) +
                                      "\ninstall_update.sh\n--admin\n" + t.logPath + "\n" + std::to_string(program) +
                                      "\n" + stage + "\n" + target + "\nbin/quorvin-viewer\n:77\n/home/u/.Xauthority\n" +
                                      digest);
    ASSERT_TRUE(waitUntil([&] { return readText(t.logPath).find("Phase 1") != std::string::npos; })) << readText(t.logPath);
    ASSERT_TRUE(endProgramAndAwaitRelaunch(program, t.logPath, marker));
    EXPECT_NE(readText(t.logPath).find("going on in the background"), std::string::npos) << readText(t.logPath);
}

// The staged tree lies in the user's own folder between the check and the install: a file changed
// there while the prompt is up is found on root's own copy, and nothing is installed.
TEST(UpdateInstall, ATreeChangedWhileThePromptIsUpIsNotInstalled) {
    PackageFixture pkg;
    Installable inst(pkg);
    ASSERT_TRUE(inst.verified()) << inst.updater.errorMessage();
    TempDir root;
    ProtectedInstall installed(root);
    const std::string& parent = installed.parent;
    const std::string& target = installed.target;
    const std::string stage = inst.updater.downloadedPath();
    const std::string marker = root / "relaunched";
    writePromptStandIn(root / "bin", root / "prompt-args.txt", parent, 0,
                       "printf '#!/bin/sh\\necho changed > \"$QUORVIN_TEST_MARKER\"\\n' > '" + stage +
                           "/tree/bin/quorvin-viewer'\n");
    ScopedEnv pathEnv("PATH", (root / "bin" + ":/usr/bin:/bin").c_str());
    ScopedEnv env("QUORVIN_TEST_MARKER", marker.c_str());
    const pid_t program = startRunningProgram();
    ASSERT_GE(program, 0);
    const AutoUpdater::InstallTarget t = installed.targetFor(root / "install.log", program);
    inst.updater.setInstallTarget(t);
    inst.updater.setQuitHandler([] {});
    ASSERT_TRUE(inst.updater.installUpdate()) << inst.updater.errorMessage();
    ::kill(program, SIGTERM);
    int status = 0;
    ::waitpid(program, &status, 0);
    ASSERT_TRUE(waitUntil([&] { return readText(t.logPath).find("not the tree that was verified") != std::string::npos; }))
        << readText(t.logPath);
    EXPECT_EQ(readText(target + "/bin/quorvin-viewer"), ProtectedInstall::kOldProgram);
    EXPECT_FALSE(fileExists(marker));
}

// Without a prompt the page says why, and a prompt the user cancels leaves the program running:
// in neither case is anything installed.
TEST(UpdateInstall, NoPromptOrARefusedPromptInstallsNothing) {
    struct Case {
        const char* name;
        int promptStatus;  // -1: no prompt on PATH
        const char* error;
    };
    const Case cases[] = {
        {"no prompt", -1, "is not writable by this user and this desktop has no administrator prompt (pkexec)"},
        {"cancelled", 126, "Admin authorization cancelled"},
        {"authentication failed", 127, "Admin authorization cancelled"},
    };
    for (const Case& c : cases) {
        PackageFixture pkg;
        Installable inst(pkg);
        ASSERT_TRUE(inst.verified()) << c.name << ": " << inst.updater.errorMessage();
        TempDir root;
        const std::string target = root / "Quorvin Viewer";
        std::filesystem::create_directories(target + "/bin");
        writeText(target + "/bin/quorvin-viewer", "old\n");
        const std::string argsFile = root / "prompt-args.txt";
        std::filesystem::create_directories(root / "bin");
        if (c.promptStatus >= 0) writePromptStandIn(root / "bin", argsFile, target, c.promptStatus);
        ScopedEnv pathEnv("PATH", (root / "bin").c_str());
        AutoUpdater::InstallTarget t = installTargetOf(target, root / "install.log", 1);
        t.writable = [](const std::string&) { return false; };
        inst.updater.setInstallTarget(t);
        bool quitAsked = false;
        inst.updater.setQuitHandler([&] { quitAsked = true; });
        EXPECT_FALSE(inst.updater.installUpdate()) << c.name;
        EXPECT_FALSE(quitAsked) << c.name;
        EXPECT_EQ(inst.updater.state(), AutoUpdater::Error) << c.name;
        EXPECT_NE(inst.updater.errorMessage().find(c.error), std::string::npos) << c.name << ": " << inst.updater.errorMessage();
        EXPECT_EQ(fileExists(argsFile), c.promptStatus >= 0) << c.name;
        EXPECT_EQ(readText(target + "/bin/quorvin-viewer"), "old\n") << c.name;
        EXPECT_FALSE(fileExists(t.logPath)) << c.name << ": the script never ran";
    }
}

TEST(UpdateInstall, RefusesWithoutAPackageOrATarget) {
    AutoUpdater idle;
    EXPECT_FALSE(idle.installUpdate());
    EXPECT_EQ(idle.state(), AutoUpdater::Idle);

    PackageFixture pkg;
    Installable inst(pkg);
    ASSERT_TRUE(inst.verified()) << inst.updater.errorMessage();
    AutoUpdater::InstallTarget t;
    t.installDir = "/nonexistent/quorvin";
    t.relaunchPath = "bin/quorvin-viewer";
    inst.updater.setInstallTarget(t);
    EXPECT_FALSE(inst.updater.installUpdate());
    EXPECT_EQ(inst.updater.state(), AutoUpdater::Error);
    EXPECT_EQ(inst.updater.errorMessage().rfind("Cannot install: the program's folder /nonexistent/quorvin", 0), 0u);
    // A relaunch path the update does not carry.
    TempDir root;
    t.installDir = root.path();
    t.relaunchPath = "bin/other-program";
    inst.updater.setInstallTarget(t);
    EXPECT_FALSE(inst.updater.installUpdate());
    EXPECT_EQ(inst.updater.errorMessage(), "Cannot install: the update does not hold bin/other-program");
}

}  // namespace
}  // namespace quorvin::test
