// The file-transfer window's gathering of a transfer's progress and ends: the newest progress
// wins, ends keep their order and are never folded into progress or into each other, and with
// the main queue's coalesced posts a flood of reports from another thread leaves one waiting
// task per transfer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "ui/transfer_updates.h"

namespace quorvin::test {
namespace {

using ui::TransferUpdates;
using End = TransferUpdates::End;

TEST(TransferUpdates, TheNewestProgressWinsAndEveryEndIsKeptInOrder) {
    struct Step {
        bool isEnd;
        TransferUpdates::Progress progress;
        End end;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<TransferUpdates::Progress> progress;
        std::vector<End> ends;
    };
    const End error{End::Error, "Cannot read file", {}, {}};
    const End done{End::DownloadComplete, {}, "a.bin", "/tmp/a.bin"};
    const End stored{End::UploadComplete, {}, {}, {}};
    const Case cases[] = {
        {"progress only", {{false, {1, 9}, {}}, {false, {5, 9}, {}}, {false, {3, 9}, {}}}, {{3, 9}}, {}},
        {"progress then its end", {{false, {1, 2}, {}}, {false, {2, 2}, {}}, {true, {}, done}}, {{2, 2}}, {done}},
        {"progress after the end is dropped", {{true, {}, error}, {false, {7, 9}, {}}}, std::nullopt, {error}},
        {"two ends in order", {{true, {}, stored}, {true, {}, error}}, std::nullopt, {stored, error}},
        {"ends beyond the bound",
         {{true, {}, error}, {true, {}, done}, {true, {}, stored}, {true, {}, error}, {true, {}, done}},
         std::nullopt,
         {error, done, stored, error}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        TransferUpdates updates([&](const std::string& id) { asked.push_back(id); });
        for (const Step& s : c.steps) {
            if (s.isEnd) {
                updates.end("t", s.end);
            } else {
                updates.progress("t", s.progress);
            }
        }
        updates.progress("other", {1, 1});
        EXPECT_EQ(updates.waiting(), 2u);
        const TransferUpdates::Pending taken = updates.take("t");
        EXPECT_EQ(taken.progress, c.progress);
        EXPECT_EQ(taken.ends, c.ends);
        EXPECT_EQ(updates.waiting(), 1u) << "the other transfer's record stays";
        EXPECT_FALSE(updates.take("t").progress);
        EXPECT_TRUE(updates.take("t").ends.empty());
        EXPECT_EQ(asked.back(), "other");
    }
}

// What the window does with it: each report posts the transfer's taker coalesced under its own
// key. A thread reporting thousands of chunks of three transfers, and their ends, leaves at most
// one task per transfer waiting; the tasks, run, see each transfer's newest progress and its end.
TEST(TransferUpdates, AFloodOfReportsLeavesOneWaitingTaskPerTransfer) {
    while (platform::pumpMainQueue() != 0) {
    }
    int owner = 0;
    struct Seen {
        std::vector<TransferUpdates::Progress> progress;
        std::vector<End> ends;
    };
    std::map<std::string, Seen> seen;  // on the main thread only
    std::shared_ptr<TransferUpdates> updates;
    std::weak_ptr<TransferUpdates> weak;
    updates = std::make_shared<TransferUpdates>([&owner, &weak, &seen](const std::string& id) {
        platform::postMainCoalesced(&owner, ("file-transfer:" + id).c_str(), [&weak, &seen, id] {
            auto u = weak.lock();
            if (!u) return;
            TransferUpdates::Pending p = u->take(id);
            if (p.progress) seen[id].progress.push_back(*p.progress);
            for (End& e : p.ends) seen[id].ends.push_back(std::move(e));
        });
    });
    weak = updates;
    const platform::MainQueueStats before = platform::mainQueueStats();
    platform::resetMainQueuePeak();
    const std::vector<std::string> ids{"a", "b", "c"};
    std::thread reporter([&] {
        for (int chunk = 1; chunk <= 5000; ++chunk)
            for (const std::string& id : ids) updates->progress(id, {chunk, 5000});
        updates->end("a", {End::DownloadComplete, {}, "a", "/x/a"});
        updates->end("b", {End::Error, "Cannot read file", {}, {}});
        updates->end("c", {End::UploadComplete, {}, {}, {}});
    });
    reporter.join();
    const platform::MainQueueStats after = platform::mainQueueStats();
    EXPECT_LE(after.waiting - before.waiting, ids.size());
    EXPECT_LE(after.peakWaiting, before.waiting + ids.size());
    while (platform::pumpMainQueue() != 0) {
    }
    EXPECT_EQ(updates->waiting(), 0u);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        ASSERT_EQ(seen[id].progress.size(), 1u);
        EXPECT_EQ(seen[id].progress[0], (TransferUpdates::Progress{5000, 5000}));
        ASSERT_EQ(seen[id].ends.size(), 1u);
    }
    EXPECT_EQ(seen["a"].ends[0].kind, End::DownloadComplete);
    EXPECT_EQ(seen["b"].ends[0].error, "Cannot read file");
    EXPECT_EQ(seen["c"].ends[0].kind, End::UploadComplete);
}

}  // namespace
}  // namespace quorvin::test
