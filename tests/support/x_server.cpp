#include "support/x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwick::testing {
namespace {

long spawn(const std::vector<std::string>& args, int stdout_fd, const std::vector<std::string>& extra_env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    std::vector<std::string> argv_s = args;
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void stop(long pid) {
    if (pid <= 0) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

Display* dpy(void* p) { return static_cast<Display*>(p); }

}  // namespace

PrivateXServer::PrivateXServer(const std::string& screen) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    // -displayfd: the server picks a free display and writes its number when it accepts clients.
    server_pid_ = spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"},
                        pipe_fds[1], {});
    ::close(pipe_fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(pipe_fds[0], &c, 1) != 1) break;
        if (c == '\n') {
            display_ = ":" + number;
            break;
        }
        number += c;
    }
    ::close(pipe_fds[0]);
}

PrivateXServer::~PrivateXServer() {
    stop(wm_pid_);
    stop(server_pid_);
}

bool PrivateXServer::start_window_manager() {
    if (display_.empty()) return false;
    wm_pid_ = spawn({"/usr/bin/openbox", "--sm-disable"}, -1, {"DISPLAY=" + display_});
    if (wm_pid_ <= 0) return false;
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool managed = false;
    for (int i = 0; i < 500 && !managed; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                               &data) == Success &&
            items == 1)
            managed = true;
        if (data != nullptr) XFree(data);
        if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(d);
    return managed;
}

TestWindow::TestWindow(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) throw std::runtime_error("no display");
    display_ = d;
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0xffffff);
    sync();
}

TestWindow::~TestWindow() {
    destroy();
    XCloseDisplay(dpy(display_));
}

void TestWindow::set_utf8_title(const std::string& title) {
    Display* d = dpy(display_);
    XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    sync();
}

void TestWindow::set_latin1_name(const std::string& latin1) {
    Display* d = dpy(display_);
    XChangeProperty(d, window_, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
    sync();
}

void TestWindow::map() {
    XMapWindow(dpy(display_), window_);
    sync();
}

void request_activation(void* display, std::uint64_t window) {
    Display* d = dpy(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source: a pager
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
}

void TestWindow::request_activation() {
    testing::request_activation(display_, window_);
    sync();
}

void TestWindow::destroy() {
    if (window_ == 0) return;
    XDestroyWindow(dpy(display_), window_);
    window_ = 0;
    sync();
}

void TestWindow::claim_active(std::uint64_t window) {
    Display* d = dpy(display_);
    auto value = static_cast<Window>(window);
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    sync();
}

void TestWindow::sync() { XSync(dpy(display_), False); }

}  // namespace tarnwick::testing
