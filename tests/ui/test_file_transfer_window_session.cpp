// The file-transfer window against the real file channel: a host file service and a viewer
// file client joined in process (each direction one serial queue, as a data channel delivers in
// order on its own thread), the window on the X display with its conflict dialogs scripted.
// Listings, downloads into the folder chosen at the click (and nowhere else, whatever the host
// names the file), cancel and dismiss, write failures, the upload queue, the conflict answers,
// and the connection window closing its transfer window.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "filetransfer/host_file_channel.h"
#include "filetransfer/viewer_file_client.h"
#include "platform/dispatch.h"
#include "support/temp_dir.h"
#include "tests/viewer/viewer_controller_test_peer.h"
#include "ui/file_transfer_window.h"
#include "ui/viewer_window.h"
#include "viewer/viewer_controller.h"
#include "gtk_support.h"

namespace quorvin::test {
namespace {

using json = nlohmann::json;
using quorvin::filetransfer::HostFileService;
using quorvin::filetransfer::ViewerFileClient;
using ui::FileTransferWindow;
using ui::TransferCard;

// Waits for `done` without running the main loop (so the window hears nothing meanwhile).
bool waitWithoutLoop(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> folderNames(const std::string& path) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A host and a viewer client joined in process. The host-to-viewer direction can be held (a
// slow network) and its messages rewritten (a hostile host).
class Loopback {
public:
    explicit Loopback(std::string hostHome) : hostHome_(std::move(hostHome)) {
        ViewerFileClient::Hooks vh;
        vh.send = [this](const json& m) {
            record(m);
            ++inFlight_;
            toHost_.async([this, m] {
                service_.onJson("s1", m);
                --inFlight_;
            });
            return true;
        };
        vh.sendData = [this](const std::byte* d, size_t n) {
            std::vector<std::byte> bytes(d, d + n);
            ++inFlight_;
            toHost_.async([this, bytes] {
                service_.onBinary("s1", bytes.data(), bytes.size());
                --inFlight_;
            });
            return true;
        };
        vh.bufferedAmount = []() -> std::optional<size_t> { return 0; };
        vh.sessionUp = [this] { return up.load(); };
        client_ = std::make_shared<ViewerFileClient>(vh);
        client_->onFileChannelOpen();
    }
    ~Loopback() {
        release();
        service_.stop();
        client_->stopUpload();
    }

    std::shared_ptr<ViewerFileClient> client() const { return client_; }
    HostFileService& service() { return service_; }
    // Cleared, an upload waiting for the host's answer gives up at once, as at its time-out.
    std::atomic<bool> up{true};

    void hold() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(gateMutex_);
            held_ = false;
        }
        gateCv_.notify_all();
    }
    // Changes each message the host sends before the viewer sees it.
    void rewrite(std::function<void(json&)> change) {
        std::lock_guard<std::mutex> lock(gateMutex_);
        rewrite_ = std::move(change);
    }
    // A message of the hostile host beside the real one, sent on the same channel, in order
    // with the real host's (binary: the chunk that follows it).
    void fromHost(json m, std::vector<std::byte> binary = {}) {
        const bool isBinary = !binary.empty();
        toViewer(std::move(m), std::move(binary), isBinary);
    }
    // Holds the channel from the first message that `when` picks, that message included.
    void holdAt(std::function<bool(const json&)> when) {
        std::lock_guard<std::mutex> lock(gateMutex_);
        holdWhen_ = std::move(when);
    }
    // Held, and the channel's next message waits at the hold: the client hears nothing more
    // until release.
    bool heldAtGate() const {
        std::lock_guard<std::mutex> lock(gateMutex_);
        return held_ && atGate_ > 0;
    }
    // Everything sent and done: no message on its way, no host download running.
    bool idle() const { return inFlight_.load() == 0 && service_.downloadCount() == 0; }
    // Every transfer over at both ends: the client runs none (looked at first: its last message
    // is counted in flight before it goes idle), nothing is on its way, and the host keeps no
    // transfer and no file open, so every upload it accepted is committed.
    bool settled() const {
        return !client_->isFileTransferActive() && idle() && service_.uploadCount() == 0 &&
               service_.openUploadCount() == 0;
    }

    // What the viewer sent, in order: "type:transferId".
    std::vector<std::string> sent() const {
        std::lock_guard<std::mutex> lock(sentMutex_);
        return sent_;
    }
    size_t sentCount(const std::string& type) const {
        size_t n = 0;
        for (const auto& s : sent())
            if (s.rfind(type + ":", 0) == 0) ++n;
        return n;
    }

private:
    void record(const json& m) {
        std::lock_guard<std::mutex> lock(sentMutex_);
        sent_.push_back(m.value("type", "") + ":" + m.value("transferId", ""));
    }
    void toViewer(json m, std::vector<std::byte> bytes, bool binary) {
        ++inFlight_;
        toViewer_.async([this, m = std::move(m), bytes = std::move(bytes), binary]() mutable {
            std::function<void(json&)> change;
            {
                std::unique_lock<std::mutex> lock(gateMutex_);
                if (holdWhen_ && holdWhen_(m)) {
                    held_ = true;
                    holdWhen_ = nullptr;
                }
                ++atGate_;
                gateCv_.wait(lock, [this] { return !held_; });
                --atGate_;
                change = rewrite_;
            }
            if (change) change(m);
            client_->onFileChannelJson(m);
            if (binary) client_->onFileChannelBinary(bytes.data(), bytes.size());
            --inFlight_;
        });
    }
    HostFileService::Hooks hostHooks() {
        HostFileService::Hooks h;
        h.permission = [](const std::string&) -> std::optional<bool> { return true; };
        h.send = [this](const std::string&, const json& m) {
            toViewer(m, {}, false);
            return true;
        };
        h.sendPair = [this](const std::string&, const json& header, const std::byte* d, size_t n) {
            toViewer(header, std::vector<std::byte>(d, d + n), true);
            return true;
        };
        h.bufferedAmount = [](const std::string&) -> std::optional<size_t> { return 0; };
        h.homeFolder = [this] { return hostHome_; };
        return h;
    }

    std::string hostHome_;
    std::atomic<int> inFlight_{0};
    mutable std::mutex sentMutex_;
    std::vector<std::string> sent_;
    mutable std::mutex gateMutex_;
    std::condition_variable gateCv_;
    bool held_ = false;
    int atGate_ = 0;
    std::function<bool(const json&)> holdWhen_;
    std::function<void(json&)> rewrite_;
    HostFileService service_{hostHooks()};
    std::shared_ptr<ViewerFileClient> client_;
    // Last: they go first, running what is still queued while the rest is alive.
    platform::SerialQueue toHost_{"test-ft-to-host"};
    platform::SerialQueue toViewer_{"test-ft-to-viewer"};
};

class TransferWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveGtk()) GTEST_SKIP() << "no X display";
        platform::bindMainQueueToGLib(nullptr);
        bound = true;
        link = std::make_unique<Loopback>(hostDir.path());
    }
    void TearDown() override {
        if (!bound) return;
        window.reset();
        if (link) link->release();
        loopUntil([&] { return !link || link->idle(); });
        link.reset();
        loopUntil([] { return !g_main_context_pending(nullptr); });
        platform::unbindMainQueue();
    }

    // The window, shown, with both sides listed.
    void open(int lang = 1) {
        FileTransferWindow::Options options;
        options.localHome = localDir.path();
        options.ask = [this](GtkWindow*, const ui::ConflictPrompt& p) {
            prompts.push_back(p);
            if (duringAsk) duringAsk(p);
            ui::ConflictReply r;
            if (!replies.empty()) {
                r = replies.front();
                replies.pop_front();
            }
            return r;
        };
        if (!realConflictDialogs) {
            options.openConflict = [this](GtkWindow*, const ui::ConflictPrompt& p,
                                          std::function<void(const ui::ConflictReply&)> answered) {
                auto closed = std::make_shared<bool>(false);
                opened.push_back(OpenedConflict{p, std::move(answered), closed});
                return std::function<void()>([closed] { *closed = true; });
            };
        }
        options.notice = [this](GtkWindow*, const std::string& heading, const std::string&) {
            notices.push_back(heading);
        };
        window = FileTransferWindow::create(link->client(), options);
        window->lang = lang;
        window->showWindow();
        ASSERT_TRUE(loopUntil([&] { return window->remotePane().currentPath() == hostDir.path(); }))
            << window->statusText();
        ASSERT_TRUE(loopUntil([&] { return window->localListingsDone() >= 1; }));
    }
    // Lists both sides again and waits for both.
    void relist() {
        const uint64_t done = window->localListingsDone();
        window->loadLocalDirectory(window->localPane().currentPath());
        ASSERT_TRUE(loopUntil([&] { return window->localListingsDone() > done; }));
        window->requestRemoteDirectory(hostDir.path());
        ASSERT_TRUE(loopUntil([&] { return window->statusText().find(" items") != std::string::npos; }));
    }
    // Selects the named rows of a pane.
    static void select(ui::FileBrowserPane& pane, const std::vector<std::string>& names) {
        std::vector<int> rows;
        for (const auto& n : names) {
            for (size_t i = 0; i < pane.entries().size(); ++i)
                if (pane.entries()[i].name == n) rows.push_back(static_cast<int>(i));
        }
        ASSERT_EQ(rows.size(), names.size());
        pane.selectRows(rows);
    }
    TransferCard* onlyCard() { return window->cards().size() == 1 ? window->cards()[0].get() : nullptr; }

    TempDir hostDir;
    TempDir localDir;
    bool bound = false;
    std::unique_ptr<Loopback> link;
    std::shared_ptr<FileTransferWindow> window;
    std::vector<ui::ConflictPrompt> prompts;
    std::deque<ui::ConflictReply> replies;
    // The host's conflicts the window opened (scripted, unless realConflictDialogs is set
    // before open): what each asked, its answer to give, and whether it was closed.
    struct OpenedConflict {
        ui::ConflictPrompt prompt;
        std::function<void(const ui::ConflictReply&)> answer;
        std::shared_ptr<bool> closed;
    };
    std::vector<OpenedConflict> opened;
    bool realConflictDialogs = false;
    std::vector<std::string> notices;
    // Runs while a conflict dialog is open, before its scripted answer is given.
    std::function<void(const ui::ConflictPrompt&)> duringAsk;
};

