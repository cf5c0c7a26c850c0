// The capture process's AI windows in GTK 3. The answer window is a managed top-level window that
// starts without accepting the focus (WM_HINTS input false, never presented), so showing it and
// clicking its buttons leaves the focus with the window being read; a click into its input field
// turns accept-focus on and asks the window manager to activate it with that click's time. The
// notice is an override-redirect popup like the cards. Texts go in with gtk_label_set_text, so no
// text is ever read as markup.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <fmt/format.h>
#include <map>

#include "platform/ai_window.h"
#include "platform/gtk/gtk_popup_parts.h"

namespace tarnwick::platform {
namespace {

using namespace gtk_parts;

// Design colours by themselves: a themed node's role is its design colour, so nodes made after a
// restyling (new conversation lines) start from what that colour became.
const CardColours& design_colours() {
    // Built once, on first use. It holds the seven colour constants below and #4D9FFF, which has
    // no constant here; a colour added below belongs in this list too, so that it can be found by
    // its own key.
    static const CardColours colours = [] {
        CardColours c;
        for (const char* v : {"#181818", "#F5F5F5", "#B8B8B8", "#A8A8A8", "#242424", "#303030", "#4D9FFF", "#F5CE7D"})
            c[v] = v;
        return c;
    }();
    return colours;
}
constexpr const char* BG = "#181818";
constexpr const char* FG = "#F5F5F5";
constexpr const char* MUTED = "#B8B8B8";
constexpr const char* DIM = "#A8A8A8";
constexpr const char* RAISED = "#242424";
constexpr const char* PRESSED = "#303030";
constexpr const char* WARN = "#F5CE7D";
constexpr int PAD = 12;
// Pixels of text width. With PAD on both sides this makes a window of 416 + 2 * 12 = 440.
constexpr int WRAP = 416;

std::string font(const char* size, bool bold = false, const char* family = CARD_FONT) {
    // The result ends in a semicolon, so callers can append further declarations: font("11pt",
    // true) ends in "font-size: 11pt; font-weight: bold;".
    return fmt::format("font-family: {}; font-size: {};{}", family, size, bold ? " font-weight: bold;" : "");
}
const std::string BUTTON_LOOK =
    "background-image: none; border: none; box-shadow: none; text-shadow: none; transition: none; "
    "border-radius: 0; ";

std::uint64_t xid(GtkWidget* window) {
    GdkWindow* gw = gtk_widget_get_window(window);
    // Gives 0 as long as the window is not realized; the constructors below realize theirs so that
    // the id is there before the first show.
    return gw != nullptr ? GDK_WINDOW_XID(gw) : 0;
}

// The window as the theme follows it; ends when the view is destroyed.
struct Handle : ThemedWindow {
    explicit Handle(ThemedNode* r) : root(r) {}
    // Turns false when the view's destructor clears root. tree() dereferences root without a
    // check, so a holder has to ask here first.
    bool exists() const override { return root != nullptr; }
    ThemedWidget& tree() override { return *root; }
    ThemedNode* root;
};

// The constructor builds the lasting widgets; render() fills them and rebuilds the conversation
// lines and action buttons. natural_height() then measures the content for place(), and show()
// maps the window without asking for the focus. User actions leave through events_, and a press in
// the input field reports input_click, after which set_activatable(true) and focus_input() can
// bring the keyboard in.
class GtkAnswer : public AnswerView {
public:
    explicit GtkAnswer(AnswerEvents events) : events_(std::move(events)), current_(design_colours()) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* w = GTK_WINDOW(window_);
        gtk_window_set_title(w, "TARNWICK AI");
        popup_hints(w);
        // Managed, so that it can be given the focus later: a tool window rather than a notification.
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
        // root_ is still null during this call, so the window's node does not become its own
        // child; the nodes made after it are hung below it.
        root_ = node(window_, "", BG, nullptr);

        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        margins(box_, PAD, PAD, 0, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);
        node(box_, "", BG, nullptr);

        GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        margins(head, 0, 0, 10, 4);
        title_ = text_label(font("11pt", true), FG, false);
        gtk_box_pack_start(GTK_BOX(head), title_, TRUE, TRUE, 0);
        close_ = gtk_button_new_with_label("×");
        // A click on a button that cannot take the focus leaves the keyboard where it was, for
        // instance in the input field.
        gtk_widget_set_can_focus(close_, FALSE);
        gtk_widget_set_valign(close_, GTK_ALIGN_CENTER);
        // Arial 10, three characters wide.
        node(close_, BUTTON_LOOK + font("10pt", false, BUTTON_FONT) + " padding: 0 6px; min-height: 0; min-width: 3em;",
             RAISED, FG, PRESSED);
        g_signal_connect(close_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                             auto* me = static_cast<GtkAnswer*>(self);
                             if (me->events_.close) me->events_.close();
                         }),
                         this);
        // Packed from the end before the timer, so the close button gets the outer edge and the
        // timer sits beside it, with the title taking the remaining width.
        gtk_box_pack_end(GTK_BOX(head), close_, FALSE, FALSE, 0);
        timer_ = text_label(font("8pt"), DIM, false);
        gtk_box_pack_end(GTK_BOX(head), timer_, FALSE, FALSE, 0);
        node(head, "", BG, nullptr);
        gtk_box_pack_start(GTK_BOX(box_), head, FALSE, FALSE, 0);

        sub_ = text_label(font("8pt"), MUTED, true);
        gtk_box_pack_start(GTK_BOX(box_), sub_, FALSE, FALSE, 0);
        selection_ = text_label(font("8pt"), MUTED, true);
        margins(selection_, 0, 0, 2, 6);
        gtk_box_pack_start(GTK_BOX(box_), selection_, FALSE, FALSE, 0);

        conversation_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        node(conversation_, "", BG, nullptr);
        gtk_box_pack_start(GTK_BOX(box_), conversation_, FALSE, FALSE, 0);
        notice_ = text_label(font("10pt"), WARN, true);
        gtk_box_pack_start(GTK_BOX(box_), notice_, FALSE, FALSE, 0);
        actions_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_margin_top(actions_, 4);
        node(actions_, "", BG, nullptr);
        gtk_box_pack_start(GTK_BOX(box_), actions_, FALSE, FALSE, 0);

