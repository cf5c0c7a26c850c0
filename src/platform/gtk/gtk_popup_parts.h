#pragma once
// Pieces the capture process's GTK windows share: the Korean-capable font lists, the hints of a
// window that never takes the focus, labels, margins, the pointer test and the themed widget node.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_text.h"
#include "platform/popup_toolkit.h"

namespace tarnwick::platform::gtk_parts {

// The cards' fonts (gtk_text.h); the buttons' own.
using gtk_text::CARD_FONT;
using gtk_text::LATIN_FIRST_FONT;
inline constexpr const char* BUTTON_FONT = "\"Arial\", \"Liberation Sans\", \"NanumGothic\", sans-serif";

inline void popup_hints(GtkWindow* w) {
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
}

inline GtkWidget* label(const char* css_class, bool wrap) {
    GtkWidget* l = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(l), 0.0f);
    gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_LEFT);
    if (wrap) {
        gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(l), css_class);
    return l;
}

inline void margins(GtkWidget* w, int left, int right, int top, int bottom) {
    gtk_widget_set_margin_start(w, left);
    gtk_widget_set_margin_end(w, right);
    gtk_widget_set_margin_top(w, top);
    gtk_widget_set_margin_bottom(w, bottom);
}

inline bool pointer_over(GtkWidget* window) {
    GdkWindow* gw = gtk_widget_get_window(window);
    if (gw == nullptr || !gtk_widget_get_mapped(window)) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    int x = 0, y = 0;
    gdk_window_get_device_position(gw, gdk_seat_get_pointer(seat), &x, &y, nullptr);
    return x >= 0 && y >= 0 && x < gdk_window_get_width(gw) && y < gdk_window_get_height(gw);
}

// One widget of a card or an AI window with colour options ("background", "foreground", "activebackground") that
// the theme restyles. Its own CSS provider holds its look (fonts, sizes) and its colours; text
// colour and fonts are inherited by the labels inside a button.
class ThemedNode : public ThemedWidget {
public:
    // Each colour option and the card role whose design colour it starts with.
    using Roles = std::vector<std::pair<std::string, std::string>>;
    // `current` is the card's record of each role's colour now; a node made later (a new section)
    // starts from it, so it needs no second restyling.
    ThemedNode(GtkWidget* widget, std::string look, Roles roles, const CardColours& start, CardColours& current)
        : widget_(widget), look_(std::move(look)), roles_(std::move(roles)), current_(current),
          css_(gtk_css_provider_new()) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget_), GTK_STYLE_PROVIDER(css_),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        for (const auto& [option, role] : roles_) options_.emplace_back(option, std::string());
        reset(start);
    }
    // Back to the design colours.
    void reset(const CardColours& design) {
        std::vector<std::pair<std::string, std::string>> changes;
        for (const auto& [option, role] : roles_) {
            auto it = design.find(role);
            changes.emplace_back(option, it == design.end() ? std::string("white") : it->second);
        }
        configure(changes);
    }
    ~ThemedNode() override { g_object_unref(css_); }
    ThemedNode(const ThemedNode&) = delete;
    ThemedNode& operator=(const ThemedNode&) = delete;

    bool has_options() const override { return true; }
    std::optional<std::string> option(std::string_view name) const override {
        for (const auto& [k, v] : options_)
            if (k == name) return v;
        return std::nullopt;
    }
    void configure(const std::vector<std::pair<std::string, std::string>>& changes) override {
        bool changed = false;
        for (const auto& [k, v] : changes) {
            for (auto& [ok, ov] : options_)
                if (ok == k && ov != v) {
                    ov = v;
                    changed = true;
                }
            for (const auto& [option, role] : roles_)
                if (option == k) current_[role] = v;
        }
        if (changed) load();
    }
    std::vector<ThemedWidget*> children() override {
        std::vector<ThemedWidget*> out(kids.begin(), kids.end());
        if (dynamic != nullptr)
            for (auto& n : *dynamic) out.push_back(n.get());
        return out;
    }
    GtkWidget* widget() const { return widget_; }

    std::vector<ThemedNode*> kids;
    const std::vector<std::unique_ptr<ThemedNode>>* dynamic = nullptr;  // the content's sections

private:
    void load() {
        // The widget's own node only: `*` would also paint a scrolled window's undershoot over its content.
        const std::string node = gtk_widget_class_get_css_name(GTK_WIDGET_GET_CLASS(widget_));
        std::string css = node + " { " + look_;
        if (auto bg = option("background")) css += " background-color: " + *bg + ";";
        if (auto fg = option("foreground")) css += " color: " + *fg + ";";
        css += " }\n";
        if (auto active = option("activebackground")) css += node + ":active { background-color: " + *active + "; }\n";
        gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
    }
    GtkWidget* widget_;
    std::string look_;
    Roles roles_;
    CardColours& current_;
    std::vector<std::pair<std::string, std::string>> options_;
    GtkCssProvider* css_;
};

}  // namespace tarnwick::platform::gtk_parts
