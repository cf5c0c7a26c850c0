/*
 * Opens web addresses and local files with the desktop's registered applications through GIO. Both
 * paths report success as a bool and discard the GError details.
 */
#include <gio/gio.h>

#include "platform/default_handler.h"

namespace tarnwick::platform {

namespace {

bool launch(GAppInfo* app, GFile* file) {
    // A one-node list on the stack is enough, since the launch call only reads it; it must not be
    // passed to g_list_free.
    GList files{file, nullptr, nullptr};
    GError* error = nullptr;
    gboolean ok = g_app_info_launch(app, &files, nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

class GioDefaultHandler : public DefaultHandler {
public:
    bool open_web(const std::string& url) override {
        GError* error = nullptr;
        gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
        if (error) g_error_free(error);
        return ok;
    }

    bool open_file(const std::string& path) override {
        GFile* file = g_file_new_for_path(path.c_str());
        bool ok = false;
        GAppInfo* app = g_app_info_get_default_for_type("application/pdf", FALSE);
        // The handler is chosen for PDF whatever the path's extension; without one, the https
        // handler, normally a browser, gets the file.
        if (!app) app = g_app_info_get_default_for_uri_scheme("https");
        if (app) {
            ok = launch(app, file);
            g_object_unref(app);
        }
        g_object_unref(file);
        return ok;
    }
};

}  // namespace

DefaultHandler& real_default_handler() {
    static auto* handler = new GioDefaultHandler;
    return *handler;
}

}  // namespace tarnwick::platform
