// GTK 3 windows of the capture process. Cards and pills are override-redirect popups: the window
// manager never sees them, so they never take the focus, not even when clicked; they are raised when
// shown and moved by hand. Windows are reused by their owners where possible (the first show is slow).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>
#include <fmt/format.h>
#include <mutex>

#include "platform/ai_window.h"
#include "platform/gtk/gtk_popup_parts.h"
#include "platform/env.h"
#include "platform/popup_toolkit.h"

namespace tarnwick::platform {
namespace {

using namespace gtk_parts;

constexpr const char* PILL_FONT = "Malgun Gothic,NanumGothic,Noto Sans CJK KR,sans-serif Bold 10";

struct Handlers {
    WindowEvents events;
};

gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* h = static_cast<Handlers*>(data);
    if (e->type == GDK_BUTTON_PRESS && h->events.press)
        h->events.press(static_cast<int>(e->button), static_cast<int>(e->x_root), static_cast<int>(e->y_root));
    return TRUE;
}
gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* h = static_cast<Handlers*>(data);
    if (h->events.release)
        h->events.release(static_cast<int>(e->button), static_cast<int>(e->x_root), static_cast<int>(e->y_root));
    return TRUE;
}
gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
    auto* h = static_cast<Handlers*>(data);
    if (h->events.motion) h->events.motion(static_cast<int>(e->x_root), static_cast<int>(e->y_root));
    return TRUE;
}
gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
    auto* h = static_cast<Handlers*>(data);
    int delta = 0;
    if (e->direction == GDK_SCROLL_UP) delta = 1;
    if (e->direction == GDK_SCROLL_DOWN) delta = -1;
    if (e->direction == GDK_SCROLL_SMOOTH) delta = e->delta_y < 0 ? 1 : (e->delta_y > 0 ? -1 : 0);
    if (delta != 0 && h->events.scroll) h->events.scroll(delta);
    return TRUE;
}

void connect_pointer(GtkWidget* w, Handlers* h) {
    gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                 GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    g_signal_connect(w, "button-press-event", G_CALLBACK(on_press), h);
    g_signal_connect(w, "button-release-event", G_CALLBACK(on_release), h);
    g_signal_connect(w, "motion-notify-event", G_CALLBACK(on_motion), h);
    g_signal_connect(w, "scroll-event", G_CALLBACK(on_scroll), h);
}


