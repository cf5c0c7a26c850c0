// A window of another application for the display tests of the capture: it holds a selected text
// (it owns PRIMARY with it) and, like an editor, answers Ctrl+C by putting that text on CLIPBOARD.
// Driven line by line on standard input; answers on standard output.
//   selection_window <display> <title> [options]
//     --ignore-copy     Ctrl+C does nothing (a window that does not copy)
//     --string-only     offers the text as STRING only (no UTF8_STRING)
//     --incr N          sends texts longer than N bytes in INCR pieces of N bytes
//     --pace MS         sends each INCR piece MS milliseconds after it was asked for (a slow owner)
//     --mute            never answers a request for its selections (a hung owner)
//     --hold            keeps each request for its selections, with the text of that moment,
//                       until "release" answers them all (a slow owner)
//     --image           offers image/png among its targets
//     --manager         acts as the clipboard manager: owns CLIPBOARD_MANAGER and, asked to
//                       SAVE_TARGETS, copies CLIPBOARD's text and serves it from then on
//     --draw            a larger window that draws the selected text highlighted, as a viewer
//                       shows a selection (for screenshots)
//     --pty             holds a pseudo-terminal master, as a terminal emulator does
//   commands: "select <text>" (own PRIMARY), "clipboard <text>" (own CLIPBOARD), "release" (answers
//   the held requests), "held" (their number), "keys" (answers
//   the number of key presses the window received), "copies" (Ctrl+C presses seen), "activate",
//   "quit".
// Prints "ready <window id>" once the window is mapped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo/cairo-xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

Display* d = nullptr;
Window w = 0;
Atom CLIPBOARD, UTF8, TARGETS, INCR, NET_ACTIVE, MANAGER, SAVE_TARGETS, SAVED;
std::map<Atom, std::string> owned;  // selection → text
bool ignore_copy = false, string_only = false, mute = false, hold = false, image = false, manager = false, draw = false;
std::size_t incr_chunk = 0;
int keys = 0, copies = 0;
std::string primary_text;

// INCR transfers in progress: requestor window and property → what is left to send.
struct Transfer {
    Window requestor;
    Atom property, type;
    std::string rest;
    bool done = false;
    std::optional<std::chrono::steady_clock::time_point> due;  // of the piece asked for (--pace)
};
std::vector<Transfer> transfers;
std::chrono::milliseconds pace{0};

void say(const std::string& line) {
    std::string out = line + "\n";
    [[maybe_unused]] auto n = ::write(1, out.data(), out.size());
}

void own(Atom selection, const std::string& text) {
    owned[selection] = text;
    XSetSelectionOwner(d, selection, w, CurrentTime);
    XSync(d, False);  // owned before the test hears its answer
}

void activate() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = NET_ACTIVE;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
}

void handle(XEvent& e);

// A page with the selection on it, highlighted, word-wrapped to the window's width.
void redraw() {
    if (!draw) return;
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    cairo_surface_t* surface = cairo_xlib_surface_create(d, w, a.visual, a.width, a.height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 16);
    std::vector<std::string> lines(1);
    std::string word;
    auto fits = [&](const std::string& text) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, text.c_str(), &e);
        return e.x_advance <= a.width - 48;
    };
    auto place = [&] {
        if (word.empty()) return;
        std::string joined = lines.back().empty() ? word : lines.back() + " " + word;
        if (fits(joined) || lines.back().empty()) lines.back() = joined;
        else lines.push_back(word);
        word.clear();
    };
    for (char c : primary_text) {
        if (c == ' ' || c == '\n') place();
        else word += c;
    }
    place();
    double y = 40;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        cairo_text_extents_t e;
        cairo_text_extents(cr, line.c_str(), &e);
        cairo_set_source_rgb(cr, 0.23, 0.43, 0.96);
        cairo_rectangle(cr, 22, y - 17, e.x_advance + 4, 23);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_move_to(cr, 24, y);
        cairo_show_text(cr, line.c_str());
        y += 26;
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    XFlush(d);
}

