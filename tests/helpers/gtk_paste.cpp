// A GTK application's paste: GTK's own clipboard reads the CLIPBOARD text (UTF-8, through INCR when
// its owner sends it in pieces), as a text field pasting it would take it, and prints it.
//   gtk_paste <display>
// Exits 0 once the text is written out, 1 when GTK got no text.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    gdk_set_allowed_backends("x11");
    char* gtk_args[] = {argv[0], const_cast<char*>("--display"), argv[1], nullptr};
    int n = 3;
    char** args = gtk_args;
    if (!gtk_init_check(&n, &args)) return 2;
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr) return 1;
    const char* at = text;
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(1, at, left);
        if (written <= 0) return 2;
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    g_free(text);
    return 0;
}
