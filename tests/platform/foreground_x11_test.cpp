// test-labels: display
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "lookup/get_source.h"
#include "platform/foreground.h"
#include "platform/process_info.h"
#include "support/eventually.h"
#include "support/x_server.h"

namespace tarnwick::platform {
namespace {

using testing::PrivateXServer;
using testing::TestWindow;

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Maps the window, asks for it to be activated and polls until the foreground names it (a window
// manager acts asynchronously).
std::optional<WindowRef> show_and_wait(Foreground& fg, TestWindow& window) {
    window.map();
    std::optional<WindowRef> seen;
    for (int i = 0; i < 250; ++i) {
        if (i % 25 == 0) window.request_activation();
        seen = fg.active_window();
        if (seen && seen->id == window.id()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
}

TEST(X11Foreground, WithoutAWindowManagerTheForegroundIsUnknown) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto fg = make_x11_foreground(server.display());
    TestWindow window(server.display());
    window.set_utf8_title("Plain");
    window.map();
    EXPECT_EQ(fg->active_window(), std::nullopt) << "no _NET_ACTIVE_WINDOW on the root";
    EXPECT_EQ(fg->window_pid(window.id()), self_pid()) << "the owner through the X-Resource extension";
}

TEST(X11Foreground, TitlesOwnersAndVanishedWindows) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto fg = make_x11_foreground(server.display());
    TestWindow window(server.display());

    struct Case {
        const char* name;
        std::optional<std::string> utf8, latin1;
        std::string title;
    };
    const Case cases[] = {
        {"no title at all", std::nullopt, std::nullopt, ""},
        {"legacy name in Latin-1", std::nullopt, std::string("Caf\xe9 menu"), "Café menu"},
        {"the EWMH name wins", "한국어 제목 - Google Chrome", std::string("ignored"), "한국어 제목 - Google Chrome"},
    };
    window.claim_active(window.id());
    for (const auto& c : cases) {
        if (c.latin1) window.set_latin1_name(*c.latin1);
        if (c.utf8) window.set_utf8_title(*c.utf8);
        EXPECT_EQ(fg->active_window(), (WindowRef{window.id(), c.title})) << c.name;
    }
    EXPECT_EQ(fg->window_pid(window.id()), self_pid());

    window.claim_active(0);
    EXPECT_EQ(fg->active_window(), std::nullopt) << "the active window is briefly none while the focus moves";

    std::uint64_t gone = window.id();
    window.claim_active(gone);
    window.destroy();
    EXPECT_EQ(fg->active_window(), std::nullopt) << "_NET_ACTIVE_WINDOW naming a window that is gone";
    EXPECT_EQ(fg->window_pid(gone), 0u) << "a gone window's id still names its client: never trusted";
    EXPECT_EQ(fg->window_pid(0), 0u);
}

TEST(X11Foreground, NoDisplayMeansUnknown) {
    auto fg = make_x11_foreground(":999999");
    EXPECT_EQ(fg->active_window(), std::nullopt);
    EXPECT_EQ(fg->window_pid(0x400001), 0u);
}

// What the terminal rule reads: a window's WM_CLASS, which X client made it, and PRIMARY's owner.
TEST(X11Foreground, ClassesClientsAndThePrimaryOwner) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto fg = make_x11_foreground(server.display());
    TestWindow one(server.display()), other(server.display());
    EXPECT_EQ(fg->window_class(one.id()), std::vector<std::string>{});

    // A connection of the test's own, as a program: WM_CLASS on a window, a second window of the
    // same client, and PRIMARY owned by that second window.
    xcb_connection_t* conn = xcb_connect(server.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(conn), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_window_t top = xcb_generate_id(conn), inner = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, top, root, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, inner, top, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const char wm_class[] = "sakura\0Sakura";  // two names, the last one's NUL left out
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, top, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wm_class - 1, wm_class);
    EXPECT_EQ(fg->primary_owner(), std::nullopt) << "nobody owns PRIMARY yet";
    xcb_set_selection_owner(conn, inner, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // all of it done

    EXPECT_EQ(fg->window_class(top), (std::vector<std::string>{"sakura", "Sakura"}));
    EXPECT_EQ(fg->primary_owner(), std::optional<std::uint64_t>(inner));
    EXPECT_NE(fg->window_client(top), 0u);
    EXPECT_EQ(fg->window_client(inner), fg->window_client(top)) << "two windows of one client";
    EXPECT_NE(fg->window_client(one.id()), fg->window_client(top));
    EXPECT_NE(fg->window_client(one.id()), fg->window_client(other.id()));
    EXPECT_EQ(fg->window_client(0), 0u);
    // A program with two connections (as a terminal that owns PRIMARY from a second one): two
    // clients, one process, by the server's account alone.
    EXPECT_EQ(fg->client_pid(inner), self_pid());
    EXPECT_EQ(fg->client_pid(inner), fg->client_pid(one.id())) << "two connections of one process";
    const std::uint32_t claimed = self_pid() + 1;
    xcb_intern_atom_reply_t* net_wm_pid = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, 11, "_NET_WM_PID"), nullptr);
    ASSERT_NE(net_wm_pid, nullptr);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, top, net_wm_pid->atom, XCB_ATOM_CARDINAL, 32, 1, &claimed);
    free(net_wm_pid);
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    EXPECT_EQ(fg->client_pid(top), self_pid()) << "what a window claims of itself is not asked";
    EXPECT_EQ(fg->client_pid(0), 0u);

    xcb_disconnect(conn);  // its windows and its ownership end with it, once the server sees it
    EXPECT_TRUE(testing::eventually([&] { return fg->primary_owner() == std::nullopt; }));
    EXPECT_EQ(fg->window_class(top), std::vector<std::string>{}) << "gone";
    EXPECT_EQ(fg->client_pid(inner), 0u) << "a gone window names no process";

    auto none = make_x11_foreground(":999999");
    EXPECT_EQ(none->window_client(0x400001), 0u);
    EXPECT_EQ(none->client_pid(0x400001), 0u);
    EXPECT_EQ(none->primary_owner(), std::nullopt);
    EXPECT_EQ(none->window_class(0x400001), std::vector<std::string>{});
}

TEST(X11Foreground, FollowsTheWindowManagersActiveWindow) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    ASSERT_TRUE(server.start_window_manager());
    auto fg = make_x11_foreground(server.display());

    TestWindow first(server.display());
    first.set_utf8_title("First - Google Chrome");
    EXPECT_EQ(show_and_wait(*fg, first), (WindowRef{first.id(), "First - Google Chrome"}));

    TestWindow second(server.display());
    second.set_utf8_title("Second");
    EXPECT_EQ(show_and_wait(*fg, second), (WindowRef{second.id(), "Second"}));
    second.set_utf8_title("Second, renamed");
    EXPECT_EQ(fg->active_window(), (WindowRef{second.id(), "Second, renamed"}));

    // The whole description through the real process facade: this test program owns the window.
    lookup::SourceReader reader(*fg, linux_process_facade(), nullptr);
    auto source = reader.get_source();
    EXPECT_EQ(source.title, "Second, renamed");
    EXPECT_EQ(source.process, executable_path().filename().string());
    EXPECT_EQ(source.url, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::platform
