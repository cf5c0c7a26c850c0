/*
 * Prepares the account's custom popups for use and keeps the current list behind a mutex, where it
 * is swapped whole and read by copy.
 */
#include "capture/loaded_popups.h"

namespace tarnwick::capture {

LoadedPopup normalise_popup(std::string name, const std::vector<std::string>& contents, bool save,
                            base::json::Json options) {
    LoadedPopup out;
    out.name = std::move(name);
    out.contents = lookup::valid_ids(contents);
    out.save = save;
    // Must come before the move below, which leaves options without its stored values.
    out.resolved = lookup::resolve_options(options);
    out.options = std::move(options);
    return out;
}

std::vector<std::optional<std::string>> popup_width_steps(const std::vector<LoadedPopup>& popups) {
    std::vector<std::optional<std::string>> widths;
    widths.reserve(popups.size());
    for (const auto& popup : popups) {
        const auto& options = popup.options;
        // Stored options can have any shape, so anything but a string width gives none. Each popup
        // still adds one entry, which keeps the result's indexes equal to the list's.
        if (options.is_object() && options.contains("width") && options["width"].is_string())
            widths.emplace_back(options["width"].get<std::string>());
        else
            widths.emplace_back(std::nullopt);
    }
    return widths;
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
