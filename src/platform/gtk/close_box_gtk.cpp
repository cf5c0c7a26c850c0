#include <gtk/gtk.h>

#include "platform/close_box.h"

namespace tarnwick::platform {
namespace {

// The box's answers as response ids of the dialog (the numbers of the original box's buttons).
constexpr int RESPONSE_CANCEL = 2, RESPONSE_TRY_AGAIN = 10, RESPONSE_CONTINUE = 11;

class GtkCloseBox : public CloseBox {
public:
    CloseBoxButton ask(const std::string& title, const std::string& text, const CloseBoxLabels& labels) override {
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_dialog_add_button(GTK_DIALOG(dialog), labels.cancel.c_str(), RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), labels.try_again.c_str(), RESPONSE_TRY_AGAIN);
        gtk_dialog_add_button(GTK_DIALOG(dialog), labels.proceed.c_str(), RESPONSE_CONTINUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), RESPONSE_CANCEL);
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));  // a nested main loop
        gtk_widget_destroy(dialog);
        switch (response) {
            case RESPONSE_TRY_AGAIN: return CloseBoxButton::try_again;
            case RESPONSE_CONTINUE: return CloseBoxButton::proceed;
            default: return CloseBoxButton::cancel;  // the Cancel button, Escape or the window's close
        }
    }
};

}  // namespace

std::unique_ptr<CloseBox> make_gtk_close_box() {
    if (!gdk_display_get_default()) return nullptr;
    return std::make_unique<GtkCloseBox>();
}

}  // namespace tarnwick::platform
