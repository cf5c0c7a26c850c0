// A hostile X client for the tests of the clipboard's owner: it asks the owner of CLIPBOARD again
// and again and never takes what it is given (no property is read or deleted, so an INCR transfer
// to it never moves on). Driven line by line on standard input; answers on standard output.
//   selection_flood <display>
//   commands:
//     "multiple <requests> <pairs> <target>"  MULTIPLE requests, each of <pairs> (target, property)
//                                             pairs naming <target> (an atom name, "STRING" say)
//     "convert <requests> <target>"           plain requests for <target>
//     "quit"
//   Each command answers "sent <requests>" once every request has reached the server. The owner's
//   answers (SelectionNotify events) are read and dropped, as a client that only asks does.
// Prints "ready <window id>" once its window exists.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

xcb_connection_t* conn = nullptr;
xcb_window_t window = XCB_WINDOW_NONE;

void say(const std::string& line) {
    std::string out = line + "\n";
    [[maybe_unused]] auto n = ::write(1, out.data(), out.size());
}

xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                    nullptr);
    const xcb_atom_t a = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

void drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) std::free(e);
}

// Every request has reached the server (and been handled by it) once this round trip returns.
void round_trip() {
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    drain();
}

void multiple(int requests, int pairs, const std::string& target) {
    const xcb_atom_t clipboard = atom("CLIPBOARD"), multiple = atom("MULTIPLE"), pair = atom("ATOM_PAIR"),
                     list = atom("FLOOD_PAIRS"), wanted = atom(target);
    std::vector<xcb_atom_t> atoms;
    for (int i = 0; i < pairs; ++i) {
        atoms.push_back(wanted);
        atoms.push_back(atom("FLOOD_" + std::to_string(i)));
    }
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, list, pair, 32, static_cast<std::uint32_t>(atoms.size()),
                        atoms.data());
    for (int i = 0; i < requests; ++i) {
        xcb_convert_selection(conn, window, clipboard, multiple, list, XCB_CURRENT_TIME);
        if (i % 1024 == 0) drain();
    }
    round_trip();
}

void convert(int requests, const std::string& target) {
    const xcb_atom_t clipboard = atom("CLIPBOARD"), wanted = atom(target), property = atom("FLOOD_0");
    for (int i = 0; i < requests; ++i) {
        xcb_convert_selection(conn, window, clipboard, wanted, property, XCB_CURRENT_TIME);
        if (i % 1024 == 0) drain();
    }
    round_trip();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    conn = xcb_connect(argv[1], nullptr);
    if (xcb_connection_has_error(conn) != 0) return 3;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    window = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    round_trip();
    say("ready " + std::to_string(window));

    std::string input;
    for (;;) {
        pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0) continue;
        drain();
        if (xcb_connection_has_error(conn) != 0) return 4;
        if (fds[1].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        input.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = input.find('\n')) != std::string::npos;) {
            std::istringstream line(input.substr(0, nl));
            input.erase(0, nl + 1);
            std::string command, target;
            int requests = 0, pairs = 0;
            line >> command;
            if (command == "quit") {
                xcb_disconnect(conn);
                return 0;
            }
            if (command == "multiple" && line >> requests >> pairs >> target) {
                multiple(requests, pairs, target);
                say("sent " + std::to_string(requests));
            } else if (command == "convert" && line >> requests >> target) {
                convert(requests, target);
                say("sent " + std::to_string(requests));
            } else {
                say("?");
            }
        }
    }
    xcb_disconnect(conn);
    return 0;
}
