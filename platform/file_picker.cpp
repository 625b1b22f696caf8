// The installed file-picker backend; see file_picker.h.
#include "platform/file_picker.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

BackendSlot<FilePicker>& slot() {
    static BackendSlot<FilePicker> s(headless::makeFilePicker());
    return s;
}

}  // namespace

std::shared_ptr<FilePicker> filePicker() { return slot().get(); }
void installFilePicker(std::shared_ptr<FilePicker> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
