#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/accessibility.h"

// The AT-SPI2 protocol spoken directly over GDBus, on a connection to the accessibility bus that
// belongs to this client alone. libatspi is not used here: its one connection is shared with the
// toolkit's accessibility bridge of this same process, whose main loop (the GUI thread) reads it
// too, so a call made from the save worker could wait out its whole time-out for a reply that
// another thread had already taken in, and it subscribes to every application's tree changes,
// which a long page floods. Every call here has a time-out, and every read a budget.
namespace tarnwick::platform {
namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* REGISTRY = "org.a11y.atspi.Registry";
constexpr const char* ROOT_PATH = "/org/a11y/atspi/accessible/root";
constexpr const char* NULL_PATH = "/org/a11y/atspi/null";
constexpr const char* ACCESSIBLE = "org.a11y.atspi.Accessible";
constexpr const char* TEXT = "org.a11y.atspi.Text";
constexpr const char* VALUE = "org.a11y.atspi.Value";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";

// The longest text value read from one element, in characters.
constexpr gint VALUE_LIMIT = 65536;
// An element that reports more children is not listed (toolbars hold tens; only page content and
// long lists hold more, and neither leads to an address bar).
constexpr gint CHILD_LIMIT = 1024;
// ATSPI_STATE_ACTIVE's bit in the first word of a state set.
constexpr guint32 STATE_ACTIVE_BIT = 1u << ATSPI_STATE_ACTIVE;
// Finding the accessibility bus and connecting to it, once per process.
constexpr gint CONNECT_TIMEOUT_MS = 3000;

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v != nullptr) g_variant_unref(v);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};

// One read: the connection and the moment after which no call is made any more.
struct Read {
    GDBusConnection* bus = nullptr;
    Steady::time_point deadline;
};

// One call; none when it failed, timed out, gave another reply type, or the read's budget is spent.
Variant call(const Read& read, const char* name, const char* path, const char* interface, const char* method,
             GVariant* args, const char* reply_type) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read.deadline - Steady::now());
    if (left.count() <= 0) {
        if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    const auto timeout_ms = static_cast<gint>(std::max<long long>(1, std::min(left, ACCESSIBILITY_CALL_TIMEOUT).count()));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(read.bus, name, path, interface, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  timeout_ms, nullptr, &error);
    if (error != nullptr) {
        g_error_free(error);
        if (reply != nullptr) g_variant_unref(reply);
        return nullptr;
    }
    return Variant(reply);
}

// A property of an accessible object, unwrapped from its variant; none on failure.
Variant property(const Read& read, const std::string& name, const std::string& path, const char* interface,
                 const char* property_name) {
    Variant reply = call(read, name.c_str(), path.c_str(), PROPERTIES, "Get",
                         g_variant_new("(ss)", interface, property_name), "(v)");
    if (!reply) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    return Variant(inner);
}

struct Reference {
    std::string name, path;
};

// The (bus name, path) pairs of an a(so) reply, the null object left out.
std::vector<Reference> references(GVariant* reply) {
    std::vector<Reference> out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path))
        if (std::string_view(path) != NULL_PATH) out.push_back({name, path});
    g_variant_iter_free(iter);
    return out;
}

std::optional<std::vector<Reference>> children_of(const Read& read, const Reference& object) {
    Variant count = property(read, object.name, object.path, ACCESSIBLE, "ChildCount");
    if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    const gint n = g_variant_get_int32(count.get());
    if (n <= 0) return std::vector<Reference>{};
    if (n > CHILD_LIMIT) return std::nullopt;
    Variant reply = call(read, object.name.c_str(), object.path.c_str(), ACCESSIBLE, "GetChildren", nullptr, "(a(so))");
    if (!reply) return std::nullopt;
    return references(reply.get());
}

std::optional<std::string> string_property(const Read& read, const Reference& object, const char* interface,
                                           const char* name) {
    Variant value = property(read, object.name, object.path, interface, name);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(value.get(), nullptr));
}

class AtspiElement : public AccessibleElement {
public:
    AtspiElement(std::shared_ptr<const Read> read, Reference object)
        : read_(std::move(read)), object_(std::move(object)) {}

