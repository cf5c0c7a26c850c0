#include <glib.h>

#include "platform/gui_loop.h"

namespace tarnwick::platform {
namespace {

gboolean run_tick(gpointer data) {
    return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void drop_tick(gpointer data) { delete static_cast<std::function<bool()>*>(data); }

class GlibGuiLoop : public GuiLoop {
public:
    GlibGuiLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~GlibGuiLoop() override { g_main_loop_unref(loop_); }
    void every(std::chrono::milliseconds period, std::function<bool()> tick) override {
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(period.count()), run_tick,
                           new std::function<bool()>(std::move(tick)), drop_tick);
    }
    void run() override {
        if (!quit_early_) g_main_loop_run(loop_);
    }
    void quit() override {
        quit_early_ = true;
        g_main_loop_quit(loop_);
    }

private:
    GMainLoop* loop_;
    bool quit_early_ = false;
};

}  // namespace

std::unique_ptr<GuiLoop> make_glib_gui_loop() { return std::make_unique<GlibGuiLoop>(); }

}  // namespace tarnwick::platform