TEST_F(TransferWindow, TheHostsListingFillsTheRightPaneAndAnErrorKeepsIt) {
    ASSERT_TRUE(writeText(hostDir / "b.txt", "bb"));
    ASSERT_TRUE(writeText(hostDir / "A.txt", "a"));
    ASSERT_EQ(::mkdir((hostDir / "zdir").c_str(), 0755), 0);
    ASSERT_TRUE(writeText(localDir / "mine.txt", "m"));
    ASSERT_TRUE(writeText(localDir / ".hidden", "h"));
    ASSERT_EQ(::mkdir((localDir / "sub").c_str(), 0755), 0);
    open();
    std::vector<std::string> remote, local;
    for (const auto& e : window->remotePane().entries()) remote.push_back(e.name);
    for (const auto& e : window->localPane().entries()) local.push_back(e.name);
    EXPECT_EQ(remote, (std::vector<std::string>{"..", "zdir", "A.txt", "b.txt"}));
    EXPECT_EQ(local, (std::vector<std::string>{"..", "sub", "mine.txt"})) << "hidden names are left out";
    EXPECT_EQ(window->statusText(), "3 items");

    window->requestRemoteDirectory(hostDir / "missing");
    ASSERT_TRUE(loopUntil([&] { return window->statusText().rfind("Error: ", 0) == 0; })) << window->statusText();
    EXPECT_EQ(window->remotePane().currentPath(), hostDir.path());
    EXPECT_EQ(window->remotePane().entries().size(), 4u);

    // A double click on a host folder asks for it; Back returns.
    select(window->remotePane(), {"zdir"});
    window->remotePane().activateRow(1);
    ASSERT_TRUE(loopUntil([&] { return window->remotePane().currentPath() == hostDir / "zdir"; }));
    window->remotePane().goBack();
    ASSERT_TRUE(loopUntil([&] {
        return window->remotePane().currentPath() == hostDir.path() && window->remotePane().entries().size() == 4;
    }));
}