class GtkCard : public CardWindow {
public:
    GtkCard(WindowEvents events, double alpha, const CardColours& colours)
        : h_{std::move(events)}, design_(colours), current_(colours) {
        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        popup_hints(GTK_WINDOW(window_));
        gtk_widget_set_opacity(window_, alpha);
        overlay_ = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(window_), overlay_);
        GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(overlay_), outer);

        scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER, GTK_POLICY_NEVER);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller_), GTK_SHADOW_NONE);
        gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller_), FALSE);
        gtk_widget_set_vexpand(scroller_, TRUE);
        gtk_box_pack_start(GTK_BOX(outer), scroller_, TRUE, TRUE, 0);

        inner_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(scroller_), inner_);
        GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        margins(header, 12, 44, 12, 4);  // with the 8 px between headword and side lines: 64 px inside the content width
        headword_ = label("headword", true);
        gtk_label_set_xalign(GTK_LABEL(headword_), 0.0f);
        GtkWidget* side = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        captured_ = label("muted-small", true);
        name_ = label("muted-small", true);
        gtk_widget_set_margin_top(captured_, 4);
        gtk_widget_set_margin_top(name_, 4);
        gtk_box_pack_start(GTK_BOX(side), captured_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(side), name_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(header), headword_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(header), side, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(inner_), header, FALSE, FALSE, 0);
        content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(inner_), content_, FALSE, FALSE, 0);

        countdown_ = label("countdown", false);
        gtk_label_set_xalign(GTK_LABEL(countdown_), 1.0f);
        margins(countdown_, 10, 10, 2, 6);
        gtk_box_pack_end(GTK_BOX(outer), countdown_, FALSE, FALSE, 0);

        close_ = gtk_button_new_with_label("×");
        gtk_style_context_add_class(gtk_widget_get_style_context(close_), "close");
        gtk_widget_set_can_focus(close_, FALSE);
        gtk_widget_set_size_request(close_, 32, 32);
        gtk_widget_set_halign(close_, GTK_ALIGN_START);
        gtk_widget_set_valign(close_, GTK_ALIGN_START);
        gtk_widget_set_margin_top(close_, 4);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), close_);
        // The scroll bar is its own widget at the right, below the close button; the scrolled window
        // scrolls without one of its own.
        bar_ = gtk_scrollbar_new(GTK_ORIENTATION_VERTICAL, gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_)));
        gtk_widget_set_halign(bar_, GTK_ALIGN_END);
        gtk_widget_set_valign(bar_, GTK_ALIGN_FILL);
        gtk_widget_set_no_show_all(bar_, TRUE);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), bar_);
        g_signal_connect(close_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                             auto* h = static_cast<Handlers*>(d);
                             if (h->events.close) h->events.close();
                         }),
                         &h_);
        connect_pointer(window_, &h_);

        // The widget tree as the theme walks it, in the design colours.
        auto surface = [&](GtkWidget* w) { return node(w, "", {{"background", "surface"}}); };
        auto text = [&](GtkWidget* w, const std::string& look, const char* role) {
            return node(w, look, {{"background", "surface"}, {"foreground", role}});
        };
        ThemedNode* root = surface(window_);
        ThemedNode* overlay = surface(overlay_);
        ThemedNode* outer_n = surface(outer);
        ThemedNode* scroller = surface(scroller_);
        ThemedNode* viewport = surface(gtk_bin_get_child(GTK_BIN(scroller_)));
        ThemedNode* inner = surface(inner_);
        ThemedNode* header_n = surface(header);
        ThemedNode* side_n = surface(side);
        content_node_ = surface(content_);
        content_node_->dynamic = &sections_;
        ThemedNode* close = node(close_, fmt::format("background-image: none; border: none; box-shadow: none; text-shadow: none; transition: none;"
                                                     " padding: 0; min-width: 0; min-height: 0; font-family: {}; font-size: 9pt;",
                                                     BUTTON_FONT),
                                 {{"background", "raised"}, {"foreground", "headword"}, {"activebackground", "hover"}});
        root->kids = {overlay};
        overlay->kids = {outer_n, close};
        outer_n->kids = {scroller, text(countdown_, font_look("8pt", false), "countdown")};
        scroller->kids = {viewport};
        viewport->kids = {inner};
        inner->kids = {header_n, content_node_};
        header_n->kids = {text(headword_, font_look("14pt", true), "headword"), side_n};
        side_n->kids = {text(captured_, font_look("10pt", false, LATIN_FIRST_FONT), "muted"),
                        text(name_, font_look("10pt", false), "muted")};
        root_ = root;
        gtk_widget_show_all(overlay_);
        gtk_widget_realize(window_);
    }
    ~GtkCard() override {
        gtk_widget_destroy(window_);
        sections_.clear();
        nodes_.clear();
    }

    // Handed out again for another card: its handlers, look and scroll position as new.
    void reuse(WindowEvents events, double alpha, const CardColours& colours) {
        h_.events = std::move(events);
        gtk_widget_set_opacity(window_, alpha);
        if (colours != design_) {
            design_ = current_ = colours;
            for (auto& n : nodes_) n->reset(design_);
        }
    }
    // Given up: hidden, and deaf to the pointer until it is handed out again.
    void recycle() {
        gtk_widget_hide(window_);
        h_.events = {};
        GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_));
        gtk_adjustment_set_value(adj, 0);
    }
    ThemedWidget& tree() { return *root_; }
    // Lays the card out at `width` and paints it into an image, never on the screen.
    void paint_unseen(int width) {
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_width(window_, &minimum, &natural);
        gtk_widget_get_preferred_height_for_width(window_, std::max(width, minimum), &minimum, &natural);
        GtkAllocation area{0, 0, std::max(width, 1), std::max(natural, 1)};
        gtk_widget_size_allocate(window_, &area);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, area.width, area.height);
        cairo_t* cr = cairo_create(surface);
        gtk_widget_draw(window_, cr);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }

    void set_texts(const CardTexts& t) override {
        gtk_label_set_text(GTK_LABEL(headword_), t.headword.c_str());
        gtk_label_set_text(GTK_LABEL(captured_), t.captured_line.c_str());
        gtk_widget_set_visible(captured_, !t.captured_line.empty());
        gtk_label_set_text(GTK_LABEL(name_), t.name_line.c_str());
        gtk_container_foreach(GTK_CONTAINER(content_), [](GtkWidget* w, gpointer) { gtk_widget_destroy(w); }, nullptr);
        sections_.clear();
        auto section = [&](const char* css_class, const std::string& look, const char* role) {
            GtkWidget* w = label(css_class, true);
            sections_.push_back(std::make_unique<ThemedNode>(
                w, look, ThemedNode::Roles{{"background", "surface"}, {"foreground", role}}, current_, current_));
            return w;
        };
        for (const auto& [section_label, body] : t.sections) {
            if (!section_label.empty()) {
                GtkWidget* l = section("section-label", font_look("9pt", true), "muted");
                gtk_label_set_text(GTK_LABEL(l), section_label.c_str());
                margins(l, 12, 12, 4, 0);
                gtk_box_pack_start(GTK_BOX(content_), l, FALSE, FALSE, 0);
            }
            GtkWidget* b = section("body", font_look("10pt", false, gtk_text::body_font(body)), "body");
            gtk_label_set_text(GTK_LABEL(b), body.c_str());
            margins(b, 12, 12, 2, 2);
            gtk_box_pack_start(GTK_BOX(content_), b, FALSE, FALSE, 0);
        }
        gtk_widget_show_all(content_);
        set_countdown(t.countdown);
    }
    void set_countdown(const std::string& line) override { gtk_label_set_text(GTK_LABEL(countdown_), line.c_str()); }
    int natural_height(int content_width) override {
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_height_for_width(inner_, content_width, &minimum, &natural);
        return natural;
    }
    int footer_height() override {
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_height(countdown_, &minimum, &natural);
        return natural + 8;
    }
    int scroll_bar_width() override {
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_width(bar_, &minimum, &natural);
        return std::max(natural, 8);
    }
    void apply(int x, int y, int width, int height, bool scroll_bar, int close_x, int scroll_top) override {
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER,
                                       scroll_bar ? GTK_POLICY_EXTERNAL : GTK_POLICY_NEVER);
        gtk_widget_set_margin_end(scroller_, scroll_bar ? scroll_bar_width() : 0);
        gtk_widget_set_margin_top(bar_, scroll_top);
        gtk_widget_set_margin_bottom(bar_, footer_height());
        gtk_widget_set_visible(bar_, scroll_bar);
        gtk_widget_set_margin_start(close_, close_x);
        gtk_widget_set_size_request(window_, width, height);
        gtk_window_resize(GTK_WINDOW(window_), width, height);
        gtk_window_move(GTK_WINDOW(window_), x, y);
    }
    void show() override {
        gtk_widget_show(window_);  // never gtk_window_present: that would ask for the focus
        if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
    }
    bool viewable() override {
        GdkWindow* gw = gtk_widget_get_window(window_);
        return gw != nullptr && gtk_widget_get_mapped(window_) && gdk_window_is_viewable(gw);
    }
    bool pointer_inside() override { return pointer_over(window_); }
    void scroll(int delta) override {
        GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_));
        gtk_adjustment_set_value(adj, gtk_adjustment_get_value(adj) - delta * gtk_adjustment_get_step_increment(adj));
    }
    std::uint64_t native_id() override {
        GdkWindow* gw = gtk_widget_get_window(window_);
        return gw ? GDK_WINDOW_XID(gw) : 0;
    }

    std::shared_ptr<ThemedWindow> themed() override { return nullptr; }  // PooledCard's handle answers

