#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "lookup/content_registry.h"

namespace tarnwick::capture {

// One enabled custom popup of the account, as the capture process uses it.
struct LoadedPopup {
    std::string name;
    std::vector<std::string> contents;  // content ids present in the content table, in their order
    bool save = false;
    base::json::Json options;     // as stored
    lookup::PopupOptions resolved;      // duration, width step, alpha
};

// A freshly read popup: keeps only known content ids and resolves the options.
LoadedPopup normalise_popup(std::string name, const std::vector<std::string>& contents, bool save,
                            base::json::Json options);

// The width step of each popup in order, as stored in its options (none where it names none): what
// the AI window docks by, left of the cards.
std::vector<std::optional<std::string>> popup_width_steps(const std::vector<LoadedPopup>& popups);

// The account's enabled custom popups in their order. Replaced as a whole (at boot and at each
// reload); readers take a copy, so a lookup in progress keeps the list it started with.
class LoadedPopups {
public:
    void replace(std::vector<LoadedPopup> popups);
    std::vector<LoadedPopup> copy() const;

private:
    mutable std::mutex mutex_;
    std::vector<LoadedPopup> popups_;
};

}  // namespace tarnwick::capture
