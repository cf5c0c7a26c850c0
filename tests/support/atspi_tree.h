#pragma once
// What another program's window shows, read from outside through the session's accessibility bus
// (AT-SPI), as a screen reader reads it: every element's role, name, text and place on the screen.
// A WebKitGTK window's page lives in its web process; the tree crosses into it.
//
//   auto frames = tarnwick::testing::accessible_frames(helper_pid, "TARNWICK AI");
//   if (!frames.empty() && frames[0].has_text("p.3")) ...
//
// Use from one thread of the test only (the accessibility library is not thread-safe).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct AccessibleNode {
    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::string role;  // as the library names it: "push button", "entry", "section", ...
    std::string name;
    std::string text;  // the element's own text; empty when it has none
    int x = 0, y = 0, width = 0, height = 0;  // on the screen
    // An entry's characters (code points of `text`), where the page laid each out on the screen.
    std::vector<Box> characters;
    bool showing = false;
    bool focused = false;  // it has the keyboard focus
    int depth = 0;

    int center_x() const { return x + width / 2; }
    int center_y() const { return y + height / 2; }
};

// One top-level window of an application, its elements in document order.
struct AccessibleFrame {
    std::string title;
    bool showing = false;
    std::vector<AccessibleNode> nodes;

    // What every element says (its text, else its name) joined with line feeds.
    std::string all_text() const;
    bool has_text(const std::string& part) const { return all_text().find(part) != std::string::npos; }
    // The first element of `role` whose name or text is `label` (any label when empty).
    std::optional<AccessibleNode> find(const std::string& role, const std::string& label = {}) const;
};

// The frames titled `title` of the applications whose process id is `pid`; none when the bus or
// the application cannot be reached.
std::vector<AccessibleFrame> accessible_frames(std::uint32_t pid, const std::string& title);

}  // namespace tarnwick::testing