private:
    static std::string font_look(const char* size, bool bold, const char* family = CARD_FONT) {
        return fmt::format("font-family: {}; font-size: {};{}", family, size, bold ? " font-weight: bold;" : "");
    }
    ThemedNode* node(GtkWidget* w, std::string look, ThemedNode::Roles roles) {
        nodes_.push_back(std::make_unique<ThemedNode>(w, std::move(look), std::move(roles), design_, current_));
        return nodes_.back().get();
    }

    Handlers h_;
    CardColours design_, current_;
    GtkWidget *window_ = nullptr, *overlay_ = nullptr, *scroller_ = nullptr, *inner_ = nullptr, *content_ = nullptr;
    GtkWidget *headword_ = nullptr, *captured_ = nullptr, *name_ = nullptr, *countdown_ = nullptr, *close_ = nullptr;
    GtkWidget* bar_ = nullptr;
    std::vector<std::unique_ptr<ThemedNode>> nodes_, sections_;
    ThemedNode* root_ = nullptr;
    ThemedNode* content_node_ = nullptr;
};

// The pill: a straight line with round caps, its text centred; the window around it is transparent
// (an RGBA visual under a compositor) or cut to the pill's shape.
class GtkPill : public PillWindow {
public:
    GtkPill(WindowEvents events, int width, int height) : h_{std::move(events)}, width_(width), height_(height) {
        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        popup_hints(GTK_WINDOW(window_));
        gtk_widget_set_app_paintable(window_, TRUE);
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
            gtk_widget_set_visual(window_, rgba);
            composited_ = true;
        }
        gtk_widget_set_size_request(window_, width, height);
        gtk_window_resize(GTK_WINDOW(window_), width, height);
        g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer d) {
                             static_cast<GtkPill*>(d)->draw(cr);
                             return TRUE;
                         }),
                         this);
        connect_pointer(window_, &h_);
        // Asked to close (WM_DELETE_WINDOW): the owner decides; the window stays.
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                             auto* h = static_cast<Handlers*>(d);
                             if (h->events.close) h->events.close();
                             return TRUE;
                         }),
                         &h_);
        gtk_widget_realize(window_);
        if (!composited_) cut_shape();
    }
    ~GtkPill() override {
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
        gtk_widget_destroy(window_);
    }
    void set_look(const std::string& text, const std::string& background) override {
        if (text == text_ && background == background_) return;
        text_ = text;
        background_ = background;
        gtk_widget_queue_draw(window_);
    }
    void move(int x, int y) override { gtk_window_move(GTK_WINDOW(window_), x, y); }
    void show() override {
        gtk_widget_show(window_);
        if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
    }
    void hide() override { gtk_widget_hide(window_); }
    bool shown() override { return gtk_widget_get_visible(window_); }
    void popup_menu(const std::vector<MenuEntry>& entries, std::function<void(std::size_t)> chosen) override {
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
        chosen_ = std::move(chosen);
        menu_ = gtk_menu_new();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            GtkWidget* item = entries[i].label.empty() ? gtk_separator_menu_item_new()
                                                       : gtk_menu_item_new_with_label(entries[i].label.c_str());
            gtk_widget_set_sensitive(item, entries[i].enabled);
            g_object_set_data(G_OBJECT(item), "tarnwick-index", GSIZE_TO_POINTER(i));
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer d) {
                                 auto* self = static_cast<GtkPill*>(d);
                                 const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(it), "tarnwick-index"));
                                 if (self->chosen_) self->chosen_(index);
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
        }
        gtk_widget_show_all(menu_);
        gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
    }
    std::uint64_t native_id() override {
        GdkWindow* gw = gtk_widget_get_window(window_);
        return gw ? GDK_WINDOW_XID(gw) : 0;
    }

