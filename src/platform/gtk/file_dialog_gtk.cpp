#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "platform/file_dialog.h"

namespace tarnwick::platform {
namespace {

// The first visible top-level window that is no dialog: the parent every chooser is modal to.
GtkWindow* first_window() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item != nullptr && found == nullptr; item = item->next) {
        GtkWindow* w = GTK_WINDOW(item->data);
        if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(w)) &&
            !GTK_IS_DIALOG(w))
            found = w;
    }
    g_list_free(all);
    return found;
}

// GUI thread: shows the chooser modally (a nested main loop) and collects the picked paths.
PickResult run_chooser(const OpenFilesRequest& request) {
    GtkWindow* parent = first_window();
    if (parent == nullptr) return PickResult{PickOutcome::no_window, {}};
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "취소",
                                                    GTK_RESPONSE_CANCEL, "열기", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // The home folder, not the (mostly empty) recent files, is where the user starts looking.
    if (const char* home = g_get_home_dir()) gtk_file_chooser_set_current_folder(chooser, home);
    for (const FileFilter& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.label.c_str());
        // GTK matches patterns case-sensitively: each letter becomes a [xX] class.
        std::string folded;
        for (char c : f.pattern) {
            if (g_ascii_isalpha(c)) {
                folded += '[';
                folded += g_ascii_tolower(c);
                folded += g_ascii_toupper(c);
                folded += ']';
            } else {
                folded += c;
            }
        }
        gtk_file_filter_add_pattern(filter, folded.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the reference
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    PickResult result{PickOutcome::cancelled, {}};
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* n = names; n != nullptr; n = n->next) {
            result.paths.emplace_back(static_cast<const char*>(n->data));
            g_free(n->data);
        }
        g_slist_free(names);
        if (!result.paths.empty()) result.outcome = PickOutcome::picked;
    }
    gtk_widget_destroy(dialog);
    return result;
}

struct Call {
    OpenFilesRequest request;
    std::promise<PickResult> answer;
};

gboolean on_gui_thread(gpointer data) {
    auto* call = static_cast<Call*>(data);
    try {
        call->answer.set_value(run_chooser(call->request));
    } catch (...) {
        call->answer.set_value(PickResult{PickOutcome::cancelled, {}});
    }
    return G_SOURCE_REMOVE;
}

class GtkFileDialogs : public FileDialogs {
public:
    PickResult open_files(const OpenFilesRequest& request) override {
        if (gdk_display_get_default() == nullptr) return PickResult{PickOutcome::no_window, {}};
        if (g_main_context_is_owner(g_main_context_default())) return run_chooser(request);
        auto call = std::make_unique<Call>();
        call->request = request;
        std::future<PickResult> answer = call->answer.get_future();
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, on_gui_thread, call.get(), nullptr);
        return answer.get();  // `call` outlives the GUI thread's use of it
    }
};

}  // namespace

FileDialogs& gtk_file_dialogs() {
    static auto* dialogs = new GtkFileDialogs;
    return *dialogs;
}

}  // namespace tarnwick::platform