        GtkWidget* foot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        margins(foot, 0, 0, 6, 10);
        node(foot, "", BG, nullptr);
        entry_ = gtk_entry_new();
        gtk_entry_set_has_frame(GTK_ENTRY(entry_), FALSE);
        node(entry_, font("10pt") + " border: none; box-shadow: none; border-radius: 0; padding: 4px 6px; caret-color: " + FG + ";",
             RAISED, FG, nullptr);
        gtk_box_pack_start(GTK_BOX(foot), entry_, TRUE, TRUE, 0);
        send_ = gtk_button_new_with_label("보내기");
        gtk_widget_set_can_focus(send_, FALSE);
        node(send_, BUTTON_LOOK + font("10pt") + " padding: 2px 10px;", RAISED, FG, PRESSED);
        gtk_box_pack_start(GTK_BOX(foot), send_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box_), foot, FALSE, FALSE, 0);

        g_signal_connect(entry_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) {
                             auto* me = static_cast<GtkAnswer*>(self);
                             // A double click also delivers a GDK_2BUTTON_PRESS event after its
                             // two ordinary presses; this test keeps that one from reporting
                             // another click.
                             if (e->type == GDK_BUTTON_PRESS) {
                                 // Stored before the callback runs, because the callback may go
                                 // straight on to focus_input(), which needs this time.
                                 me->click_time_ = e->time;
                                 if (me->events_.input_click) me->events_.input_click();
                             }
                             return FALSE;  // the field goes on with the press as usual
                         }),
                         this);
        // One handler serves Enter in the field and the send button, as both signals pass the
        // widget and then the user data. The text is not passed along; the receiver fetches it
        // with input_text().
        auto on_send = +[](GtkWidget*, gpointer self) {
            auto* me = static_cast<GtkAnswer*>(self);
            if (me->events_.send) me->events_.send();
        };
        g_signal_connect(entry_, "activate", G_CALLBACK(on_send), this);
        g_signal_connect(send_, "clicked", G_CALLBACK(on_send), this);

        // Hands over the address of the vector, not its present contents, so the nodes that
        // render() puts in later are reached from the root as well.
        root_->dynamic = &dynamic_;
        handle_ = std::make_shared<Handle>(root_);
        // Shows the box and what is in it but not the window, which stays hidden until show().
        gtk_widget_show_all(box_);
        gtk_widget_realize(window_);
    }
    ~GtkAnswer() override {
        // The handle is shared and can outlive this view, so it is cut off before the nodes go.
        // The window is destroyed next, which also ends the signals that carry this as their data,
        // and the nodes are dropped after their widgets.
        handle_->root = nullptr;
        gtk_widget_destroy(window_);
        dynamic_.clear();
        nodes_.clear();
    }

    void render(const AnswerContent& c) override {
        gtk_label_set_text(GTK_LABEL(title_), c.title.c_str());
        gtk_label_set_text(GTK_LABEL(sub_), c.sub.c_str());
        gtk_widget_set_visible(sub_, !c.sub.empty());
        gtk_label_set_text(GTK_LABEL(selection_), c.selection.c_str());
        set_timer(c.timer);
        // The old lines and buttons are destroyed before their nodes are dropped, the same order
        // as in the destructor. Whatever the content, both boxes are rebuilt from nothing, so no
        // widget pointer from an earlier render may be kept.
        clear(conversation_);
        clear(actions_);
        dynamic_.clear();
        for (const auto& line : c.conversation) {
            GtkWidget* l = label("ai-line", true);
            wrap_at(l);
            gtk_label_set_text(GTK_LABEL(l), line.text.c_str());
            gtk_label_set_selectable(GTK_LABEL(l), FALSE);
            // Uses current_ where the lasting nodes get design_colours(), so that a line made
            // after a restyling starts from the colours then in force.
            dynamic_.push_back(std::make_unique<ThemedNode>(l, font("10pt"), role_pairs(BG, line.colour.c_str(), nullptr),
                                                            current_, current_));
            gtk_box_pack_start(GTK_BOX(conversation_), l, FALSE, FALSE, 0);
        }
        gtk_label_set_text(GTK_LABEL(notice_), c.notice.c_str());
        gtk_widget_set_visible(notice_, !c.notice.empty());
        for (const auto& b : c.actions) {
            GtkWidget* button = gtk_button_new_with_label(b.label.c_str());
            gtk_widget_set_can_focus(button, FALSE);
            gtk_widget_set_sensitive(button, b.enabled);
            // An empty colour stands for FG, here and for the inner label below, so the two agree.
            dynamic_.push_back(std::make_unique<ThemedNode>(
                button, BUTTON_LOOK + font("10pt") + " padding: 2px 10px;",
                role_pairs(RAISED, b.colour.empty() ? FG : b.colour.c_str(), PRESSED), current_, current_));
            // The label inside a button keeps its own colour when the button is insensitive.
            if (GtkWidget* inner = gtk_bin_get_child(GTK_BIN(button)))
                dynamic_.push_back(std::make_unique<ThemedNode>(
                    inner, "", role_pairs(nullptr, b.colour.empty() ? FG : b.colour.c_str(), nullptr), current_, current_));
            // The callback is a plain function pointer and cannot capture b.action, so the number
            // travels on the button itself. An action of 0 is stored as a null pointer and reads
            // back as 0.
            g_object_set_data(G_OBJECT(button), "tarnwick-action", GINT_TO_POINTER(b.action));
            g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* btn, gpointer self) {
                                 auto* me = static_cast<GtkAnswer*>(self);
                                 const int action = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(btn), "tarnwick-action"));
                                 if (me->events_.action) me->events_.action(action);
                             }),
                             this);
            gtk_box_pack_start(GTK_BOX(actions_), button, FALSE, FALSE, 0);
        }
        // New widgets start hidden in GTK 3, so the fresh lines and buttons have to be shown.
        gtk_widget_show_all(conversation_);
        gtk_widget_show_all(actions_);
        // Has to follow show_all, which shows the box itself too; the other way round an empty row
        // would become visible again.
        gtk_widget_set_visible(actions_, !c.actions.empty());
        // Field and button are switched together, so a disabled input can be sent neither by Enter
        // nor by a click.
        gtk_widget_set_sensitive(entry_, c.input_enabled);
        gtk_widget_set_sensitive(send_, c.input_enabled);
    }
    void set_timer(const std::string& line) override { gtk_label_set_text(GTK_LABEL(timer_), line.c_str()); }
    int natural_height(int width) override {
        int minimum = 0, natural = 0;
        // Takes off the PAD on both sides: a width of 440 asks for the height at 416, which is
        // WRAP. Hidden parts, such as an empty sub_ or notice_, add nothing, so measure after
        // render().
        gtk_widget_get_preferred_height_for_width(box_, width - 2 * PAD, &minimum, &natural);
        return natural;
    }
    void place(int x, int y, int width, int height) override {
        // The size request is a lower bound for the resize below, so it is renewed first. With an
        // older request of 500 still in force, a resize to a height of 300 would stop at 500.
        gtk_widget_set_size_request(window_, width, height);
        gtk_window_resize(GTK_WINDOW(window_), width, height);
        gtk_window_move(GTK_WINDOW(window_), x, y);
    }
    void set_activatable(bool on) override {
        // Two separate switches: the first tells the window manager whether the window takes the
        // focus, the second lets the field hold it inside the window. focus_input() needs both on,
        // since grabbing the focus does nothing for a widget that cannot have it.
        gtk_window_set_accept_focus(GTK_WINDOW(window_), on);
        gtk_widget_set_can_focus(entry_, on);
    }
    void show() override {
        gtk_widget_show(window_);  // never presented: that would ask for the focus
        if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
    }
    void focus_input() override {
        // The click's own time lets the window manager's focus-stealing rule see a user action.
        gtk_window_present_with_time(GTK_WINDOW(window_), click_time_ != 0 ? click_time_ : GDK_CURRENT_TIME);
        // Until the first press click_time_ is 0, and GDK_CURRENT_TIME stands in for it.
        if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_focus(gw, click_time_ != 0 ? click_time_ : GDK_CURRENT_TIME);
        // The calls above concern the focus of the window; this one chooses the widget in it that
        // gets the keys.
        gtk_widget_grab_focus(entry_);
    }
    // The text belongs to the entry, so it is copied into the returned string before clear_input()
    // or typing can change it.
    std::string input_text() override { return gtk_entry_get_text(GTK_ENTRY(entry_)); }
    void clear_input() override { gtk_entry_set_text(GTK_ENTRY(entry_), ""); }
    bool pointer_inside() override { return pointer_over(window_); }
    std::shared_ptr<ThemedWindow> themed() override { return handle_; }
    std::uint64_t native_id() override { return xid(window_); }