private:
    void pill_path(cairo_t* cr) {
        const double h = height_;
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_width(cr, h - 4);
        cairo_move_to(cr, h / 2, h / 2);
        cairo_line_to(cr, width_ - h / 2, h / 2);
    }
    void cut_shape() {
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width_, height_);
        cairo_t* cr = cairo_create(mask);
        pill_path(cr);
        cairo_stroke(cr);
        cairo_destroy(cr);
        cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
        gtk_widget_shape_combine_region(window_, region);
        cairo_region_destroy(region);
        cairo_surface_destroy(mask);
    }
    void draw(cairo_t* cr) {
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        GdkRGBA c{};
        if (!gdk_rgba_parse(&c, background_.c_str())) gdk_rgba_parse(&c, "#2c2c2e");
        gdk_cairo_set_source_rgba(cr, &c);
        pill_path(cr);
        cairo_stroke(cr);
        PangoLayout* layout = gtk_widget_create_pango_layout(window_, text_.c_str());
        PangoFontDescription* font = pango_font_description_from_string(PILL_FONT);
        pango_layout_set_font_description(layout, font);
        int tw = 0, th = 0;
        pango_layout_get_pixel_size(layout, &tw, &th);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_move_to(cr, (width_ - tw) / 2.0, (height_ - th) / 2.0);
        pango_cairo_show_layout(cr, layout);
        pango_font_description_free(font);
        g_object_unref(layout);
    }

    Handlers h_;
    int width_, height_;
    bool composited_ = false;
    GtkWidget* window_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::function<void(std::size_t)> chosen_;
    std::string text_, background_ = "#2c2c2e";
};