TEST_F(TransferWindow, DismissOnceCancelsTwiceRemovesAndTheHeldDownloadIsNeverWritten) {
    struct Case {
        int lang;
        const char* cancelled;
        const char* status;
    };
    for (const Case& c : {Case{1, "Cancelled", "Error: Cancelled"}, Case{0, "İptal edildi", "Hata: İptal edildi"}}) {
        ASSERT_TRUE(writeText(hostDir / "big.bin", std::string(200000, 'x')));
        open(c.lang);
        link->hold();
        select(window->remotePane(), {"big.bin"});
        window->downloadClicked();
        TransferCard* card = onlyCard();
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->downloadTarget, localDir / "big.bin");
        const std::string id = card->transferId();
        card->dismissClicked();
        EXPECT_EQ(card->status(), TransferCard::Failed);
        EXPECT_EQ(card->statusText(), c.cancelled);
        EXPECT_EQ(window->statusText(), c.status);
        EXPECT_EQ(link->sentCount("file-cancel"), 1u);
        card->dismissClicked();
        EXPECT_TRUE(window->cards().empty());
        link->release();
        ASSERT_TRUE(loopUntil([&] { return link->idle() && !link->client()->isFileTransferActive(); }));
        EXPECT_TRUE(folderNames(localDir.path()).empty()) << "nothing written, no temporary file left";
        window.reset();
        link = std::make_unique<Loopback>(hostDir.path());
    }
}

TEST_F(TransferWindow, ADownloadThatCompletesAfterItsCardWentIsNotKept) {
    // The client commits the file on its thread; the window hears of it only on the main
    // loop, which here runs only after the user has cancelled (and maybe removed) the card.
    for (bool removeCard : {false, true}) {
        ASSERT_TRUE(writeText(hostDir / "late.txt", "late bytes"));
        open();
        select(window->remotePane(), {"late.txt"});
        window->downloadClicked();
        ASSERT_NE(onlyCard(), nullptr);
        const std::string target = localDir / "late.txt";
        ASSERT_TRUE(waitWithoutLoop([&] { return fileExists(target); }));
        TransferCard* card = onlyCard();
        card->dismissClicked();
        if (removeCard) card->dismissClicked();
        ASSERT_TRUE(loopUntil([&] { return link->idle() && !g_main_context_pending(nullptr); }));
        EXPECT_FALSE(fileExists(target)) << "removeCard=" << removeCard;
        EXPECT_EQ(window->cards().size(), removeCard ? 0u : 1u);
        window.reset();
        link = std::make_unique<Loopback>(hostDir.path());
    }
}

TEST_F(TransferWindow, AFolderThatCannotBeWrittenGivesAFailedCard) {
    ASSERT_TRUE(writeText(hostDir / "doc.txt", "content"));
    const std::string folder = localDir / "ro";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    open();
    window->loadLocalDirectory(folder);
    ASSERT_TRUE(loopUntil([&] { return window->localPane().currentPath() == folder; }));
    link->hold();
    select(window->remotePane(), {"doc.txt"});
    window->downloadClicked();
    // Root writes into a read-only folder anyway: there the folder goes instead.
    if (::geteuid() == 0) {
        ASSERT_EQ(::rmdir(folder.c_str()), 0);
    } else {
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    link->release();
    ASSERT_TRUE(loopUntil([&] { return onlyCard() && onlyCard()->status() == TransferCard::Failed; }));
    EXPECT_EQ(onlyCard()->statusText(), "Cannot write file");
    EXPECT_EQ(window->statusText(), "Error: Cannot write file");
    ::chmod(folder.c_str(), 0755);
    EXPECT_TRUE(folderNames(folder).empty());
}

TEST_F(TransferWindow, FiveUploadsWaitOnFiveCardsAndGoToTheClientOneByOne) {
    std::vector<std::string> names;
    for (int i = 1; i <= 5; ++i) {
        names.push_back("up" + std::to_string(i) + ".bin");
        // Three chunks each, so every upload takes a while on the wire.
        ASSERT_TRUE(writeText(localDir / names.back(), std::string(40000 + i, char('a' + i))));
    }
    open();
    select(window->localPane(), names);
    window->uploadClicked();
    ASSERT_EQ(window->cards().size(), 5u);
    for (const auto& card : window->cards()) {
        EXPECT_EQ(card->status(), TransferCard::Waiting);
        EXPECT_EQ(card->statusText(), "Waiting");
        EXPECT_TRUE(card->isUpload());
    }
    EXPECT_EQ(window->cards().front()->fileName(), "up5.bin") << "the last file's card on top";
    EXPECT_EQ(window->statusText(), "Uploading: up1.bin");

    ASSERT_TRUE(loopUntil([&] {
        for (const auto& card : window->cards())
            if (card->status() != TransferCard::Finished) return false;
        return true;
    })) << window->statusText();
    // A card is finished once its last chunk went; the upload's "file-complete" and the host's
    // commit come after that.
    ASSERT_TRUE(loopUntil([&] { return link->settled(); }));
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(readText(hostDir / names[i - 1]), std::string(40000 + i, char('a' + i))) << names[i - 1];
    // Each offer goes out only after the previous upload's last message.
    std::vector<std::string> order;
    for (const auto& s : link->sent())
        if (s.rfind("file-offer:", 0) == 0 || s.rfind("file-complete:", 0) == 0) order.push_back(s);
    ASSERT_EQ(order.size(), 10u);
    for (size_t i = 0; i < 5; ++i) {
        const std::string id = window->cards()[4 - i]->transferId();
        EXPECT_EQ(order[2 * i], "file-offer:" + id);
        EXPECT_EQ(order[2 * i + 1], "file-complete:" + id);
    }
}

TEST_F(TransferWindow, UploadChecksSkipFoldersAndMissingFilesButSendTheRest) {
    ASSERT_TRUE(writeText(localDir / "gone.txt", "g"));
    ASSERT_TRUE(writeText(localDir / "keep.txt", "k"));
    ASSERT_EQ(::mkdir((localDir / "dir").c_str(), 0755), 0);
    open();
    select(window->localPane(), {"dir"});
    const std::string before = window->statusText();
    window->uploadClicked();
    EXPECT_TRUE(window->cards().empty());
    EXPECT_EQ(window->statusText(), before) << "a folder alone starts nothing and says nothing";
    window->localPane().selectRows({});
    window->uploadClicked();
    EXPECT_EQ(window->statusText(), "Select a file on the left to upload");
    select(window->localPane(), {"gone.txt", "keep.txt"});
    ASSERT_EQ(::unlink((localDir / "gone.txt").c_str()), 0);
    window->uploadClicked();
    ASSERT_EQ(window->cards().size(), 1u);
    EXPECT_EQ(window->cards()[0]->fileName(), "keep.txt");
    ASSERT_TRUE(loopUntil([&] { return readText(hostDir / "keep.txt") == "k"; }));
}

TEST_F(TransferWindow, AnUploadWaitingForItsTurnIsNeverSentOnceTheConnectionIsGone) {
    ASSERT_TRUE(writeText(hostDir / "slow.bin", std::string(100000, 's')));
    ASSERT_TRUE(writeText(localDir / "queued.txt", "q"));
    open();
    // A download the held channel keeps going makes the client busy; the upload waits.
    link->hold();
    select(window->remotePane(), {"slow.bin"});
    window->downloadClicked();
    ASSERT_TRUE(link->client()->isFileTransferActive());
    select(window->localPane(), {"queued.txt"});
    window->uploadClicked();
    ASSERT_EQ(window->cards().size(), 2u);
    window->detach();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->attached());
    // Nothing reaches the client any more: the buttons, the dismiss, the listings.
    const size_t listingsBefore = link->sentCount("dir-request");
    const size_t requestsBefore = link->sentCount("file-request");
    window->uploadClicked();
    window->downloadClicked();
    window->requestRemoteDirectory("");
    window->cancelOrDismiss(window->cards()[0]->transferId());
    link->release();
    ASSERT_TRUE(loopUntil([&] { return link->idle() && !link->client()->isFileTransferActive(); }));
    // The queue runs its tasks in order: once another window's later upload has arrived, the
    // detached window's task has ended, and it sent nothing.
    ASSERT_TRUE(writeText(localDir / "other.txt", "o"));
    FileTransferWindow::Options options;
    options.localHome = localDir.path();
    auto other = FileTransferWindow::create(link->client(), options);
    other->showWindow();
    ASSERT_TRUE(loopUntil([&] { return other->remotePane().currentPath() == hostDir.path(); }));
    ASSERT_TRUE(loopUntil([&] { return other->localListingsDone() >= 1; }));
    EXPECT_EQ(link->sentCount("dir-request"), listingsBefore + 1) << "only the other window's listing";
    EXPECT_EQ(link->sentCount("file-request"), requestsBefore);
    EXPECT_EQ(link->sentCount("file-cancel"), 0u);
    select(other->localPane(), {"other.txt"});
    other->uploadClicked();
    ASSERT_TRUE(loopUntil([&] { return readText(hostDir / "other.txt") == "o"; }));
    EXPECT_EQ(link->sentCount("file-offer"), 1u);
    EXPECT_FALSE(fileExists(hostDir / "queued.txt"));
}