    ElementKind kind() override {
        Variant reply = call(*read_, object_.name.c_str(), object_.path.c_str(), ACCESSIBLE, "GetRole", nullptr, "(u)");
        if (!reply) throw AccessibilityFailure();
        guint32 role = 0;
        g_variant_get(reply.get(), "(u)", &role);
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
        auto refs = children_of(*read_, object_);
        if (!refs) return std::nullopt;
        std::vector<std::unique_ptr<AccessibleElement>> out;
        out.reserve(refs->size());
        for (auto& r : *refs) out.push_back(std::make_unique<AtspiElement>(read_, std::move(r)));
        return out;
    }

    std::optional<std::string> value() override {
        if (!has_interface(TEXT)) return std::nullopt;
        Variant count = property(*read_, object_.name, object_.path, TEXT, "CharacterCount");
        if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) throw AccessibilityFailure();
        const gint n = g_variant_get_int32(count.get());
        if (n <= 0) return std::nullopt;
        Variant reply = call(*read_, object_.name.c_str(), object_.path.c_str(), TEXT, "GetText",
                             g_variant_new("(ii)", 0, std::min(n, VALUE_LIMIT)), "(s)");
        if (!reply) throw AccessibilityFailure();
        const gchar* text = nullptr;
        g_variant_get(reply.get(), "(&s)", &text);
        std::string out(text);
        if (out.empty()) return std::nullopt;
        return out;
    }

    std::optional<std::string> legacy_value() override {
        if (!has_interface(VALUE)) return std::nullopt;
        Variant text = property(*read_, object_.name, object_.path, VALUE, "Text");
        if (!text) throw AccessibilityFailure();
        if (!g_variant_is_of_type(text.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
        std::string out(g_variant_get_string(text.get(), nullptr));
        if (out.empty()) return std::nullopt;
        return out;
    }

private:
    // Asked once per element; a failure throws.
    bool has_interface(std::string_view interface) {
        if (!interfaces_) {
            Variant reply =
                call(*read_, object_.name.c_str(), object_.path.c_str(), ACCESSIBLE, "GetInterfaces", nullptr, "(as)");
            if (!reply) throw AccessibilityFailure();
            interfaces_.emplace();
            GVariantIter* iter = nullptr;
            g_variant_get(reply.get(), "(as)", &iter);
            const gchar* name = nullptr;
            while (g_variant_iter_next(iter, "&s", &name)) interfaces_->emplace_back(name);
            g_variant_iter_free(iter);
        }
        return std::find(interfaces_->begin(), interfaces_->end(), interface) != interfaces_->end();
    }

    std::shared_ptr<const Read> read_;
    Reference object_;
    std::optional<std::vector<std::string>> interfaces_;
};

bool is_active(const Read& read, const Reference& frame) {
    Variant reply = call(read, frame.name.c_str(), frame.path.c_str(), ACCESSIBLE, "GetState", nullptr, "(au)");
    if (!reply) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(au)", &iter);
    guint32 first = 0;
    const bool has = g_variant_iter_next(iter, "u", &first);
    g_variant_iter_free(iter);
    return has && (first & STATE_ACTIVE_BIT) != 0;
}

std::optional<std::uint32_t> pid_of(const Read& read, const std::string& bus_name) {
    Variant reply = call(read, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return pid;
}

// Set on the one thread that owns the client.
thread_local bool owner_thread = false;

class AtspiAccessibility : public Accessibility {
public:
    explicit AtspiAccessibility(GDBusConnection* bus) : bus_(bus) {}

    // The window's frame: among the applications of the window's process, the frame named like the
    // window's title, else the active one. AT-SPI does not know X window ids.
    std::unique_ptr<AccessibleElement> window_element(const AccessibleWindow& window) override {
        if (!owner_thread || window.pid == 0) return nullptr;
        auto read = std::make_shared<Read>(Read{bus_, Steady::now() + window.budget});
        Variant apps = call(*read, REGISTRY, ROOT_PATH, ACCESSIBLE, "GetChildren", nullptr, "(a(so))");
        if (!apps) return nullptr;
        std::optional<Reference> active;
        for (const auto& app : references(apps.get())) {
            if (pid_of(*read, app.name) != window.pid) continue;
            auto frames = children_of(*read, app);
            if (!frames) continue;
            for (auto& frame : *frames) {
                if (string_property(*read, frame, ACCESSIBLE, "Name") == window.title)
                    return std::make_unique<AtspiElement>(read, std::move(frame));
                if (!active && is_active(*read, frame)) active = std::move(frame);
            }
        }
        if (!active) return nullptr;
        return std::make_unique<AtspiElement>(read, std::move(*active));
    }

private:
    GDBusConnection* bus_;
};

// Runs an asynchronous GIO step on a context of the calling thread's own, for at most `timeout_ms`.
template <typename Start>
GAsyncResult* wait_for(Start start, gint timeout_ms) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancel = g_cancellable_new();
    GAsyncResult* result = nullptr;
    start(cancel, +[](GObject*, GAsyncResult* r, gpointer out) {
        *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(r));
    }, &result);
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
    bool cancelled = false;
    while (result == nullptr) {
        if (!cancelled && g_get_monotonic_time() >= end) {
            g_cancellable_cancel(cancel);  // the step then ends with an error
            cancelled = true;
        }
        g_main_context_iteration(context, FALSE) || (g_usleep(1000), true);
    }
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
}

