// test-labels: process
// The address-bar client against a browser whose UI thread is busy: a private message bus as the
// accessibility bus (AT_SPI_BUS_ADDRESS), and on it a peer that plays the registry and one
// application whose every answer below its window comes late. The read must end within its budget
// whatever the tree holds, never after one late answer per element.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/threads.h"
#include "platform/accessibility.h"
#include "support/private_bus.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* FRAME_TITLE = "Busy page - Chromium";
constexpr int CONTROLS = 40;  // plain controls before the address bar

struct Peer {
    GDBusConnection* bus = nullptr;
    std::string unique;
    std::chrono::milliseconds late{0};  // every answer below the window comes this late
};

// What the peer answers; null: nothing (the call is not one of the tree's).
GVariant* answer(const Peer& peer, const std::string& destination, const std::string& path, const std::string& member,
                 GVariant* body) {
    auto ref = [&](const std::string& p) { return g_variant_new("(so)", peer.unique.c_str(), p.c_str()); };
    auto children = [&](std::vector<std::string> paths) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
        for (const auto& p : paths) g_variant_builder_add_value(&b, ref(p));
        return g_variant_new("(a(so))", &b);
    };
    const bool root = path == "/org/a11y/atspi/accessible/root";
    if (root && destination == "org.a11y.atspi.Registry" && member == "GetChildren") return children({path});
    if (root && member == "GetChildren") return children({"/frame"});
    std::string property;
    if (member == "Get") {
        const gchar* interface = nullptr;
        const gchar* name = nullptr;
        g_variant_get(body, "(&s&s)", &interface, &name);
        property = name;
    }
    if (root && property == "ChildCount") return g_variant_new("(v)", g_variant_new_int32(1));
    if (path == "/frame" && property == "Name") return g_variant_new("(v)", g_variant_new_string(FRAME_TITLE));
    if (path == "/frame" && property == "ChildCount") return g_variant_new("(v)", g_variant_new_int32(CONTROLS + 1));
    if (path == "/frame" && member == "GetChildren") {
        std::vector<std::string> paths;
        for (int i = 0; i < CONTROLS; ++i) paths.push_back("/control/" + std::to_string(i));
        paths.push_back("/bar");
        return children(paths);
    }
    if (path == "/frame" && member == "GetState") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("au"));
        g_variant_builder_add(&b, "u", 0u);
        g_variant_builder_add(&b, "u", 0u);
        return g_variant_new("(au)", &b);
    }
    if (member == "GetRole") return g_variant_new("(u)", path == "/bar" ? 79u : 25u);  // entry; frame
    if (property == "ChildCount") return g_variant_new("(v)", g_variant_new_int32(0));
    if (member == "GetChildren") return children({});
    if (path == "/bar" && member == "GetInterfaces") {
        const gchar* names[] = {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text"};
        return g_variant_new("(@as)", g_variant_new_strv(names, 2));
    }
    if (path == "/bar" && property == "CharacterCount") return g_variant_new("(v)", g_variant_new_int32(17));
    if (path == "/bar" && member == "GetText") return g_variant_new("(s)", "https://late.test");
    return nullptr;
}

GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const Peer& peer = *static_cast<const Peer*>(data);
    const char* destination = g_dbus_message_get_destination(message);
    const std::string path = g_dbus_message_get_path(message) ? g_dbus_message_get_path(message) : "";
    GVariant* reply_body = answer(peer, destination ? destination : "", path, g_dbus_message_get_member(message),
                                  g_dbus_message_get_body(message));
    GDBusMessage* reply = reply_body != nullptr
                              ? g_dbus_message_new_method_reply(message)
                              : g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.UnknownMethod", "no");
    if (reply_body != nullptr) g_dbus_message_set_body(reply, reply_body);
    const bool below_window = path != "/org/a11y/atspi/accessible/root" && path != "/frame";
    const auto delay = below_window ? peer.late : 0ms;
    g_object_ref(peer.bus);
    foundation::start_thread("slow-peer", [bus = peer.bus, reply, delay] {
        std::this_thread::sleep_for(delay);
        g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        g_object_unref(bus);
    }).detach();
    g_object_unref(message);
    return nullptr;
}

class SlowPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("AT_SPI_BUS_ADDRESS", bus.address().c_str(), 1);
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        peer.bus = bus.peer("org.a11y.atspi.Registry", on_message, &peer);
        ASSERT_NE(peer.bus, nullptr);
        peer.unique = g_dbus_connection_get_unique_name(peer.bus);
    }

    // One read of the window's address bar as the save worker reads it, and how long it took.
    std::optional<std::string> read_address(std::chrono::milliseconds budget, std::chrono::milliseconds& took) {
        std::optional<std::string> url;
        foundation::start_thread("a11y-owner", [&] {
            auto client = make_atspi_accessibility();
            if (!client) return;
            const auto start = std::chrono::steady_clock::now();
            AccessibleWindow window{0x400001, static_cast<std::uint32_t>(::getpid()), FRAME_TITLE, budget};
            if (auto frame = client->window_element(window)) {
                // The walk as the reader does it, without its own budget: only the client's bounds it.
                auto kids = frame->children();
                if (!kids) kids.emplace();
                for (auto& kid : *kids) {
                    try {
                        if (kid->kind() == ElementKind::edit) {
                            url = kid->value();
                            break;
                        }
                        kid->children();
                    } catch (const AccessibilityFailure&) {
                    }
                }
            }
            took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }).join();
        return url;
    }

    testing::PrivateBus bus;
    Peer& peer = *new Peer;  // the bus's filter and late replies may outlive the test
};

TEST_F(SlowPeer, AnAnsweringPeerGivesItsAddress) {
    std::chrono::milliseconds took{0};
    EXPECT_EQ(read_address(10s, took), "https://late.test");
}

// Each late answer (400 ms) is within one call's time-out, so a client without a budget for the
// whole read would wait 40 controls x 2 calls x 400 ms = 32 s.
TEST_F(SlowPeer, ALateAnsweringPeerHoldsTheReadNoLongerThanItsBudget) {
    peer.late = 400ms;
    std::chrono::milliseconds took{0};
    EXPECT_EQ(read_address(1500ms, took), std::nullopt);
    EXPECT_LT(took, 10s) << "the read waited for every late answer";
}

// A peer that never answers costs one call's time-out, not the bus's default of 25 s.
TEST_F(SlowPeer, AHungPeerCostsOneCallsTimeOut) {
    peer.late = 1h;
    bool failed = false;
    std::chrono::milliseconds took{0};
    foundation::start_thread("a11y-owner", [&] {
        auto client = make_atspi_accessibility();
        ASSERT_TRUE(client);
        auto frame = client->window_element({0x400001, static_cast<std::uint32_t>(::getpid()), FRAME_TITLE, 60s});
        ASSERT_TRUE(frame);
        auto kids = frame->children();
        ASSERT_TRUE(kids && !kids->empty());
        const auto start = std::chrono::steady_clock::now();
        try {
            (*kids)[0]->kind();
        } catch (const AccessibilityFailure&) {
            failed = true;
        }
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }).join();
    EXPECT_TRUE(failed);
    EXPECT_LT(took, 10s) << "the call waited for the bus's default time-out";
}

}  // namespace
}  // namespace tarnwick::platform
