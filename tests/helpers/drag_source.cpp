// A file manager's window for the drop tests: a small GTK window whose whole area is a drag source
// of the files named on the command line, offered as text/uri-list (file:// URIs) for copying.
//   drag_source <display> <x> <y> <file>...
// Prints "ready <window id>" once the window is mapped, "sent <count>" each time a drop target
// takes the list, and "end" when a drag from it ended; "quit" on standard input ends it.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;

void say(const std::string& line) {
    std::string out = line + "\n";
    [[maybe_unused]] auto n = ::write(1, out.data(), out.size());
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
    if ((condition & (G_IO_HUP | G_IO_ERR)) != 0) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    gchar* line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    std::string command(line, length);
    g_free(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    if (command == "quit") {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    say("unknown");
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: drag_source <display> <x> <y> <file>...\n");
        return 2;
    }
    ::setenv("DISPLAY", argv[1], 1);
    if (!gtk_init_check(nullptr, nullptr)) return 3;
    for (int i = 4; i < argc; ++i) {
        gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
        if (uri == nullptr) return 4;
        uris.emplace_back(uri);
        g_free(uri);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "파일 끌기");
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 90);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
    GtkWidget* box = gtk_event_box_new();
    gchar* base = g_path_get_basename(argv[4]);
    GtkWidget* label = gtk_label_new(base);
    g_free(base);
    gtk_container_add(GTK_CONTAINER(box), label);
    gtk_container_add(GTK_CONTAINER(window), box);

    static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                         std::vector<gchar*> list;
                         for (auto& u : uris) list.push_back(u.data());
                         list.push_back(nullptr);
                         gtk_selection_data_set_uris(data, list.data());
                         say("sent " + std::to_string(uris.size()));
                     }),
                     nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("end"); }), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         say("ready " + std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(w))));
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         gtk_main_quit();
                         return TRUE;
                     }),
                     nullptr);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