gboolean run_once(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}
void drop_once(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Repeating ticks of one period share one GLib source: timers that run side by side (the two pills',
// the open cards' and their theme passes) wake the GUI thread once a period, not once each. A tick
// added to a running group first runs at the group's next turn (within one period). GUI thread only.
class TickGroups {
public:
    void add(std::chrono::milliseconds period, std::function<bool()> tick) {
        Group& group = groups_[period.count()];
        group.ticks.push_back(std::make_shared<std::function<bool()>>(std::move(tick)));
        if (group.source == 0)
            group.source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(period.count()), fire,
                                              new Turn{this, period.count()}, drop_turn);
    }

private:
    using Tick = std::shared_ptr<std::function<bool()>>;
    struct Group {
        std::vector<Tick> ticks;
        guint source = 0;
    };
    struct Turn {
        TickGroups* groups;
        long long period;
    };
    static void drop_turn(gpointer data) { delete static_cast<Turn*>(data); }
    static gboolean fire(gpointer data) {
        const auto* turn = static_cast<Turn*>(data);
        Group& group = turn->groups->groups_[turn->period];
        // Ticks added while these run wait for the next turn; those that end are taken out after.
        const std::vector<Tick> now = group.ticks;
        std::vector<Tick> ended;
        for (const auto& tick : now)
            if (!(*tick)()) ended.push_back(tick);
        std::erase_if(group.ticks, [&](const Tick& t) { return std::find(ended.begin(), ended.end(), t) != ended.end(); });
        if (!group.ticks.empty()) return G_SOURCE_CONTINUE;
        group.source = 0;
        return G_SOURCE_REMOVE;
    }

    std::map<long long, Group> groups_;
};

// Card windows given up wait here, hidden, for the next card: at most as many as cards are open at once.
constexpr std::size_t SPARE_CARDS = 5;
// The width a card made ahead is laid out at (the usual card's).
constexpr int PREPARED_CARD_WIDTH = 300;
using CardPool = std::vector<std::unique_ptr<GtkCard>>;

// The owner's handle on a card's widget tree for the theme; it ends when the card is given up.
struct CardHandle : ThemedWindow {
    explicit CardHandle(GtkCard* c) : card(c) {}
    bool exists() const override { return card != nullptr; }
    ThemedWidget& tree() override { return card->tree(); }
    GtkCard* card;
};

// A card as its owner holds it; destroying it hides the window and keeps it for the next card.
class PooledCard : public CardWindow {
public:
    PooledCard(std::unique_ptr<GtkCard> card, CardPool& pool)
        : card_(std::move(card)), pool_(pool), handle_(std::make_shared<CardHandle>(card_.get())) {}
    ~PooledCard() override {
        handle_->card = nullptr;
        card_->recycle();
        if (pool_.size() < SPARE_CARDS) pool_.push_back(std::move(card_));
    }
    void set_texts(const CardTexts& t) override { card_->set_texts(t); }
    void set_countdown(const std::string& line) override { card_->set_countdown(line); }
    int natural_height(int content_width) override { return card_->natural_height(content_width); }
    int footer_height() override { return card_->footer_height(); }
    int scroll_bar_width() override { return card_->scroll_bar_width(); }
    void apply(int x, int y, int w, int h, bool bar, int close_x, int scroll_top) override {
        card_->apply(x, y, w, h, bar, close_x, scroll_top);
    }
    void show() override { card_->show(); }
    bool viewable() override { return card_->viewable(); }
    bool pointer_inside() override { return card_->pointer_inside(); }
    void scroll(int delta) override { card_->scroll(delta); }
    std::shared_ptr<ThemedWindow> themed() override { return handle_; }
    std::uint64_t native_id() override { return card_->native_id(); }

private:
    std::unique_ptr<GtkCard> card_;
    CardPool& pool_;
    std::shared_ptr<CardHandle> handle_;
};

class GtkToolkit : public PopupToolkit {
public:
    explicit GtkToolkit(std::string display_name) : display_name_(std::move(display_name)) {}
    std::unique_ptr<CardWindow> make_card(WindowEvents events, double alpha, const CardColours& colours) override {
        std::unique_ptr<GtkCard> card;
        if (!spare_.empty()) {
            card = std::move(spare_.back());
            spare_.pop_back();
            card->reuse(std::move(events), alpha, colours);
        } else {
            card = std::make_unique<GtkCard>(std::move(events), alpha, colours);
        }
        return std::make_unique<PooledCard>(std::move(card), spare_);
    }
    void prepare_card(double alpha, const CardColours& colours, const CardTexts& sample) override {
        if (!spare_.empty()) return;
        auto card = std::make_unique<GtkCard>(WindowEvents{}, alpha, colours);
        card->set_texts(sample);
        card->paint_unseen(PREPARED_CARD_WIDTH);
        card->recycle();
        spare_.push_back(std::move(card));
    }
    std::unique_ptr<PillWindow> make_pill(WindowEvents events, int width, int height) override {
        return std::make_unique<GtkPill>(std::move(events), width, height);
    }
    PillMetrics pill_metrics(const std::vector<std::string>& texts) override {
        PangoFontMap* map = pango_cairo_font_map_get_default();
        PangoContext* ctx = pango_font_map_create_context(map);
        PangoLayout* layout = pango_layout_new(ctx);
        PangoFontDescription* font = pango_font_description_from_string(PILL_FONT);
        pango_layout_set_font_description(layout, font);
        PillMetrics m;
        for (const auto& t : texts) {
            pango_layout_set_text(layout, t.c_str(), -1);
            int w = 0, h = 0;
            pango_layout_get_pixel_size(layout, &w, &h);
            m.widest_text = std::max(m.widest_text, w);
            m.line_height = std::max(m.line_height, h);
        }
        pango_font_description_free(font);
        g_object_unref(layout);
        g_object_unref(ctx);
        return m;
    }
    void every(std::chrono::milliseconds period, std::function<bool()> tick) override {
        ticks_.add(period, std::move(tick));
    }
    void when_idle(std::function<void()> work) override {
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_once, new std::function<void()>(std::move(work)), drop_once);
    }
    void post(std::function<void()> work) override {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)),
                                   drop_once);
    }
    int screen_width() override { return screen().width; }
    int screen_height() override { return screen().height; }
    std::optional<ScreenRect> work_area() override;
    AiWindowKit* ai_windows() override { return gtk_ai_window_kit(); }
    void pump(std::chrono::milliseconds how_long) override {
        const gint64 end = g_get_monotonic_time() + how_long.count() * 1000;
        while (g_get_monotonic_time() < end) {
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

private:
    struct ScreenSize {
        int width = 0, height = 0;
    };
    // The root window's size, asked afresh on the query connection.
    ScreenSize screen() {
        std::lock_guard lock(query_mutex_);
        Display* d = query_display();
        if (d == nullptr) return {};
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &width, &height, &border, &depth)) return {};
        return {static_cast<int>(width), static_cast<int>(height)};
    }
    // A connection of its own, so that any thread may ask (under query_mutex_); GDK's is the GUI
    // thread's. Opened on first use, again after a failed open.
    Display* query_display() {
        if (query_ == nullptr) query_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
        return query_;
    }
    std::string display_name_;
    CardPool spare_;
    TickGroups ticks_;
    std::mutex query_mutex_;
    Display* query_ = nullptr;  // kept until the process exits
};