// Takes CLIPBOARD's text from its owner (which is exiting) and owns it in its place.
bool save_clipboard() {
    XConvertSelection(d, CLIPBOARD, UTF8, SAVED, w, CurrentTime);
    XFlush(d);
    for (int i = 0; i < 200; ++i) {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == SelectionNotify && e.xselection.selection == CLIPBOARD) {
                if (e.xselection.property == None) return false;
                Atom type = None;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char* data = nullptr;
                XGetWindowProperty(d, w, SAVED, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &after,
                                   &data);
                std::string text(reinterpret_cast<char*>(data), items);
                if (data != nullptr) XFree(data);
                own(CLIPBOARD, text);
                return true;
            }
            handle(e);
        }
        ::usleep(5000);
    }
    return false;
}

// Requests kept by --hold, each with the text its selection had when it came.
std::vector<std::pair<XSelectionRequestEvent, std::optional<std::string>>> held;

void serve(const XSelectionRequestEvent& r, const std::optional<std::string>* text_then = nullptr) {
    if (mute) return;
    if (hold && text_then == nullptr && r.selection != MANAGER) {
        auto it = owned.find(r.selection);
        held.emplace_back(r, it == owned.end() ? std::nullopt : std::optional<std::string>(it->second));
        return;
    }
    if (manager && r.selection == MANAGER && r.target == SAVE_TARGETS) {
        XSelectionEvent n{};
        n.type = SelectionNotify;
        n.requestor = r.requestor;
        n.selection = r.selection;
        n.target = r.target;
        n.time = r.time;
        n.property = save_clipboard() ? r.property : None;
        XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&n));
        XFlush(d);
        return;
    }
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = None;
    Atom property = r.property == None ? r.target : r.property;
    std::optional<std::string> current;
    if (auto it = owned.find(r.selection); it != owned.end()) current = it->second;
    const std::optional<std::string>& chosen = text_then != nullptr ? *text_then : current;
    if (chosen) {
        const std::string& text = *chosen;
        if (r.target == TARGETS) {
            std::vector<Atom> offered = {TARGETS, XA_STRING};
            if (!string_only) offered.push_back(UTF8);
            if (image) offered.push_back(XInternAtom(d, "image/png", False));
            XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered.data()), static_cast<int>(offered.size()));
            n.property = property;
        } else if ((r.target == UTF8 && !string_only) || r.target == XA_STRING) {
            if (incr_chunk > 0 && text.size() > incr_chunk) {
                long size = static_cast<long>(text.size());
                XSelectInput(d, r.requestor, PropertyChangeMask);
                XChangeProperty(d, r.requestor, property, INCR, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&size), 1);
                transfers.push_back({r.requestor, property, r.target, text, false, std::nullopt});
            } else {
                XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
            }
            n.property = property;
        }
    }
    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&n));
    XFlush(d);
}

void send_piece(Transfer& t) {
    t.due.reset();
    std::string piece = t.rest.substr(0, incr_chunk);
    t.rest.erase(0, piece.size());
    XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    if (piece.empty()) t.done = true;
    XFlush(d);
}

// The requestor deleted the property: the next piece (an empty one ends the transfer), at once or
// after the pace.
void next_piece(const XPropertyEvent& p) {
    if (p.state != PropertyDelete) return;
    for (auto& t : transfers) {
        if (t.done || t.requestor != p.window || t.property != p.atom) continue;
        if (pace.count() > 0) t.due = std::chrono::steady_clock::now() + pace;
        else send_piece(t);
    }
}

void send_due_pieces() {
    for (auto& t : transfers)
        if (t.due && std::chrono::steady_clock::now() >= *t.due) send_piece(t);
}

