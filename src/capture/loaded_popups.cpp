#include "capture/loaded_popups.h"

namespace tarnwick::capture {

LoadedPopup normalise_popup(std::string name, const std::vector<std::string>& contents, bool save,
                            foundation::json::Json options) {
    LoadedPopup out;
    out.name = std::move(name);
    out.contents = lookup::valid_ids(contents);
    out.save = save;
    out.resolved = lookup::resolve_options(options);
    out.options = std::move(options);
    return out;
}

void LoadedPopups::replace(std::vector<LoadedPopup> popups) {
    std::lock_guard lock(mutex_);
    popups_ = std::move(popups);
}

std::vector<LoadedPopup> LoadedPopups::copy() const {
    std::lock_guard lock(mutex_);
    return popups_;
}

}  // namespace tarnwick::capture