// The accessibility bus's address: AT_SPI_BUS_ADDRESS, else what the session bus's accessibility
// bus launcher (org.a11y.Bus) gives; empty when there is none.
std::string a11y_bus_address() {
    if (const char* forced = std::getenv("AT_SPI_BUS_ADDRESS"); forced != nullptr && *forced != '\0') return forced;
    GError* error = nullptr;
    gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session_address == nullptr) {
        if (error != nullptr) g_error_free(error);
        return {};
    }
    GAsyncResult* connected = wait_for(
        [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer out) {
            g_dbus_connection_new_for_address(
                session_address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancel, done, out);
        },
        CONNECT_TIMEOUT_MS);
    g_free(session_address);
    std::unique_ptr<GDBusConnection, ObjectUnref> session(g_dbus_connection_new_for_address_finish(connected, &error));
    g_object_unref(connected);
    if (!session) {
        if (error != nullptr) g_error_free(error);
        return {};
    }
    g_dbus_connection_set_exit_on_close(session.get(), FALSE);
    // The launcher is started on demand, as every accessibility client starts it.
    GVariant* reply = g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  CONNECT_TIMEOUT_MS, nullptr, &error);
    g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
    if (reply == nullptr) {
        if (error != nullptr) g_error_free(error);
        return {};
    }
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    std::string out(address);
    g_variant_unref(reply);
    return out;
}

// A message-bus connection of this client's own; null when it cannot be made in time.
GDBusConnection* connect_a11y_bus() {
    const std::string address = a11y_bus_address();
    if (address.empty()) return nullptr;
    GAsyncResult* connected = wait_for(
        [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer out) {
            g_dbus_connection_new_for_address(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancel, done, out);
        },
        CONNECT_TIMEOUT_MS);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(connected, &error);
    g_object_unref(connected);
    if (bus == nullptr) {
        if (error != nullptr) g_error_free(error);
        return nullptr;
    }
    // The bus going away ends reads, never the process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

}  // namespace

std::unique_ptr<Accessibility> make_atspi_accessibility() {
    // Without a session bus, asking for the accessibility bus could start a bus of its own.
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session == nullptr || *session == '\0') return nullptr;
    // One client per process, owned by the first thread that asks (the save worker); its connection
    // lives as long as the process.
    static std::mutex mutex;
    static bool claimed = false;
    static GDBusConnection* bus = nullptr;
    std::lock_guard lock(mutex);
    if (!claimed) {
        claimed = true;
        owner_thread = true;
        bus = connect_a11y_bus();
    } else if (!owner_thread) {
        return nullptr;
    }
    if (bus == nullptr) return nullptr;
    return std::make_unique<AtspiAccessibility>(bus);
}

std::span<const std::string_view> chromium_browser_executables() {
    static constexpr std::array<std::string_view, 8> NAMES = {
        "chrome", "google-chrome", "chromium", "msedge", "brave", "vivaldi-bin", "opera", "whale"};
    return NAMES;
}

}  // namespace tarnwick::platform