void handle(XEvent& e) {
    switch (e.type) {
        case KeyPress: {
            ++keys;
            KeySym sym = XLookupKeysym(&e.xkey, 0);
            if (sym == XK_c && (e.xkey.state & ControlMask) != 0) {
                ++copies;
                if (!ignore_copy) own(CLIPBOARD, primary_text);
            }
            break;
        }
        case SelectionRequest:
            serve(e.xselectionrequest);
            break;
        case SelectionClear:
            owned.erase(e.xselectionclear.selection);
            break;
        case PropertyNotify:
            next_piece(e.xproperty);
            break;
        case Expose:
            if (e.xexpose.count == 0) redraw();
            break;
        default:
            break;
    }
}

bool command(const std::string& line) {
    auto arg = [&](std::size_t at) { return line.size() > at ? line.substr(at) : std::string(); };
    if (line.rfind("select ", 0) == 0) {
        primary_text = arg(7);
        own(XA_PRIMARY, primary_text);
        redraw();
        say("ok");
    } else if (line.rfind("clipboard ", 0) == 0) {
        own(CLIPBOARD, arg(10));
        say("ok");
    } else if (line == "release") {
        auto requests = std::move(held);
        held.clear();
        for (const auto& [request, text] : requests) serve(request, &text);
        XSync(d, False);  // answered before the test hears "ok"
        say("ok");
    } else if (line == "held") {
        say(std::to_string(held.size()));
    } else if (line == "keys") {
        say(std::to_string(keys));
    } else if (line == "copies") {
        say(std::to_string(copies));
    } else if (line == "activate") {
        activate();
        say("ok");
    } else if (line == "quit") {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ignore-copy") ignore_copy = true;
        if (a == "--string-only") string_only = true;
        if (a == "--mute") mute = true;
        if (a == "--hold") hold = true;
        if (a == "--image") image = true;
        if (a == "--manager") manager = true;
        if (a == "--draw") draw = true;
        // Kept open for the process's life.
        if (a == "--pty" && ::posix_openpt(O_RDWR | O_NOCTTY) < 0) return 2;
        if (a == "--incr" && i + 1 < argc) incr_chunk = std::stoul(argv[++i]);
        if (a == "--pace" && i + 1 < argc) pace = std::chrono::milliseconds(std::stoul(argv[++i]));
    }
    d = XOpenDisplay(argv[1]);
    if (d == nullptr) return 3;
    CLIPBOARD = XInternAtom(d, "CLIPBOARD", False);
    UTF8 = XInternAtom(d, "UTF8_STRING", False);
    TARGETS = XInternAtom(d, "TARGETS", False);
    INCR = XInternAtom(d, "INCR", False);
    NET_ACTIVE = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    MANAGER = XInternAtom(d, "CLIPBOARD_MANAGER", False);
    SAVE_TARGETS = XInternAtom(d, "SAVE_TARGETS", False);
    SAVED = XInternAtom(d, "HELPER_SAVED", False);
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 20, 20, draw ? 640 : 300, draw ? 180 : 120, 0, 0, 0xffffff);
    std::string title = argv[2];
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), UTF8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    long pid = ::getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSelectInput(d, w, KeyPressMask | KeyReleaseMask | PropertyChangeMask | StructureNotifyMask | ExposureMask);
    XMapWindow(d, w);
    XSync(d, False);
    if (manager) own(MANAGER, "");
    say("ready " + std::to_string(w));

    std::string input;
    for (;;) {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            handle(e);
        }
        send_due_pieces();
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(fds, 2, pace.count() > 0 ? 5 : 100) < 0) continue;
        if (fds[1].revents != 0) {
            char buf[4096];
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) break;
            input.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            bool go_on = true;
            while (go_on && (nl = input.find('\n')) != std::string::npos) {
                std::string line = input.substr(0, nl);
                input.erase(0, nl + 1);
                go_on = command(line);
            }
            if (!go_on) break;
        }
    }
    XCloseDisplay(d);
    return 0;
}