TEST_F(TransferWindow, TheSessionsEndEndsEveryRowWithItsReasonInBothLanguages) {
    struct Case {
        int lang;
        const char* row;
        const char* status;
    };
    for (const Case& c : {Case{1, "Session ended", "Error: Session ended"},
                          Case{0, "Oturum sona erdi", "Hata: Oturum sona erdi"}}) {
        ASSERT_TRUE(writeText(hostDir / "big.bin", std::string(size_t{24} << 20, 'b')));
        ASSERT_TRUE(writeText(localDir / "queued.txt", "q"));
        open(c.lang);
        select(window->remotePane(), {"big.bin"});
        window->downloadClicked();
        TransferCard* download = onlyCard();
        ASSERT_NE(download, nullptr);
        // Mid-way: some of it is on this disk, the rest still to come.
        ASSERT_TRUE(loopUntil([&] { return download->bytesTransferred() > 0; }));
        link->hold();
        select(window->localPane(), {"queued.txt"});
        window->uploadClicked();
        ASSERT_EQ(window->cards().size(), 2u);
        TransferCard* upload = window->cards()[0].get();
        EXPECT_EQ(upload->status(), TransferCard::Waiting);
        // The session's verdict ends the client's transfers (and the host's end of them).
        link->client()->endSession();
        link->service().sessionEnded("s1");
        ASSERT_TRUE(loopUntil([&] { return download->ended() && upload->ended(); })) << window->statusText();
        for (TransferCard* card : {download, upload}) {
            EXPECT_EQ(card->status(), TransferCard::Failed) << card->fileName();
            EXPECT_EQ(card->statusText(), c.row) << card->fileName();
        }
        EXPECT_EQ(window->statusText(), c.status);
        link->release();
        ASSERT_TRUE(loopUntil([&] { return link->idle() && !link->client()->isFileTransferActive(); }));
        EXPECT_EQ(folderNames(localDir.path()), std::vector<std::string>{"queued.txt"}) << "no part file left";
        EXPECT_FALSE(fileExists(hostDir / "queued.txt"));
        window.reset();
        link = std::make_unique<Loopback>(hostDir.path());
        ASSERT_EQ(::unlink((localDir / "queued.txt").c_str()), 0);
    }
}

TEST_F(TransferWindow, AnUploadStoredOnTheHostShowsInTheHostPaneWithoutARefresh) {
    ASSERT_TRUE(writeText(localDir / "empty.txt", ""));
    ASSERT_TRUE(writeText(localDir / "new.txt", std::string(50000, 'n')));
    open();
    auto hostPaneHas = [&](const std::string& name) {
        for (const auto& e : window->remotePane().entries())
            if (e.name == name) return true;
        return false;
    };
    for (const char* name : {"empty.txt", "new.txt"}) {
        const size_t listings = link->sentCount("dir-request");
        select(window->localPane(), {name});
        window->uploadClicked();
        TransferCard* card = window->cards()[0].get();
        ASSERT_TRUE(loopUntil([&] { return card->ended(); })) << name;
        EXPECT_EQ(card->status(), TransferCard::Finished) << name;
        ASSERT_TRUE(loopUntil([&] { return hostPaneHas(name); })) << name << ": the host pane was not asked again";
        EXPECT_EQ(link->sentCount("dir-request"), listings + 1) << name;
    }
}

TEST_F(TransferWindow, DontCopyForAllConflictsAsksOnceAndDownloadsNone) {
    for (const char* n : {"c1.txt", "c2.txt", "c3.txt"}) {
        ASSERT_TRUE(writeText(hostDir / n, "host"));
        ASSERT_TRUE(writeText(localDir / n, "local"));
    }
    open();
    replies.push_back({1, true});
    select(window->remotePane(), {"c1.txt", "c2.txt", "c3.txt"});
    window->downloadClicked();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].heading, "Conflict");
    EXPECT_EQ(prompts[0].buttons, (std::vector<std::string>{"Copy and replace", "Don't copy", "Cancel"}));
    EXPECT_EQ(prompts[0].applyAllLabel, "Do this for all conflicts");
    EXPECT_EQ(window->statusText(), "Conflict — skipped");
    EXPECT_TRUE(window->cards().empty());
    EXPECT_EQ(link->sentCount("file-request"), 0u);
    for (const char* n : {"c1.txt", "c2.txt", "c3.txt"}) EXPECT_EQ(readText(localDir / n), "local");
}