private:
    // A null colour leaves its role out altogether: role_pairs(nullptr, FG, nullptr) yields just a
    // foreground.
    static ThemedNode::Roles role_pairs(const char* bg, const char* fg, const char* active) {
        ThemedNode::Roles roles;
        if (bg != nullptr) roles.emplace_back("background", bg);
        if (fg != nullptr) roles.emplace_back("foreground", fg);
        if (active != nullptr) roles.emplace_back("activebackground", active);
        return roles;
    }
    ThemedNode* node(GtkWidget* w, const std::string& look, const char* bg, const char* fg, const char* active = nullptr) {
        // nodes_ owns the node through a unique_ptr, so the raw pointer kept in root_->kids stays
        // valid when the vector grows. The children hang flat below the root, whatever the nesting
        // of their widgets.
        nodes_.push_back(std::make_unique<ThemedNode>(w, look, role_pairs(bg, fg, active), design_colours(), current_));
        ThemedNode* n = nodes_.back().get();
        if (root_ != nullptr) root_->kids.push_back(n);
        return n;
    }
    GtkWidget* text_label(const std::string& look, const char* fg, bool wrap) {
        GtkWidget* l = label("ai-text", wrap);
        if (wrap) wrap_at(l);
        node(l, look, BG, fg);
        return l;
    }
    // Wraps at WRAP px: a label asks for that width and never for more.
    static void wrap_at(GtkWidget* l) {
        // A maximum of one character keeps long text from widening the label's natural size; the
        // request below then sets the width, and -1 leaves the height to the wrapped text.
        gtk_label_set_max_width_chars(GTK_LABEL(l), 1);
        gtk_widget_set_size_request(l, WRAP, -1);
    }
    static void clear(GtkWidget* box) {
        // Destroying a child also takes it out of the box, while the box itself stays for the next
        // render.
        gtk_container_foreach(GTK_CONTAINER(box), [](GtkWidget* w, gpointer) { gtk_widget_destroy(w); }, nullptr);
    }

    AnswerEvents events_;
    CardColours current_;
    GtkWidget *window_ = nullptr, *box_ = nullptr, *title_ = nullptr, *close_ = nullptr, *timer_ = nullptr;
    GtkWidget *sub_ = nullptr, *selection_ = nullptr, *conversation_ = nullptr, *notice_ = nullptr;
    GtkWidget *actions_ = nullptr, *entry_ = nullptr, *send_ = nullptr;
    // Server time of the latest press in the input field; 0 means there was none yet.
    guint32 click_time_ = 0;
    // nodes_ is filled by the constructor and lasts as long as the view; dynamic_ is replaced by
    // each render().
    std::vector<std::unique_ptr<ThemedNode>> nodes_, dynamic_;
    // Not owning: it points at the first entry of nodes_.
    ThemedNode* root_ = nullptr;
    std::shared_ptr<Handle> handle_;
};

