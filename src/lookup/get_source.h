#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "platform/accessibility.h"
#include "platform/clock.h"
#include "platform/foreground.h"
#include "platform/process_identity.h"

namespace tarnwick::lookup {

// The window being read: which window is in front, which executable owns it, which address a
// Chromium-family browser shows, and the window title's two derived forms (the stored title and the
// title key). Every other module derives titles through these functions only.

// Both derived forms keep this many characters (code points); the backend cuts at the same place.
inline constexpr std::size_t TITLE_LIMIT = 300;
// Distinct redacted titles remembered so that each is logged once.
inline constexpr std::size_t REDACTION_MEMO_LIMIT = 256;
// Depth below the window (depth 0) to which the address bar is searched.
inline constexpr int ADDRESS_WALK_DEPTH = 14;
// The longest a save waits for a browser's address bar: finding the window's element and the whole
// walk. A browser busy with a long page that has not answered by then gives no address, so that
// the save (and every save queued behind it) goes on.
inline constexpr std::chrono::milliseconds ADDRESS_READ_BUDGET{1500};
// Query keys dropped from an address (compared lower-cased).
inline constexpr std::array<std::string_view, 10> TRACKING_KEYS = {
    "gclid", "fbclid", "igshid", "mc_cid", "mc_eid", "utm_term", "utm_medium", "utm_source", "utm_content", "utm_campaign"};

// A window as read at one moment. Two reads show the same window only when both members are equal.
struct Window {
    std::uint64_t handle = 0;
    std::string title;
    bool operator==(const Window&) const = default;
};

// What a capture records of its window.
struct SourceDescription {
    std::string title;               // the stored title, never empty
    std::optional<std::string> url;  // the cleaned address, for the listed browsers only
    std::string process;             // the lower-case executable name, possibly empty
    bool operator==(const SourceDescription&) const = default;
};

// Fingerprints of titles already reported as redacted; emptied when full. Any thread.
class RedactionMemo {
public:
    // True the first time the title is seen (and from then on remembered).
    bool first_time(std::string_view title);

private:
    std::mutex mutex_;
    std::unordered_set<std::size_t> seen_;
};

// Where the title rules report: the diagnostics log and the process's memo by default.
struct Diagnostics {
    std::function<bool(std::string_view kind, const base::json::Json& fields)> event;
    std::function<void(std::string_view where, const std::exception& error)> caught;
    RedactionMemo* memo = nullptr;
};
const Diagnostics& process_diagnostics();

struct Redaction {
    std::string title;
    std::size_t count = 0;  // blanked pieces
    bool operator==(const Redaction&) const = default;
};
// Every web address that carries a user name (and maybe a password) is blanked.
Redaction redact_title(std::string_view title, const Diagnostics& diagnostics = process_diagnostics());
// The stored title: redacted, NO_TITLE when empty, cut to TITLE_LIMIT.
std::string normalize_title(std::optional<std::string_view> title,
                            const Diagnostics& diagnostics = process_diagnostics());
// Zero-width characters, tab counters and one browser tail removed (the inner step of the key).
std::string strip_for_key(std::string_view text, const Diagnostics& diagnostics = process_diagnostics());
// The title key: none when the title is empty or only blanks after redaction.
std::optional<std::string> title_key_for(std::optional<std::string_view> title,
                                         const Diagnostics& diagnostics = process_diagnostics());

// An address-bar value that looks like an address.
bool looks_like_address(std::string_view value);
// A scheme kept, a drive path or an absolute local path as a file address, anything else under https.
std::string normalize_address(std::string_view value);
// Tracking pairs dropped from the query (written back in form encoding) and the fragment dropped;
// an address that cannot be parsed is returned unchanged.
std::string clean_url(std::string_view url);

// The address read_url gives for the window, only when read_identity gives exactly this window and
// title both before and after the read.
std::optional<std::string> stable_source_url(const Window& window, const std::function<Window()>& read_identity,
                                             const std::function<std::optional<std::string>(const Window&)>& read_url);

// The window being read, through the platform. `accessibility` is the calling thread's client, or
// null where it is not available (then no address is read). Never raises.
class SourceReader {
public:
    SourceReader(platform::Foreground& foreground, platform::ProcessFacade& processes,
                 platform::Accessibility* accessibility, const Diagnostics& diagnostics = process_diagnostics(),
                 platform::Clock& clock = platform::system_clock());

    // The foreground window; handle 0 and an empty title when there is none.
    Window get_active_window();
    // 0 when unknown.
    std::uint32_t get_window_pid(std::uint64_t window);
    // The owner's executable file name, lower-cased; empty when unknown.
    std::string get_process_name(std::uint64_t window);
    // The normalised address in the window's address bar, or none; none as well once
    // ADDRESS_READ_BUDGET is spent.
    std::optional<std::string> get_browser_url(const Window& window);
    // The description of the given window (frozen at a capture), or of the foreground window.
    SourceDescription get_source(const std::optional<Window>& window = std::nullopt);

private:
    std::optional<std::string> read_address(platform::AccessibleElement& element);

    platform::Foreground& foreground_;
    platform::ProcessFacade& processes_;
    platform::Accessibility* accessibility_;
    Diagnostics diagnostics_;
    platform::Clock& clock_;
};

}  // namespace tarnwick::lookup