// On its own X connection, so that any thread may ask: _NET_WORKAREA of the current desktop
// intersected with the primary monitor (XRandR); none without a window manager that sets it.
std::optional<ScreenRect> GtkToolkit::work_area() {
    std::lock_guard lock(query_mutex_);
    Display* d = query_display();
    if (d == nullptr) return std::nullopt;
    const Window root = DefaultRootWindow(d);
    std::optional<ScreenRect> out;
    auto cardinals = [&](const char* name) {
        std::vector<long> values;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, root, XInternAtom(d, name, True), 0, 1024, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr && format == 32) {
            auto* longs = reinterpret_cast<long*>(data);
            values.assign(longs, longs + count);
        }
        if (data != nullptr) XFree(data);
        return values;
    };
    const auto area = cardinals("_NET_WORKAREA");
    if (area.size() >= 4) {
        const auto desktop = cardinals("_NET_CURRENT_DESKTOP");
        std::size_t i = desktop.empty() ? 0 : static_cast<std::size_t>(desktop[0]) * 4;
        if (i + 4 > area.size()) i = 0;
        ScreenRect r{static_cast<int>(area[i]), static_cast<int>(area[i + 1]), static_cast<int>(area[i] + area[i + 2]),
                     static_cast<int>(area[i + 1] + area[i + 3])};
        int monitors = 0;
        if (XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &monitors); m != nullptr) {
            const XRRMonitorInfo* primary = &m[0];
            for (int k = 0; k < monitors; ++k)
                if (m[k].primary) primary = &m[k];
            if (monitors > 0) {
                r.left = std::max(r.left, primary->x);
                r.top = std::max(r.top, primary->y);
                r.right = std::min(r.right, primary->x + primary->width);
                r.bottom = std::min(r.bottom, primary->y + primary->height);
            }
            XRRFreeMonitors(m);
        }
        if (r.right > r.left && r.bottom > r.top) out = r;
    }
    return out;
}

}  // namespace

void gtk_popup_toolkit_without_gl() { set_process_only_variable("GDK_GL", "disable"); }

PopupToolkit* gtk_popup_toolkit(const std::string& display) {
    static std::mutex mutex;
    static PopupToolkit* toolkit = nullptr;  // never destroyed: GTK lives until the process exits
    static bool tried = false;
    std::lock_guard lock(mutex);
    if (!tried) {
        tried = true;
        gdk_set_allowed_backends("x11");
        std::string arg0 = "tarnwick", flag = "--display", name = display;
        std::vector<char*> argv{arg0.data()};
        if (!name.empty()) {
            argv.push_back(flag.data());
            argv.push_back(name.data());
        }
        int argc = static_cast<int>(argv.size());
        char** p = argv.data();
        if (gtk_init_check(&argc, &p)) {
            const char* opened = gdk_display_get_name(gdk_display_get_default());
            toolkit = new GtkToolkit(opened ? opened : display);
        }
    }
    return toolkit;
}

}  // namespace tarnwick::platform
