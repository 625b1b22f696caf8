/*
 * Keeps one record per transfer id between the threads that report and the one that takes. Records
 * change under mutex_, but schedule_ runs after the lock is released, so a schedule that called
 * take at once would not deadlock.
 */
#include "ui/transfer_updates.h"

#include <utility>

namespace quorvin::ui {

TransferUpdates::TransferUpdates(std::function<void(const std::string& transferId)> schedule)
    : schedule_(std::move(schedule)) {}

void TransferUpdates::progress(const std::string& transferId, Progress progress) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Pending& record = pending_[transferId];
        // Sees only ends still waiting: once take has removed the record, later progress for the
        // same id starts a new one.
        if (!record.ends.empty()) return;
        record.progress = progress;
    }
    if (schedule_) schedule_(transferId);
}

void TransferUpdates::end(const std::string& transferId, End end) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Pending& record = pending_[transferId];
        if (record.ends.size() < kEndsKept) record.ends.push_back(std::move(end));
    }
    if (schedule_) schedule_(transferId);
}

TransferUpdates::Pending TransferUpdates::take(const std::string& transferId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(transferId);
    if (it == pending_.end()) return {};
    Pending record = std::move(it->second);
    pending_.erase(it);
    return record;
}

size_t TransferUpdates::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

}  // namespace quorvin::ui