TEST_F(TransferWindow, CancelOnTheSecondOfFourDownloadsOnlyTheFirst) {
    for (const char* n : {"d1.txt", "d2.txt", "d3.txt", "d4.txt"}) {
        ASSERT_TRUE(writeText(hostDir / n, std::string("host ") + n));
        ASSERT_TRUE(writeText(localDir / n, "local"));
    }
    open();
    replies.push_back({0, false});
    replies.push_back({2, false});
    select(window->remotePane(), {"d1.txt", "d2.txt", "d3.txt", "d4.txt"});
    window->downloadClicked();
    EXPECT_EQ(prompts.size(), 2u);
    ASSERT_NE(onlyCard(), nullptr);
    EXPECT_EQ(onlyCard()->fileName(), "d1.txt");
    ASSERT_TRUE(loopUntil([&] { return onlyCard()->status() == TransferCard::Finished; })) << window->statusText();
    EXPECT_EQ(readText(localDir / "d1.txt"), "host d1.txt");
    for (const char* n : {"d2.txt", "d3.txt", "d4.txt"}) EXPECT_EQ(readText(localDir / n), "local");
    EXPECT_EQ(link->sentCount("file-request"), 1u);
    EXPECT_EQ(window->statusText(), "Downloaded: d1.txt");
}

TEST_F(TransferWindow, HostileNamesFromTheHostWriteNothingOutsideTheChosenFolder) {
    const std::string folder = localDir / "inbox";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(writeText(hostDir / "plain.txt", "plain bytes"));
    // The file's offer names it "../evil": the download still goes to the target chosen at the
    // click, and only there.
    link->rewrite([](json& m) {
        if (m.value("type", "") == "file-offer") m["name"] = "../evil";
    });
    open();
    window->loadLocalDirectory(folder);
    ASSERT_TRUE(loopUntil([&] { return window->localPane().currentPath() == folder; }));
    select(window->remotePane(), {"plain.txt"});
    window->downloadClicked();
    ASSERT_NE(onlyCard(), nullptr);
    ASSERT_TRUE(loopUntil([&] { return onlyCard()->status() == TransferCard::Finished; })) << window->statusText();
    EXPECT_EQ(readText(folder + "/plain.txt"), "plain bytes");
    EXPECT_EQ(folderNames(localDir.path()), std::vector<std::string>{"inbox"});
    EXPECT_EQ(window->statusText(), "Downloaded: plain.txt");

    // Names in the listing that are not one plain component are refused at the click.
    const std::vector<std::string> hostile = {"../evil", "..", ".", "a/b", "a\\b", ""};
    for (const std::string& bad : hostile) {
        link->rewrite([bad](json& m) {
            if (m.value("type", "") != "dir-response") return;
            for (auto& e : m["entries"])
                if (e.value("name", "") == "plain.txt") e["name"] = bad;
        });
        window->requestRemoteDirectory(hostDir.path());
        ASSERT_TRUE(loopUntil([&] {
            for (const auto& e : window->remotePane().entries())
                if (e.name == bad) return true;
            return false;
        })) << bad;
        const size_t requests = link->sentCount("file-request");
        for (size_t i = 0; i < window->remotePane().entries().size(); ++i) {
            const auto& e = window->remotePane().entries()[i];
            if (!e.isDir && !e.isParent) window->remotePane().selectRows({static_cast<int>(i)});
        }
        window->downloadClicked();
        EXPECT_EQ(link->sentCount("file-request"), requests) << bad;
        EXPECT_EQ(window->cards().size(), 1u) << bad;
    }
    ASSERT_TRUE(loopUntil([&] { return link->idle(); }));
    EXPECT_EQ(folderNames(localDir.path()), std::vector<std::string>{"inbox"});
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"plain.txt"});
}

TEST_F(TransferWindow, TheHostsConflictIsAnsweredReplaceOrSkip) {
    struct Case {
        int button;
        const char* hostAfter;
        int cardStatus;
        const char* cardText;
    };
    // "Don't copy" and Cancel keep the host's file: the card says so quietly, and no error is
    // shown anywhere for the host's refusal that follows.
    for (const Case& c : {Case{0, "new contents", TransferCard::Finished, "Finished (Upload)"},
                          Case{1, "old", TransferCard::Skipped, "Conflict — skipped"},
                          Case{2, "old", TransferCard::Skipped, "Conflict — skipped"}}) {
        SCOPED_TRACE(c.button);
        ASSERT_TRUE(writeText(hostDir / "same.txt", "old"));
        ASSERT_TRUE(writeText(localDir / "same.txt", "new contents"));
        open();
        select(window->localPane(), {"same.txt"});
        window->uploadClicked();
        ASSERT_TRUE(loopUntil([&] { return !opened.empty(); }));
        EXPECT_TRUE(opened[0].prompt.fromHost);
        EXPECT_NE(opened[0].prompt.comparison.find("12 B (larger)"), std::string::npos) << opened[0].prompt.comparison;
        // The dialog does not wait: the window goes on while it is open.
        EXPECT_EQ(onlyCard()->status(), TransferCard::Waiting);
        opened[0].answer({c.button, true});
        ASSERT_TRUE(loopUntil([&] { return onlyCard() && onlyCard()->status() == c.cardStatus; }))
            << window->statusText();
        ASSERT_TRUE(loopUntil([&] { return link->idle() && readText(hostDir / "same.txt") == c.hostAfter; }));
        EXPECT_EQ(onlyCard()->statusText(), c.cardText);
        EXPECT_EQ(opened.size(), 1u);
        EXPECT_EQ(link->sentCount("file-conflict-resolve"), 1u);
        if (c.cardStatus == TransferCard::Skipped) {
            EXPECT_NE(onlyCard()->colourClass(), "ft-red");
            EXPECT_EQ(window->statusText(), "Conflict — skipped");
            // Over: a press on its dismiss button removes it.
            window->cancelOrDismiss(onlyCard()->transferId());
            EXPECT_TRUE(window->cards().empty());
        }
        window.reset();
        link = std::make_unique<Loopback>(hostDir.path());
        opened.clear();
    }
}