// A single line of text, fixed at construction. The caller measures it with width() and height(),
// then calls place() and show(); it has no signal handlers and reports nothing back.
class GtkNotice : public NoticeView {
public:
    explicit GtkNotice(const std::string& text) : current_(design_colours()) {
        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        popup_hints(GTK_WINDOW(window_));
        label_ = label("ai-notice", false);
        gtk_label_set_text(GTK_LABEL(label_), text.c_str());
        margins(label_, 14, 14, 10, 10);
        gtk_container_add(GTK_CONTAINER(window_), label_);
        root_ = std::make_unique<ThemedNode>(window_, "", ThemedNode::Roles{{"background", BG}}, design_colours(), current_);
        text_ = std::make_unique<ThemedNode>(label_, font("10pt"), ThemedNode::Roles{{"background", BG}, {"foreground", FG}},
                                             design_colours(), current_);
        root_->kids = {text_.get()};
        handle_ = std::make_shared<Handle>(root_.get());
        // The label has to be visible before measuring, because a window leaves a hidden child out
        // of its preferred size. The window itself stays hidden until show().
        gtk_widget_show_all(label_);
        gtk_widget_realize(window_);
    }
    ~GtkNotice() override {
        // Cuts off the shared handle first; the nodes are members and go after this body, when the
        // widgets are already destroyed.
        handle_->root = nullptr;
        gtk_widget_destroy(window_);
    }
    int width() override {
        int minimum = 0, natural = 0;
        // Measured on the window, so the label's margins of 14 on each side are counted in.
        gtk_widget_get_preferred_width(window_, &minimum, &natural);
        return natural;
    }
    int height() override {
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_height(window_, &minimum, &natural);
        return natural;
    }
    void place(int x, int y) override { gtk_window_move(GTK_WINDOW(window_), x, y); }
    void show() override {
        gtk_widget_show(window_);
        if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
    }
    std::shared_ptr<ThemedWindow> themed() override { return handle_; }
    std::uint64_t native_id() override { return xid(window_); }

private:
    CardColours current_;
    GtkWidget *window_ = nullptr, *label_ = nullptr;
    // The root holds a plain pointer to text_ in its kids, so both nodes live here side by side
    // for the life of the notice.
    std::unique_ptr<ThemedNode> root_, text_;
    std::shared_ptr<Handle> handle_;
};

class GtkKit : public AiWindowKit {
public:
    std::unique_ptr<AnswerView> make_answer(AnswerEvents events) override {
        return std::make_unique<GtkAnswer>(std::move(events));
    }
    std::unique_ptr<NoticeView> make_notice(const std::string& text) override {
        return std::make_unique<GtkNotice>(text);
    }
};

}  // namespace

AiWindowKit* gtk_ai_window_kit() {
    // Only after GTK is up (gtk_popup_toolkit made it); never destroyed.
    if (gdk_display_get_default() == nullptr) return nullptr;
    // Reached only once there is a display, so an early call that got null does not settle the
    // matter: a later call can still make the kit. Callers share this one object and must not
    // delete it.
    static auto* kit = new GtkKit();
    return kit;
}

}  // namespace tarnwick::platform
