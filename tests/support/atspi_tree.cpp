#include "support/atspi_tree.h"

#include <atspi/atspi.h>

#include <cstdlib>
#include <memory>

namespace tarnwick::testing {
namespace {

constexpr int MAX_DEPTH = 60;
constexpr std::size_t MAX_NODES = 4000;
constexpr gint TEXT_LIMIT = 20000;
constexpr gint ENTRY_CHARACTERS = 200;

struct Unref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

// The text of a call that may fail; empty on failure.
std::string take(gchar* text, GError* error) {
    if (error != nullptr) g_error_free(error);
    if (text == nullptr) return {};
    std::string out(text);
    g_free(text);
    return out;
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(a));
    return states && atspi_state_set_contains(states.get(), state);
}

bool showing(AtspiAccessible* a) { return has_state(a, ATSPI_STATE_SHOWING); }

AccessibleNode node_of(AtspiAccessible* a, int depth) {
    AccessibleNode n;
    n.depth = depth;
    GError* error = nullptr;
    n.role = take(atspi_accessible_get_role_name(a, &error), error);
    error = nullptr;
    n.name = take(atspi_accessible_get_name(a, &error), error);
    n.showing = showing(a);
    n.focused = has_state(a, ATSPI_STATE_FOCUSED);
    if (Ref<AtspiText> text{atspi_accessible_get_text_iface(a)}) {
        error = nullptr;
        gint count = atspi_text_get_character_count(text.get(), &error);
        if (error != nullptr) {
            g_error_free(error);
            count = 0;
        }
        if (count > 0) {
            error = nullptr;
            n.text = take(atspi_text_get_text(text.get(), 0, std::min(count, TEXT_LIMIT), &error), error);
        }
        // A field's few characters, one call each.
        for (gint i = 0; n.role == "entry" && i < std::min(count, ENTRY_CHARACTERS); ++i) {
            error = nullptr;
            AtspiRect* r = atspi_text_get_character_extents(text.get(), i, ATSPI_COORD_TYPE_SCREEN, &error);
            if (error != nullptr) g_error_free(error);
            AccessibleNode::Box box;
            if (r != nullptr) {
                box = {r->x, r->y, r->width, r->height};
                g_free(r);
            }
            n.characters.push_back(box);
        }
    }
    if (Ref<AtspiComponent> component{atspi_accessible_get_component_iface(a)}) {
        error = nullptr;
        AtspiRect* r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
        if (error != nullptr) g_error_free(error);
        if (r != nullptr) {
            n.x = r->x;
            n.y = r->y;
            n.width = r->width;
            n.height = r->height;
            g_free(r);
        }
    }
    return n;
}

void walk(AtspiAccessible* a, int depth, std::vector<AccessibleNode>& out) {
    if (depth > MAX_DEPTH || out.size() >= MAX_NODES) return;
    out.push_back(node_of(a, depth));
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(a, &error);
    if (error != nullptr) {
        g_error_free(error);
        return;
    }
    for (gint i = 0; i < count; ++i) {
        error = nullptr;
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(a, i, &error));
        if (error != nullptr) {
            g_error_free(error);
            continue;
        }
        if (child) walk(child.get(), depth + 1, out);
    }
}

bool ready() {
    static const bool ok = [] {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr || *bus == '\0') return false;
        if (atspi_init() < 0) return false;
        atspi_set_timeout(5000, 15000);  // a busy web process answers late, a hung one never
        return true;
    }();
    return ok;
}

}  // namespace

std::string AccessibleFrame::all_text() const {
    std::string out;
    // A button or link says its label as its name, a paragraph its words as its text.
    for (const auto& n : nodes) {
        const std::string& said = n.text.empty() ? n.name : n.text;
        if (said.empty()) continue;
        if (!out.empty()) out += '\n';
        out += said;
    }
    return out;
}

std::optional<AccessibleNode> AccessibleFrame::find(const std::string& role, const std::string& label) const {
    for (const auto& n : nodes)
        if (n.role == role && (label.empty() || n.name == label || n.text == label)) return n;
    return std::nullopt;
}

std::vector<AccessibleFrame> accessible_frames(std::uint32_t pid, const std::string& title) {
    std::vector<AccessibleFrame> out;
    if (!ready()) return out;
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return out;
    GError* error = nullptr;
    gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
    if (error != nullptr) {
        g_error_free(error);
        return out;
    }
    for (gint i = 0; i < apps; ++i) {
        error = nullptr;
        Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
        if (error != nullptr) g_error_free(error);
        if (!app) continue;
        error = nullptr;
        guint app_pid = atspi_accessible_get_process_id(app.get(), &error);
        if (error != nullptr) {
            g_error_free(error);
            continue;
        }
        if (app_pid != pid) continue;
        error = nullptr;
        gint frames = atspi_accessible_get_child_count(app.get(), &error);
        if (error != nullptr) {
            g_error_free(error);
            continue;
        }
        for (gint f = 0; f < frames; ++f) {
            error = nullptr;
            Ref<AtspiAccessible> frame(atspi_accessible_get_child_at_index(app.get(), f, &error));
            if (error != nullptr) g_error_free(error);
            if (!frame) continue;
            error = nullptr;
            std::string name = take(atspi_accessible_get_name(frame.get(), &error), error);
            if (name != title) continue;
            AccessibleFrame one;
            one.title = name;
            one.showing = showing(frame.get());
            walk(frame.get(), 0, one.nodes);
            out.push_back(std::move(one));
        }
    }
    return out;
}

}  // namespace tarnwick::testing