TEST_F(TransferWindow, TheHostsConflictDialogClosesWithItsTimedOutCardAndCopiesNothing) {
    ASSERT_TRUE(writeText(hostDir / "same.txt", "old"));
    ASSERT_TRUE(writeText(localDir / "same.txt", "new contents"));
    open();
    select(window->localPane(), {"same.txt"});
    window->uploadClicked();
    ASSERT_TRUE(loopUntil([&] { return opened.size() == 1; })) << window->statusText();
    // The user leaves the dialog open until the transfer gives up waiting, then says Replace.
    link->up = false;
    ASSERT_TRUE(loopUntil([&] { return *opened[0].closed; }));
    ASSERT_TRUE(loopUntil([&] { return onlyCard() && onlyCard()->status() == TransferCard::Failed; }));
    EXPECT_EQ(onlyCard()->statusText(), "Timed out waiting for remote accept");
    opened[0].answer({0, false});
    ASSERT_TRUE(loopUntil([&] { return link->idle() && link->service().uploadCount() == 0; }));
    EXPECT_EQ(link->sentCount("file-conflict-resolve"), 0u);
    EXPECT_EQ(readText(hostDir / "same.txt"), "old");
    EXPECT_EQ(folderNames(hostDir.path()), std::vector<std::string>{"same.txt"});
}

// The visible message dialogs whose heading is `heading`, in the toolkit's order.
std::vector<GtkWidget*> messageDialogsSaying(const std::string& heading) {
    std::vector<GtkWidget*> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
        gchar* text = nullptr;
        g_object_get(widget, "text", &text, nullptr);
        if (text && heading == text) found.push_back(widget);
        g_free(text);
    }
    g_list_free(all);
    return found;
}

// The visible conflict dialogs, the first of them in `first`.
int conflictDialogs(GtkWidget** first = nullptr) {
    const auto dialogs = messageDialogsSaying("Conflict");
    if (first && !dialogs.empty()) *first = dialogs.front();
    return static_cast<int>(dialogs.size());
}

// A host's "file-conflict" flood, with the real dialogs: for ids this viewer never offered it
// opens nothing; for the upload waiting on the host exactly one dialog, which does not hold the
// main loop (no nested loop: the window goes on meanwhile), and which a second conflict for the
// same transfer, from the host or raised again, leaves alone. Its answer goes out once.
TEST_F(TransferWindow, AConflictFloodOpensOneNonModalDialogOnlyForAWaitingUpload) {
    ASSERT_TRUE(writeText(hostDir / "same.txt", "old"));
    ASSERT_TRUE(writeText(localDir / "same.txt", "new contents"));
    realConflictDialogs = true;
    open();
    auto flood = [&](const std::string& prefix, bool numbered) {
        for (int i = 0; i < 1000; ++i) {
            link->client()->onFileChannelJson(json{{"type", "file-conflict"},
                                                   {"transferId", numbered ? prefix + std::to_string(i) : prefix},
                                                   {"newName", "same.txt"},
                                                   {"existingName", "same.txt"}});
        }
    };
    flood("never-offered-", true);
    ASSERT_TRUE(loopUntil([] { return !g_main_context_pending(nullptr); }));
    EXPECT_EQ(conflictDialogs(), 0);
    EXPECT_EQ(link->sentCount("file-conflict-resolve"), 0u);

    select(window->localPane(), {"same.txt"});
    window->uploadClicked();
    ASSERT_TRUE(loopUntil([&] { return conflictDialogs() >= 1; })) << window->statusText();
    ASSERT_NE(onlyCard(), nullptr);
    const std::string id = onlyCard()->transferId();
    flood(id, false);
    // The window's own rule too: raised again for the same transfer, or for a transfer it has no
    // card of, it opens nothing more.
    std::function<void(const ViewerFileClient::FileConflictInfo&)> raise;
    link->client()->updateSlots([&](ViewerFileClient::Slots& s) { raise = s.onFileConflict; });
    ASSERT_TRUE(raise);
    for (const std::string& to : {id, id, std::string("never-offered-0")}) {
        ViewerFileClient::FileConflictInfo info;
        info.transferId = to;
        info.newName = "same.txt";
        raise(info);
    }
    ASSERT_TRUE(loopUntil([] { return !g_main_context_pending(nullptr); }));
    GtkWidget* dialog = nullptr;
    EXPECT_EQ(conflictDialogs(&dialog), 1);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    // The main loop runs on while it is open: a listing is asked for and shown meanwhile.
    relist();
    gtk_dialog_response(GTK_DIALOG(dialog), 0);
    ASSERT_TRUE(loopUntil([&] { return onlyCard()->status() == TransferCard::Finished; })) << window->statusText();
    ASSERT_TRUE(loopUntil([&] { return link->idle() && readText(hostDir / "same.txt") == "new contents"; }));
    EXPECT_EQ(conflictDialogs(), 0);
    EXPECT_EQ(link->sentCount("file-conflict-resolve"), 1u);
}

// The dialog goes with its transfer's end and with the window: cancelling the card closes it
// unanswered; closing the window closes it answered "skip" (the host's file is kept) with the
// card ended as skipped.
TEST_F(TransferWindow, TheHostsConflictDialogGoesWithItsCancelledCardAndWithTheWindow) {
    for (const bool closeWindow : {false, true}) {
        SCOPED_TRACE(closeWindow ? "window closed" : "card cancelled");
        ASSERT_TRUE(writeText(hostDir / "same.txt", "old"));
        ASSERT_TRUE(writeText(localDir / "same.txt", "new contents"));
        realConflictDialogs = true;
        open();
        select(window->localPane(), {"same.txt"});
        window->uploadClicked();
        ASSERT_TRUE(loopUntil([&] { return conflictDialogs() == 1; })) << window->statusText();
        ASSERT_NE(onlyCard(), nullptr);
        if (closeWindow) {
            window->close();
        } else {
            window->cancelOrDismiss(onlyCard()->transferId());
        }
        EXPECT_EQ(conflictDialogs(), 0);
        ASSERT_TRUE(loopUntil([&] { return link->settled(); }));
        EXPECT_EQ(link->sentCount("file-conflict-resolve"), closeWindow ? 1u : 0u);
        EXPECT_EQ(link->sentCount("file-cancel"), closeWindow ? 0u : 1u);
        EXPECT_EQ(onlyCard()->status(), closeWindow ? TransferCard::Skipped : TransferCard::Failed);
        EXPECT_EQ(readText(hostDir / "same.txt"), "old");
        EXPECT_EQ(folderNames(hostDir.path()), std::vector<std::string>{"same.txt"});
        window.reset();
        link = std::make_unique<Loopback>(hostDir.path());
    }
}

