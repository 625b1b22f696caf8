// Headless file picker: scripted answers, recorded requests.
#include "platform/file_picker.h"

namespace quorvin::platform::headless {

// Logs the request and takes the oldest queued answer in one locked step, then hands the answer to
// the callback. With the queue empty the answer stays nullopt.
void ScriptedFilePicker::pick(const FilePickRequest& request, FilePickDone done) {
    std::optional<std::string> answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        if (!answers_.empty()) {
            answer = std::move(answers_.front());
            answers_.pop_front();
        }
    }
    // Called with the lock released, so the callback may queue another answer or pick again.
    if (done) done(std::move(answer));
}

void ScriptedFilePicker::answer(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(std::move(path));
}

std::vector<FilePickRequest> ScriptedFilePicker::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::shared_ptr<FilePicker> makeFilePicker() { return std::make_shared<ScriptedFilePicker>(); }

}  // namespace quorvin::platform::headless
