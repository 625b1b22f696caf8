// The recording headless presenter; see video_presenter.h.
#include <atomic>
#include <deque>

#include "platform/video_presenter.h"

namespace quorvin::platform::headless {

// Shared by the presenter and its surfaces, so recorded pictures stay readable after a surface
// closes and a surface can outlive the presenter.
struct RecordingPresenter::Shared {
    mutable std::mutex mutex;
    bool refuseOpen = false;
    // One queue for all surfaces: whichever presents next takes the front entry.
    std::deque<DrawableScript> script;
    std::vector<Presented> presented;
    std::vector<std::pair<void*, void*>> opened;
    uint64_t count = 0;
    std::atomic<int> alive{0};
    ViewSize surfaceSize;
};

namespace {

class RecordingSurface final : public PresentationSurface {
public:
    RecordingSurface(std::shared_ptr<RecordingPresenter::Shared> shared, uint64_t id)
        : shared_(std::move(shared)), id_(id) {
        ++shared_->alive;
    }
    ~RecordingSurface() override { --shared_->alive; }

    // Fitted presentation, the only path that can record a cursor; presentInto() passes none and
    // gives an explicit rectangle instead.
    PresentResult present(const I420Picture& picture, ViewSize view, const OverlayCursorPosition* cursor) override {
        return record(picture, view, cursor, nullptr);
    }
    PresentResult presentInto(const I420Picture& picture, ViewSize view, const RectF& dest) override {
        return record(picture, view, nullptr, &dest);
    }
    ViewSize surfaceSize() const override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->surfaceSize;
    }
    // Takes the next scripted drawable, then either reports that there was none or logs what would
    // have been shown. The lock is held throughout, so taking the entry and logging the picture
    // are one step even when several surfaces present at once.
    PresentResult record(const I420Picture& picture, ViewSize view, const OverlayCursorPosition* cursor,
                         const RectF* dest) {
        PresentResult result;
        RecordingPresenter::DrawableScript next;
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // With the queue empty, the default-constructed entry applies.
        if (!shared_->script.empty()) {
            next = shared_->script.front();
            shared_->script.pop_front();
        }
        // Milliseconds to nanoseconds, so 2 becomes 2,000,000. Set before the drawable check, so a
        // present that gets no drawable still reports its wait.
        result.drawableWaitNs = next.waitMs * 1'000'000;
        // The script entry is used up but nothing is logged. With a script of one missing and one
        // available drawable, two presents return NoDrawable and Presented, and presentedCount()
        // is 1.
        if (!next.drawable) {
            result.outcome = PresentOutcome::NoDrawable;
            return result;
        }
        RecordingPresenter::Presented p;
        p.surface = id_;
        p.frameWidth = picture.width();
        p.frameHeight = picture.height();
        p.view = view;
        if (dest) {
            p.placed = true;
            p.dest = *dest;
        }
        // Samples the middle pixel, for 640x480 row 240 and column 320. The row offset uses the
        // stride, as rows may be padded. The picture must not be empty, since the sample is read
        // without a check.
        p.centreLuma = picture.y()[static_cast<size_t>(picture.height() / 2) * picture.strideY() + picture.width() / 2];
        if (cursor && cursor->visible) {
            // Each axis without a positive view size falls back to the picture's own size, so a
            // view of 0x0 places a 1920x1080 picture at 1920x1080.
            const int dw = view.widthPx > 0 ? view.widthPx : picture.width();
            const int dh = view.heightPx > 0 ? view.heightPx : picture.height();
            p.cursorDrawn = true;
            // The cursor is placed relative to the rectangle the video occupies within the view,
            // not to the view itself.
            p.cursorRect = overlaySpriteRect(videoRect(picture.width(), picture.height(), dw, dh), picture.width(),
                                             picture.height(), image_, *cursor);
        }
        shared_->presented.push_back(p);
        result.outcome = PresentOutcome::Presented;
        return result;
    }
    void setOverlayCursorImage(const OverlayCursorImage& image) override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // The image belongs to this surface alone. It is guarded by the shared mutex because
        // record() reads it under that lock.
        image_ = image;
    }
    // Logged in the same list as pictures, so it raises presentedCount(). It takes no entry from
    // the drawable script and does not fail.
    bool presentPausePicture(const std::string& text, ViewSize view) override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        RecordingPresenter::Presented p;
        p.surface = id_;
        p.view = view;
        p.pausePicture = true;
        p.pauseText = text;
        shared_->presented.push_back(p);
        return true;
    }
    void setKeepLastPicture(bool) override {}
    // No picture is ever kept, so the answer is false and the output pointers are left untouched.
    bool lastPicture(std::vector<uint8_t>*, int*, int*) const override { return false; }

private:
    std::shared_ptr<RecordingPresenter::Shared> shared_;
    uint64_t id_;
    OverlayCursorImage image_;
};

}  // namespace

RecordingPresenter::RecordingPresenter() : shared_(std::make_shared<Shared>()) {}
RecordingPresenter::~RecordingPresenter() = default;

std::unique_ptr<PresentationSurface> RecordingPresenter::open(void* surface, void* device, std::string* error) {
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // A refused open is neither logged nor numbered.
        if (shared_->refuseOpen) {
            if (error) *error = "refused";
            return nullptr;
        }
        // The two handles are only stored for openedOn(), not dereferenced, so any pointer values
        // will do.
        shared_->opened.emplace_back(surface, device);
        // Numbered from 1 in step with the log above, so surface n was opened on entry n - 1 of
        // openedOn().
        id = ++shared_->count;
    }
    return std::make_unique<RecordingSurface>(shared_, id);
}

void RecordingPresenter::setRefuseOpen(bool refuse) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->refuseOpen = refuse;
}

// One size for the whole presenter: each of its surfaces, including those already open, reports it
// from then on.
void RecordingPresenter::setSurfaceSize(ViewSize size) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->surfaceSize = size;
}

void RecordingPresenter::scriptDrawables(std::vector<DrawableScript> script) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Replaces whatever is still queued instead of adding to it.
    shared_->script.assign(script.begin(), script.end());
}

std::vector<RecordingPresenter::Presented> RecordingPresenter::presented() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->presented;
}

size_t RecordingPresenter::presentedCount() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->presented.size();
}

int RecordingPresenter::surfacesAlive() const { return shared_->alive.load(); }

std::vector<std::pair<void*, void*>> RecordingPresenter::openedOn() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->opened;
}

}  // namespace quorvin::platform::headless
