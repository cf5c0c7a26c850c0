// The web views' input-method context (web_input_method.h): a WebKitInputMethodContext that hands
// everything the engine tells it to a GtkIMMulticontext whose client window is the view's
// toplevel, and everything the module answers back to the engine.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>

#include "platform/gtk/web_input_method.h"

namespace tarnwick::platform::web_input_method {
namespace {

struct TarnwickWebIm {
    WebKitInputMethodContext parent;
    GtkIMContext* module;  // GTK's multicontext: the module GTK chooses, chosen again when its setting changes
    GtkWidget* view;       // weak: the view owns this context
    gchar* surrounding;    // the text around the cursor, as the engine last told it
    gsize surrounding_length;
    guint surrounding_cursor;
};
struct TarnwickWebImClass {
    WebKitInputMethodContextClass parent;
};

G_DEFINE_TYPE(TarnwickWebIm, tarnwick_web_im, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

TarnwickWebIm* self_of(WebKitInputMethodContext* context) { return reinterpret_cast<TarnwickWebIm*>(context); }

GtkInputPurpose gtk_purpose(WebKitInputPurpose purpose) {
    switch (purpose) {
        case WEBKIT_INPUT_PURPOSE_DIGITS: return GTK_INPUT_PURPOSE_DIGITS;
        case WEBKIT_INPUT_PURPOSE_NUMBER: return GTK_INPUT_PURPOSE_NUMBER;
        case WEBKIT_INPUT_PURPOSE_PHONE: return GTK_INPUT_PURPOSE_PHONE;
        case WEBKIT_INPUT_PURPOSE_URL: return GTK_INPUT_PURPOSE_URL;
        case WEBKIT_INPUT_PURPOSE_EMAIL: return GTK_INPUT_PURPOSE_EMAIL;
        // A password field: the modules that compose switch themselves off for it.
        case WEBKIT_INPUT_PURPOSE_PASSWORD: return GTK_INPUT_PURPOSE_PASSWORD;
        case WEBKIT_INPUT_PURPOSE_FREE_FORM: break;
    }
    return GTK_INPUT_PURPOSE_FREE_FORM;
}

GtkInputHints gtk_hints(WebKitInputHints hints) {
    unsigned out = (hints & WEBKIT_INPUT_HINT_SPELLCHECK) != 0 ? GTK_INPUT_HINT_SPELLCHECK : GTK_INPUT_HINT_NO_SPELLCHECK;
    if ((hints & WEBKIT_INPUT_HINT_LOWERCASE) != 0) out |= GTK_INPUT_HINT_LOWERCASE;
    if ((hints & WEBKIT_INPUT_HINT_UPPERCASE_CHARS) != 0) out |= GTK_INPUT_HINT_UPPERCASE_CHARS;
    if ((hints & WEBKIT_INPUT_HINT_UPPERCASE_WORDS) != 0) out |= GTK_INPUT_HINT_UPPERCASE_WORDS;
    if ((hints & WEBKIT_INPUT_HINT_UPPERCASE_SENTENCES) != 0) out |= GTK_INPUT_HINT_UPPERCASE_SENTENCES;
    if ((hints & WEBKIT_INPUT_HINT_INHIBIT_OSK) != 0) out |= GTK_INPUT_HINT_INHIBIT_OSK;
    return static_cast<GtkInputHints>(out);
}

void follow_purpose(TarnwickWebIm* self) {
    auto* context = WEBKIT_INPUT_METHOD_CONTEXT(self);
    g_object_set(self->module, "input-purpose", gtk_purpose(webkit_input_method_context_get_input_purpose(context)),
                 "input-hints", gtk_hints(webkit_input_method_context_get_input_hints(context)), nullptr);
}

// The module's client window: the toplevel of the realized view, none once it is unrealized.
void follow_window(TarnwickWebIm* self, bool realized) {
    GdkWindow* window = realized && self->view != nullptr && gtk_widget_get_realized(self->view)
                            ? gdk_window_get_toplevel(gtk_widget_get_window(self->view))
                            : nullptr;
    gtk_im_context_set_client_window(self->module, window);
}

void set_enable_preedit(WebKitInputMethodContext* context, gboolean enabled) {
    gtk_im_context_set_use_preedit(self_of(context)->module, enabled);
}

// The text being composed, its underlines in characters (the module gives bytes) and the cursor.
void get_preedit(WebKitInputMethodContext* context, gchar** text, GList** underlines, guint* cursor_offset) {
    gchar* preedit = nullptr;
    PangoAttrList* attrs = nullptr;
    int cursor = 0;
    gtk_im_context_get_preedit_string(self_of(context)->module, &preedit, underlines != nullptr ? &attrs : nullptr, &cursor);
    if (preedit == nullptr) preedit = g_strdup("");
    if (underlines != nullptr) {
        *underlines = nullptr;
        if (attrs != nullptr) {
            const auto length = static_cast<int>(strlen(preedit));
            PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
            do {
                auto* line = reinterpret_cast<PangoAttrInt*>(pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE));
                if (line == nullptr || line->value == PANGO_UNDERLINE_NONE) continue;
                int start = 0, end = 0;
                pango_attr_iterator_range(it, &start, &end);
                start = std::clamp(start, 0, length);
                end = std::clamp(end, start, length);
                auto* underline = webkit_input_method_underline_new(
                    static_cast<guint>(g_utf8_pointer_to_offset(preedit, preedit + start)),
                    static_cast<guint>(g_utf8_pointer_to_offset(preedit, preedit + end)));
                if (auto* colour = reinterpret_cast<PangoAttrColor*>(pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE_COLOR))) {
                    const GdkRGBA rgba{colour->color.red / 65535.0, colour->color.green / 65535.0,
                                       colour->color.blue / 65535.0, 1.0};
                    webkit_input_method_underline_set_color(underline, &rgba);
                }
                *underlines = g_list_append(*underlines, underline);
            } while (pango_attr_iterator_next(it));
            pango_attr_iterator_destroy(it);
            pango_attr_list_unref(attrs);
        }
    }
    if (cursor_offset != nullptr) *cursor_offset = static_cast<guint>(std::max(cursor, 0));
    if (text != nullptr)
        *text = preedit;
    else
        g_free(preedit);
}

gboolean filter_key_event(WebKitInputMethodContext* context, GdkEventKey* event) {
    return gtk_im_context_filter_keypress(self_of(context)->module, event);
}
void notify_focus_in(WebKitInputMethodContext* context) { gtk_im_context_focus_in(self_of(context)->module); }
void notify_focus_out(WebKitInputMethodContext* context) { gtk_im_context_focus_out(self_of(context)->module); }

// The engine gives the cursor in the coordinates of the window the view lies in (the view's place
// added); the module wants its client window's.
void notify_cursor_area(WebKitInputMethodContext* context, int x, int y, int width, int height) {
    TarnwickWebIm* self = self_of(context);
    if (self->view == nullptr || !gtk_widget_get_realized(self->view)) return;
    GdkWindow* top = gdk_window_get_toplevel(gtk_widget_get_window(self->view));
    double tx = x, ty = y;
    for (GdkWindow* w = gtk_widget_get_parent_window(self->view); w != nullptr && w != top; w = gdk_window_get_parent(w))
        gdk_window_coords_to_parent(w, tx, ty, &tx, &ty);
    GdkRectangle area{static_cast<int>(tx), static_cast<int>(ty), width, height};
    gtk_im_context_set_cursor_location(self->module, &area);
}

void notify_surrounding(WebKitInputMethodContext* context, const gchar* text, guint length, guint cursor_index, guint) {
    TarnwickWebIm* self = self_of(context);
    g_free(self->surrounding);
    self->surrounding = text != nullptr ? g_strndup(text, length) : nullptr;
    self->surrounding_length = self->surrounding != nullptr ? strlen(self->surrounding) : 0;
    self->surrounding_cursor = std::min<guint>(cursor_index, static_cast<guint>(self->surrounding_length));
}

void reset(WebKitInputMethodContext* context) { gtk_im_context_reset(self_of(context)->module); }

void tarnwick_web_im_finalize(GObject* object) {
    auto* self = reinterpret_cast<TarnwickWebIm*>(object);
    g_signal_handlers_disconnect_matched(self->module, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, self);
    gtk_im_context_set_client_window(self->module, nullptr);
    g_object_unref(self->module);
    if (self->view != nullptr) g_object_remove_weak_pointer(G_OBJECT(self->view), reinterpret_cast<gpointer*>(&self->view));
    g_free(self->surrounding);
    G_OBJECT_CLASS(tarnwick_web_im_parent_class)->finalize(object);
}

void tarnwick_web_im_class_init(TarnwickWebImClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = tarnwick_web_im_finalize;
    auto* im = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(klass);
    im->set_enable_preedit = set_enable_preedit;
    im->get_preedit = get_preedit;
    im->filter_key_event = filter_key_event;
    im->notify_focus_in = notify_focus_in;
    im->notify_focus_out = notify_focus_out;
    im->notify_cursor_area = notify_cursor_area;
    im->notify_surrounding = notify_surrounding;
    im->reset = reset;
}

void tarnwick_web_im_init(TarnwickWebIm* self) {
    self->module = gtk_im_multicontext_new();
    // What the module says goes to the engine under the engine's names.
    g_signal_connect(self->module, "preedit-start", G_CALLBACK(+[](GtkIMContext*, gpointer d) {
                         g_signal_emit_by_name(d, "preedit-started");
                     }),
                     self);
    g_signal_connect(self->module, "preedit-changed", G_CALLBACK(+[](GtkIMContext*, gpointer d) {
                         g_signal_emit_by_name(d, "preedit-changed");
                     }),
                     self);
    g_signal_connect(self->module, "preedit-end", G_CALLBACK(+[](GtkIMContext*, gpointer d) {
                         g_signal_emit_by_name(d, "preedit-finished");
                     }),
                     self);
    g_signal_connect(self->module, "commit", G_CALLBACK(+[](GtkIMContext*, const gchar* text, gpointer d) {
                         g_signal_emit_by_name(d, "committed", text);
                     }),
                     self);
    g_signal_connect(self->module, "retrieve-surrounding", G_CALLBACK(+[](GtkIMContext* module, gpointer d) -> gboolean {
                         auto* me = static_cast<TarnwickWebIm*>(d);
                         gtk_im_context_set_surrounding(module, me->surrounding != nullptr ? me->surrounding : "",
                                                        static_cast<gint>(me->surrounding_length),
                                                        static_cast<gint>(me->surrounding_cursor));
                         return TRUE;
                     }),
                     self);
    g_signal_connect(self->module, "delete-surrounding",
                     G_CALLBACK(+[](GtkIMContext*, gint offset, gint chars, gpointer d) -> gboolean {
                         if (chars < 0) return FALSE;
                         g_signal_emit_by_name(d, "delete-surrounding", offset, static_cast<guint>(chars));
                         return TRUE;
                     }),
                     self);
    g_signal_connect(self, "notify::input-purpose", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer) {
                         follow_purpose(reinterpret_cast<TarnwickWebIm*>(o));
                     }),
                     nullptr);
    g_signal_connect(self, "notify::input-hints", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer) {
                         follow_purpose(reinterpret_cast<TarnwickWebIm*>(o));
                     }),
                     nullptr);
    follow_purpose(self);
}

}  // namespace

void attach(WebKitWebView* view) {
    auto* self = static_cast<TarnwickWebIm*>(g_object_new(tarnwick_web_im_get_type(), nullptr));
    self->view = GTK_WIDGET(view);
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&self->view));
    g_signal_connect_object(view, "realize", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                                follow_window(static_cast<TarnwickWebIm*>(d), true);
                            }),
                            self, G_CONNECT_AFTER);
    // Before the view's own unrealize, while the window still exists.
    g_signal_connect_object(view, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                                follow_window(static_cast<TarnwickWebIm*>(d), false);
                            }),
                            self, GConnectFlags(0));
    follow_window(self, true);
    webkit_web_view_set_input_method_context(view, WEBKIT_INPUT_METHOD_CONTEXT(self));
    g_object_unref(self);  // the view holds it
}

}  // namespace tarnwick::platform::web_input_method