// A hostile host beside the real one, through the real client and window, while the main loop
// does not run (the worst case: a window busy elsewhere): "file-error" and "file-cancel" for ids
// this viewer never used and again for its transfers already ended, offers and chunks nobody
// asked for, and the progress of every chunk of a real download and upload. The main queue keeps
// a few tasks waiting, however long the flood, so a plain task posted behind it runs after a
// bounded number of tasks; rounds of it on a running loop leave nothing growing; each real
// transfer ends as it should (failed with the host's error, cancelled by the host, done), and a
// held download's card shows the newest progress the client reported.
TEST_F(TransferWindow, AHostileHostsFloodKeepsTheMainQueueShortAndEveryTransferEndsRight) {
    // Generous for what the window posts meanwhile: a task per transfer, and a few of its own.
    constexpr size_t kWaitingBound = 16;
    constexpr size_t kBig = size_t{8} << 20;
    ASSERT_TRUE(writeText(hostDir / "gone.bin", std::string(1000, 'g')));
    ASSERT_TRUE(writeText(hostDir / "dropped.bin", std::string(1000, 'd')));
    ASSERT_TRUE(writeText(hostDir / "big.bin", std::string(kBig, 'b')));
    ASSERT_TRUE(writeText(localDir / "up.bin", std::string(size_t{2} << 20, 'u')));
    open();
    // The newest progress the client reported of each transfer, on its way to the window.
    std::mutex progressMutex;
    std::map<std::string, std::pair<int32_t, int32_t>> reported;
    link->client()->updateSlots([&](ViewerFileClient::Slots& s) {
        for (auto* slot : {&s.onDownloadProgress, &s.onUploadProgress}) {
            *slot = [&, inner = *slot](const std::string& id, int32_t count, int32_t total) {
                {
                    std::lock_guard<std::mutex> lock(progressMutex);
                    reported[id] = {count, total};
                }
                inner(id, count, total);
            };
        }
    });
    auto progressOf = [&](const std::string& id) {
        std::lock_guard<std::mutex> lock(progressMutex);
        auto it = reported.find(id);
        return it == reported.end() ? std::pair<int32_t, int32_t>{0, 0} : it->second;
    };
    const std::vector<std::byte> chunk(16384, std::byte{'h'});
    // One round of the hostile host's mix, on the channel beside the real host's messages.
    int round = 0;
    auto hostile = [&](const std::vector<std::string>& ended) {
        ++round;
        for (int i = 0; i < 500; ++i) {
            const std::string fresh = "never-" + std::to_string(round) + "-" + std::to_string(i);
            link->fromHost(json{{"type", "file-error"}, {"transferId", fresh}, {"error", "EVIL"}});
            link->fromHost(json{{"type", "file-cancel"}, {"transferId", fresh}});
            for (const std::string& id : ended) {
                link->fromHost(json{{"type", "file-error"}, {"transferId", id}, {"error", "EVIL"}});
                link->fromHost(json{{"type", "file-cancel"}, {"transferId", id}});
            }
            if (i % 10 == 0) {
                link->fromHost(json{{"type", "file-offer"}, {"transferId", fresh}, {"name", "evil"}, {"size", 16384},
                                    {"totalChunks", 1}});
                link->fromHost(json{{"type", "file-chunk-header"}, {"transferId", fresh}, {"chunkIndex", 0},
                                    {"totalChunks", 1}},
                               chunk);
                link->fromHost(json{{"type", "file-complete"}, {"transferId", fresh}});
            }
        }
    };

    ASSERT_TRUE(loopUntil([] { return !g_main_context_pending(nullptr); }));
    const size_t waitingBefore = platform::mainQueueStats().waiting;
    platform::resetMainQueuePeak();

    // Two downloads the host ends before anything of them arrives: one with its error, one
    // with its cancel (both said on the channel while the host's own messages of them wait).
    link->hold();
    select(window->remotePane(), {"gone.bin", "dropped.bin"});
    window->downloadClicked();
    ASSERT_EQ(window->cards().size(), 2u);
    std::string gone, dropped;
    for (const auto& card : window->cards()) (card->fileName() == "gone.bin" ? gone : dropped) = card->transferId();
    link->client()->onFileChannelJson(json{{"type", "file-error"}, {"transferId", gone}, {"error", "Cannot read file"}});
    link->client()->onFileChannelJson(json{{"type", "file-cancel"}, {"transferId", dropped}});
    link->release();
    hostile({gone, dropped});

    // A big download the host sends while the mix goes on, held before its 101st chunk.
    link->holdAt([](const json& m) { return m.value("type", "") == "file-chunk-header" && m.value("chunkIndex", 0) == 100; });
    select(window->remotePane(), {"big.bin"});
    window->downloadClicked();
    const std::string big = window->cards()[0]->transferId();
    hostile({gone, dropped});
    ASSERT_TRUE(waitWithoutLoop([&] { return link->heldAtGate(); }));
    const std::pair<int32_t, int32_t> newest = progressOf(big);
    ASSERT_EQ(newest, (std::pair<int32_t, int32_t>{100, static_cast<int32_t>(kBig / 16384)}));

    // A plain task posted behind it all runs after a bounded number of tasks.
    const platform::MainQueueStats stats = platform::mainQueueStats();
    EXPECT_LE(stats.peakWaiting, waitingBefore + kWaitingBound);
    const uint64_t ranAtPost = stats.ran;
    std::optional<uint64_t> ranAtProbe;
    platform::mainQueue().async([&] { ranAtProbe = platform::mainQueueStats().ran; });
    ASSERT_TRUE(loopUntil([&] { return ranAtProbe.has_value(); }));
    EXPECT_LE(*ranAtProbe - ranAtPost, kWaitingBound + 1);
    ASSERT_TRUE(loopUntil([] { return !g_main_context_pending(nullptr); }));
    TransferCard* bigCard = window->findCard(big);
    ASSERT_NE(bigCard, nullptr);
    EXPECT_EQ(bigCard->status(), TransferCard::Running);
    EXPECT_EQ(bigCard->bytesTransferred(),
              static_cast<uint64_t>(static_cast<double>(kBig) * (static_cast<double>(newest.first) / newest.second)));

    // The rest of it, and an upload behind it, again while the loop does not run.
    select(window->localPane(), {"up.bin"});
    window->uploadClicked();
    const std::string up = window->cards()[0]->transferId();
    platform::resetMainQueuePeak();
    link->release();
    hostile({gone, dropped});
    ASSERT_TRUE(waitWithoutLoop([&] {
        return link->settled() && fileExists(localDir / "big.bin") &&
               readText(hostDir / "up.bin") == std::string(size_t{2} << 20, 'u');
    }));
    EXPECT_LE(platform::mainQueueStats().peakWaiting, waitingBefore + kWaitingBound);
    EXPECT_EQ(progressOf(up).first, progressOf(up).second);
    ASSERT_TRUE(loopUntil([&] {
        for (const auto& card : window->cards())
            if (!card->ended()) return false;
        return true;
    })) << window->statusText();

    struct Expect {
        std::string id;
        int status;
        std::string text;
    };
    for (const Expect& e : {Expect{gone, TransferCard::Failed, ui::TransferErrorText("Cannot read file", 1)},
                            Expect{dropped, TransferCard::Failed, ui::TransferErrorText("cancelled_by_remote", 1)},
                            Expect{big, TransferCard::Finished, "Finished (Download)"},
                            Expect{up, TransferCard::Finished, "Finished (Upload)"}}) {
        TransferCard* card = window->findCard(e.id);
        ASSERT_NE(card, nullptr) << e.text;
        EXPECT_EQ(card->status(), e.status) << e.text;
        EXPECT_EQ(card->statusText(), e.text);
    }
    EXPECT_EQ(window->findCard(big)->bytesTransferred(), kBig);
    EXPECT_EQ(readText(localDir / "big.bin"), std::string(kBig, 'b'));
    EXPECT_FALSE(fileExists(localDir / "gone.bin"));
    EXPECT_FALSE(fileExists(localDir / "dropped.bin"));
    EXPECT_FALSE(fileExists(localDir / "evil"));

    // Rounds of it with the loop running: nothing the flood leaves behind grows, and no word of
    // it reaches the window.
    for (int i = 0; i < 4; ++i) {
        hostile({gone, dropped, big, up});
        ASSERT_TRUE(loopUntil([&] { return link->idle() && !g_main_context_pending(nullptr); }));
        EXPECT_LE(platform::mainQueueStats().peakWaiting, waitingBefore + kWaitingBound);
        EXPECT_EQ(window->waitingTransferUpdates(), 0u);
        EXPECT_EQ(window->cards().size(), 4u);
        EXPECT_FALSE(link->client()->isFileTransferActive());
    }
    EXPECT_EQ(window->statusText().find("EVIL"), std::string::npos) << window->statusText();
    for (const auto& card : window->cards()) EXPECT_EQ(card->statusText().find("EVIL"), std::string::npos);
    EXPECT_EQ(link->sentCount("file-accept"), 1u) << "only the download asked for was taken";
}

