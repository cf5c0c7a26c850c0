#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// The accessibility tree of another program's window, enough to find its address bar.

enum class ElementKind { edit, document, other };

// A failed accessibility call (the peer went away, timed out or refused).
class AccessibilityFailure : public std::exception {
public:
    const char* what() const noexcept override { return "ACCESSIBILITY_CALL_FAILED"; }
};

class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    // Throws AccessibilityFailure.
    virtual ElementKind kind() = 0;
    // None when they cannot be listed.
    virtual std::optional<std::vector<std::unique_ptr<AccessibleElement>>> children() = 0;
    // The element's text value; none when it has none. Throws AccessibilityFailure.
    virtual std::optional<std::string> value() = 0;
    // The value the older accessibility interface reports; none when it has none. Throws AccessibilityFailure.
    virtual std::optional<std::string> legacy_value() = 0;
};

// The longest one accessibility call may wait for its answer. A browser's UI thread that is busy
// with a long page answers late; one that hangs never does.
inline constexpr std::chrono::milliseconds ACCESSIBILITY_CALL_TIMEOUT{500};

// The window the tree is asked for: the X window, its owner and its title as just read, and how
// long the whole read (the window's element and every call on the elements it leads to) may take.
// Once the budget is spent, every further call fails at once without asking the peer.
struct AccessibleWindow {
    std::uint64_t id = 0;
    std::uint32_t pid = 0;
    std::string title;
    std::chrono::milliseconds budget{2000};
};

// One thread's accessibility client: made on the thread that uses it and used on no other. The
// first thread that makes one owns the accessibility library for the life of the process (the
// save worker); any other thread gets none.
class Accessibility {
public:
    virtual ~Accessibility() = default;
    // The window's root element; none when it cannot be found or the calling thread is not the
    // thread that made this client.
    virtual std::unique_ptr<AccessibleElement> window_element(const AccessibleWindow& window) = 0;
};

// AT-SPI2 over a D-Bus connection of this client's own to the accessibility bus
// (src/platform/linux/accessibility_atspi.cpp). Null when there is no accessibility bus: the caller
// then has no addresses, never a failure.
std::unique_ptr<Accessibility> make_atspi_accessibility();

// The executable names (lower case, as /proc gives them) of the Chromium-family browsers whose
// address bar is read.
std::span<const std::string_view> chromium_browser_executables();

// A tree that a test builds.
struct FakeElement : AccessibleElement {
    ElementKind element_kind = ElementKind::other;
    std::optional<std::string> text_value, legacy_text;
    bool value_fails = false, legacy_fails = false, kind_fails = false, children_fail = false;
    std::vector<std::shared_ptr<FakeElement>> kids;
    int* visits = nullptr;  // counts kind() calls when set

    ElementKind kind() override;
    std::optional<std::vector<std::unique_ptr<AccessibleElement>>> children() override;
    std::optional<std::string> value() override;
    std::optional<std::string> legacy_value() override;
};

class FakeAccessibility : public Accessibility {
public:
    std::shared_ptr<FakeElement> root;  // the answer for every window; null: none
    std::vector<AccessibleWindow> asked;
    std::function<void()> on_read;  // runs at each window_element call
    std::unique_ptr<AccessibleElement> window_element(const AccessibleWindow& window) override;
};

}  // namespace tarnwick::platform
