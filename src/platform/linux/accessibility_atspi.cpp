#include <atspi/atspi.h>

#include <array>
#include <mutex>
#include <cstdlib>

#include "platform/accessibility.h"

namespace tarnwick::platform {
namespace {

// The longest text value read from one element, in characters.
constexpr gint VALUE_LIMIT = 65536;

struct Unref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

// Throws AccessibilityFailure when the call set an error.
void check(GError* error) {
    if (error != nullptr) {
        g_error_free(error);
        throw AccessibilityFailure();
    }
}

std::optional<std::string> owned_text(gchar* text) {
    if (text == nullptr) return std::nullopt;
    std::string out(text);
    g_free(text);
    if (out.empty()) return std::nullopt;
    return out;
}

// The number of children; none when the call failed.
std::optional<gint> child_count(AtspiAccessible* object) {
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(object, &error);
    if (error != nullptr) {
        g_error_free(error);
        return std::nullopt;
    }
    return count;
}

// One child; false when the call failed (a null child is no failure).
bool child_at(AtspiAccessible* object, gint index, Ref<AtspiAccessible>& child) {
    GError* error = nullptr;
    child.reset(atspi_accessible_get_child_at_index(object, index, &error));
    if (error != nullptr) {
        g_error_free(error);
        child.reset();
        return false;
    }
    return true;
}

class AtspiElement : public AccessibleElement {
public:
    explicit AtspiElement(Ref<AtspiAccessible> object) : object_(std::move(object)) {}

    ElementKind kind() override {
        GError* error = nullptr;
        AtspiRole role = atspi_accessible_get_role(object_.get(), &error);
        check(error);
        switch (role) {
            case ATSPI_ROLE_ENTRY:
                return ElementKind::edit;
            case ATSPI_ROLE_DOCUMENT_FRAME:
            case ATSPI_ROLE_DOCUMENT_WEB:
            case ATSPI_ROLE_DOCUMENT_TEXT:
            case ATSPI_ROLE_DOCUMENT_EMAIL:
            case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
            case ATSPI_ROLE_DOCUMENT_PRESENTATION:
                return ElementKind::document;
            default:
                return ElementKind::other;
        }
    }

    std::optional<std::vector<std::unique_ptr<AccessibleElement>>> children() override {
        auto count = child_count(object_.get());
        if (!count) return std::nullopt;
        std::vector<std::unique_ptr<AccessibleElement>> out;
        for (gint i = 0; i < *count; ++i) {
            Ref<AtspiAccessible> child;
            if (!child_at(object_.get(), i, child)) return std::nullopt;
            if (child) out.push_back(std::make_unique<AtspiElement>(std::move(child)));
        }
        return out;
    }

    std::optional<std::string> value() override {
        Ref<AtspiText> text(atspi_accessible_get_text_iface(object_.get()));
        if (!text) return std::nullopt;
        GError* error = nullptr;
        gint count = atspi_text_get_character_count(text.get(), &error);
        check(error);
        if (count <= 0) return std::nullopt;
        gchar* chars = atspi_text_get_text(text.get(), 0, std::min(count, VALUE_LIMIT), &error);
        if (error != nullptr) g_free(chars);
        check(error);
        return owned_text(chars);
    }

    std::optional<std::string> legacy_value() override {
        Ref<AtspiValue> value(atspi_accessible_get_value_iface(object_.get()));
        if (!value) return std::nullopt;
        GError* error = nullptr;
        gchar* chars = atspi_value_get_text(value.get(), &error);
        if (error != nullptr) g_free(chars);
        check(error);
        return owned_text(chars);
    }

private:
    Ref<AtspiAccessible> object_;
};

std::optional<std::string> name_of(AtspiAccessible* object) {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(object, &error);
    if (error != nullptr) {
        g_error_free(error);
        g_free(name);
        return std::nullopt;
    }
    if (name == nullptr) return std::string();
    std::string out(name);
    g_free(name);
    return out;
}

bool is_active(AtspiAccessible* object) {
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    return states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE);
}

// Set on the one thread that owns the library. Thread ids are reused once a thread ends; a
// thread-local flag is not.
thread_local bool owner_thread = false;

class AtspiAccessibility : public Accessibility {
public:

    // The window's frame: among the applications of the window's process, the frame named like the
    // window's title, else the active one. AT-SPI does not know X window ids.
    std::unique_ptr<AccessibleElement> window_element(const AccessibleWindow& window) override {
        if (!owner_thread || window.pid == 0) return nullptr;
        Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return nullptr;
        auto apps = child_count(desktop.get());
        if (!apps) return nullptr;
        Ref<AtspiAccessible> active;
        for (gint a = 0; a < *apps; ++a) {
            Ref<AtspiAccessible> app;
            if (!child_at(desktop.get(), a, app) || !app) continue;
            GError* error = nullptr;
            guint pid = atspi_accessible_get_process_id(app.get(), &error);
            if (error != nullptr) {
                g_error_free(error);
                continue;
            }
            if (pid != window.pid) continue;
            gint frames = child_count(app.get()).value_or(0);
            for (gint f = 0; f < frames; ++f) {
                Ref<AtspiAccessible> frame;
                if (!child_at(app.get(), f, frame) || !frame) continue;
                if (name_of(frame.get()) == window.title) return std::make_unique<AtspiElement>(std::move(frame));
                if (!active && is_active(frame.get())) active = std::move(frame);
            }
        }
        if (!active) return nullptr;
        return std::make_unique<AtspiElement>(std::move(active));
    }
};


}  // namespace

std::unique_ptr<Accessibility> make_atspi_accessibility() {
    // Without a session bus, asking for the accessibility bus could start a bus of its own.
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session == nullptr || *session == '\0') return nullptr;
    // libatspi keeps process-wide state and is not thread-safe: the first thread that makes a
    // client owns it for the life of the process.
    static std::mutex mutex;
    static bool claimed = false;
    static bool available = false;
    std::lock_guard lock(mutex);
    if (!claimed) {
        claimed = true;
        owner_thread = true;
        // Its replies are dispatched on a context of its own, never on the GUI's main loop.
        static GMainContext* context = g_main_context_new();
        // A hung peer must not hold the caller for the library's default 25 s per call.
        atspi_set_timeout(1000, 3000);
        if (atspi_get_a11y_bus() != nullptr) {
            atspi_set_main_context(context);
            available = atspi_init() == 0;
        }
    } else if (!owner_thread) {
        return nullptr;
    }
    if (!available) return nullptr;
    return std::make_unique<AtspiAccessibility>();
}

std::span<const std::string_view> chromium_browser_executables() {
    static constexpr std::array<std::string_view, 8> NAMES = {
        "chrome", "google-chrome", "chromium", "msedge", "brave", "vivaldi-bin", "opera", "whale"};
    return NAMES;
}

}  // namespace tarnwick::platform