// ---- the connection window owns it ---------------------------------------------------------

class NoChrome final : public ViewerWindowChrome {
public:
    bool isVisible() const override { return visible; }
    void setTitle(const std::string&) override {}
    std::string title() const override { return {}; }
    void showOnScreen() override { visible = true; }
    bool isFullscreen() const override { return false; }
    void leaveFullscreen() override {}
    void hide() override { visible = false; }
    void showErrorSheet(const ViewerWindowMessage&, std::function<void()>) override {}
    void showNotice(const ViewerWindowMessage&) override {}
    void withdrawNotice(const ViewerWindowMessage&) override {}
    std::optional<ViewerScreenMetrics> screen() const override { return std::nullopt; }
    VideoView* videoView() override { return nullptr; }
    bool visible = false;
};

// Whether a dialog with that heading is up; it is closed.
bool messageDialogSays(const std::string& heading) {
    const auto dialogs = messageDialogsSaying(heading);
    for (GtkWidget* widget : dialogs) gtk_widget_destroy(widget);
    return !dialogs.empty();
}

TEST_F(TransferWindow, TheConnectionWindowClosesItWhenTheHostRevokesAndWhenTheConnectionCloses) {
    auto viewer = ViewerWindow::create([](ViewerWindow&) { return std::make_unique<NoChrome>(); });
    viewer->lang = 1;
    viewer->open({}, [](ViewerController&, const ViewerWindow::OpenArgs&) {});
    ViewerController* engine = viewer->controller();
    ASSERT_NE(engine, nullptr);
    viewer->openFileTransferWindow();
    ui::FileTransferWindow* transfer = viewer->fileTransferWindow();
    ASSERT_NE(transfer, nullptr);
    EXPECT_TRUE(transfer->isVisible());
    EXPECT_TRUE(transfer->attached());
    EXPECT_EQ(transfer->statusText(), "Waiting for file channel...");

    // The host turns file transfer off: the window closes with a notice.
    std::thread([&] { ViewerControllerTestPeer::raise(*engine, &ViewerController::Callbacks::onFileTransferAllowed, false); })
        .join();
    ASSERT_TRUE(loopUntil([&] { return !transfer->isVisible(); }));
    bool noticed = false;
    EXPECT_TRUE(loopUntil([&] { return noticed = noticed || messageDialogSays("File transfer closed"); }));

    // Shown again, then the connection closes: the window closes and lets go of the client
    // before the engine goes.
    viewer->openFileTransferWindow();
    ASSERT_TRUE(transfer->isVisible());
    GtkWidget* toplevel = transfer->window();
    g_object_ref(toplevel);
    bool fullyClosed = false;
    viewer->events.onFullyClosed = [&] { fullyClosed = true; };
    viewer->close();
    ASSERT_TRUE(loopUntil([&] { return fullyClosed; }));
    EXPECT_FALSE(gtk_widget_get_visible(toplevel));
    EXPECT_EQ(viewer->fileTransferWindow(), nullptr);
    g_object_unref(toplevel);
    viewer.reset();
}

}  // namespace
}  // namespace quorvin::test
