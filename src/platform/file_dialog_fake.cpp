#include "platform/file_dialog.h"

namespace tarnwick::platform {

PickResult FakeFileDialogs::open_files(const OpenFilesRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (results_.empty()) return PickResult{};
    PickResult next = std::move(results_.front());
    results_.erase(results_.begin());
    return next;
}

void FakeFileDialogs::script(PickResult result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
}

std::vector<OpenFilesRequest> FakeFileDialogs::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace tarnwick::platform
