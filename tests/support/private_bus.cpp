/*
 * Starts a dbus-daemon as a child, keeps the address it prints, and opens connections to it that
 * claim a name and watch the traffic. The daemon lives as long as the PrivateBus.
 */
#include "support/private_bus.h"

#include <stdexcept>
#include <vector>

#include "support/child_process.h"

namespace tarnwick::testing {

PrivateBus::PrivateBus()
    : daemon_(std::make_unique<ChildProcess>("/usr/bin/dbus-daemon",
                                             std::vector<std::string>{"--session", "--nofork", "--print-address=1"})) {
    // The daemon prints its address once it is listening, so this read also waits for the start.
    auto address = daemon_->read_line();
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon gave no address");
    address_ = *address;
}

PrivateBus::~PrivateBus() {
    // --nofork keeps the daemon our direct child, so the kill reaches it.
    daemon_->kill_hard();
    daemon_->wait();
}

GDBusConnection* PrivateBus::peer(const std::string& name, GDBusMessageFilterFunction filter, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return nullptr;
    }
    // Peers outlive the daemon; with exit-on-close set, its end would take the test process along.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owned) {
        if (error) g_error_free(error);
        return nullptr;
    }
    g_variant_unref(owned);
    // GLib calls the filter on its worker thread, so `data` needs its own locking and must outlive
    // the connection.
    g_dbus_connection_add_filter(bus, filter, data, nullptr);
    return bus;
}

}  // namespace tarnwick::testing
