#pragma once
// The input-method context of our web views: GTK's own input module, the one a GtkEntry of this
// process gets (GTK_IM_MODULE, the "gtk-im-module" setting, else GTK's choice for the locale), with
// the web view's toplevel window as its client window.
//
// Why not the engine's own context: it gives the module the view's own GDK window, and GTK's XIM
// module (GTK's choice for ko, ja, th and zh whatever else is installed, and what a session with
// only XMODIFIERS set gets) asks for the X window of its client window, which makes GDK turn the
// view's window into a native X window; from then on what the view draws never reaches the screen
// (the window keeps its old picture until a resize). The toplevel already is a native window.
#include <webkit2/webkit2.h>

namespace tarnwick::platform::web_input_method {

// Gives `view` a context of ours before it is shown. The view owns it.
void attach(WebKitWebView* view);

}  // namespace tarnwick::platform::web_input_method
