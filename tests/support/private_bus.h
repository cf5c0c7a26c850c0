#pragma once
// A private message bus of a test's own (a dbus-daemon child), with peer connections on it that own
// a well-known name and see every message through a filter: how a test plays a D-Bus service that is
// slow, or never answers.
//
//   PrivateBus bus;                                  // sets nothing in the environment
//   ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
//   GDBusConnection* peer = bus.peer("org.freedesktop.secrets", filter, &state);
#include <gio/gio.h>

#include <memory>
#include <string>

namespace tarnwick::testing {

class ChildProcess;

class PrivateBus {
public:
    PrivateBus();  // throws std::runtime_error when the daemon does not start
    ~PrivateBus();  // ends the daemon; peer connections stay open (late replies still use them)
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // A new connection that owns `name` and passes every message through `filter` first; null on
    // failure. Never closed.
    GDBusConnection* peer(const std::string& name, GDBusMessageFilterFunction filter, gpointer data);

private:
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace tarnwick::testing
