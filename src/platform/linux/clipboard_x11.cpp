#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/xcb_util.h"

namespace tarnwick::platform {
namespace {

using Clock = std::chrono::steady_clock;
using xcb::Reply;

// How long the clipboard manager may take to answer at exit, or to take the next piece of a
// large text; and how long it may take in all, while it keeps taking pieces.
constexpr auto HAND_OVER_TIMEOUT = std::chrono::seconds(1);
constexpr auto HAND_OVER_MAX = std::chrono::seconds(5);
// A read's time-out is the owner's time to answer and to send each next piece of a transfer: a
// transfer that keeps coming may go on for this long in all, so that a large text from a prompt
// owner (64 MiB in 4 MiB pieces took 1.2 to 1.5 s on a loaded machine) is read whole while a hung owner
// still costs only the time-out.
constexpr auto TRANSFER_TIME_MAX = std::chrono::seconds(2);
// A caller waits this much longer than its read's own time-out for the service thread's answer.
constexpr auto ANSWER_MARGIN = std::chrono::milliseconds(200);
// One property read takes at most this much (in 32-bit units, 4 MiB): a large text is taken in
// pieces, each counted and kept only within the read's limit. A cut read asks only for what it keeps.
constexpr std::uint32_t PROPERTY_LONGS = 1024u * 1024u;
// Our reads' properties, used in turn: a reply written late into the property of a read that gave
// up is not in the property the next read looks at.
constexpr int READ_PROPERTIES = 16;
// A text served in INCR pieces: this much per piece (less when a request may hold less). Readers
// take a piece in one property read of their own size: xsel asks for 1,000,000 32-bit units (4,000,000
// bytes) and ignores what is left, so a larger piece is never deleted and its transfer stalls; 1 MiB
// suits every reader and still takes a 64 MiB text in 64 round trips. A requestor that takes no
// piece for this long is given up.
constexpr std::size_t INCR_PIECE = 1024u * 1024u;
constexpr auto INCR_STALL_TIMEOUT = std::chrono::seconds(10);
// Transfers in flight, in all and per X client. Each serves the one copy of the current text in
// its form (UTF-8, or Latin-1 made once), and they end when the text does, so what they hold is at
// most those two copies whatever a requestor asks.
constexpr std::size_t TRANSFERS_MAX = 16;
constexpr std::size_t TRANSFERS_PER_CLIENT = 4;
// Other programs' requests waiting for an answer; one past them is dropped unanswered, as by a busy
// owner. Each turn of the service answers a few of them and takes a bounded share of the events,
// then the callers' reads and writes: a flood of requests never starves them, and the
// selection-owner notifications behind the flood are reached soon.
constexpr std::size_t REQUESTS_MAX = 64;
constexpr int REQUESTS_PER_TURN = 8;
constexpr int EVENTS_PER_TURN = 4096;

// STRING is Latin-1: characters beyond it become "?".
std::string utf8_to_latin1(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        auto c = static_cast<unsigned char>(in[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else if (c >= 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xC0) {
            len = 2;
            cp = c & 0x1F;
        }
        for (std::size_t k = 1; k < len && i + k < in.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
        out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        i += len;
    }
    return out;
}

// One request of a caller to the service thread.
struct Job {
    enum class Kind { read_text, read_targets, write } kind = Kind::read_text;
    xcb_atom_t selection = XCB_ATOM_NONE;
    std::string text;  // to write
    ReadLimit limit;   // of a text read
    Clock::time_point deadline{};  // for the owner's answer, or the next piece of it
    Clock::time_point until{};     // the latest end, however the pieces come
    Clock::duration timeout{};     // the caller's, for each wait of the owner
    // Answer.
    bool done = false;
    bool ok = false;
    bool refused = false;  // the owner has no text to give (none: no owner, or no text target)
    std::optional<std::string> result;
    WholeText whole;
    std::vector<std::string> targets;
};

class X11Clipboard : public Clipboard {
public:
    X11Clipboard(const ThreadStarter& start, std::optional<std::string> display) {
        auto c = xcb::connect(display);
        if (!c) return;
        conn_ = std::move(*c);
        if (!setup()) return;
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        alive_ = true;
        thread_ = start("clipboard", [this] { loop(); });
    }

    ~X11Clipboard() override {
        close();
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    void close() override {
        std::lock_guard closing(close_mutex_);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
    }

    std::uint32_t sequence() override { return seq_.load(); }

    using Clipboard::read_text;
    std::optional<std::string> read_text(Selection selection, std::chrono::nanoseconds timeout, const ReadLimit& limit,
                                         WholeText* whole) override {
        if (whole != nullptr) *whole = {};
        auto job = std::make_shared<Job>();
        job->kind = Job::Kind::read_text;
        job->selection = selection == Selection::primary ? static_cast<xcb_atom_t>(XCB_ATOM_PRIMARY) : atoms_.clipboard;
        job->limit = limit;
        const bool answered = run(job, timeout);
        std::lock_guard lock(mutex_);  // the answer was written under it
        if (!answered || !job->ok) {
            // Not given: a refusal means no text; anything else (no answer in time, too large, a
            // failed read) is a text that could not be read.
            if (whole != nullptr) whole->unreadable = !(answered && job->refused);
            return std::nullopt;
        }
        if (whole != nullptr) *whole = job->whole;
        return std::move(job->result);
    }

    bool write_text(std::string text) override {
        auto job = std::make_shared<Job>();
        job->kind = Job::Kind::write;
        job->selection = atoms_.clipboard;
        job->text = std::move(text);
        return run(job, std::chrono::milliseconds(500)) && job->ok;
    }

    bool has_image() override {
        auto job = std::make_shared<Job>();
        job->kind = Job::Kind::read_targets;
        job->selection = atoms_.clipboard;
        if (!run(job, std::chrono::milliseconds(500)) || !job->ok) return false;
        for (const auto& t : job->targets)
            if (t.rfind("image/", 0) == 0) return true;
        return false;
    }

private:
    struct Atoms {
        xcb_atom_t clipboard, utf8_string, targets, incr, timestamp, manager, save_targets, property, atom_pair, clock,
            multiple;
    };

    // A text we serve in pieces to one requestor.
    struct Transfer {
        xcb_window_t requestor = XCB_WINDOW_NONE;
        xcb_atom_t property = XCB_ATOM_NONE, type = XCB_ATOM_NONE;
        std::shared_ptr<const std::string> data;
        std::size_t sent = 0;
        bool ended = false;  // the closing empty piece is written
        Clock::time_point last{};
    };

    bool setup() {
        auto* conn = conn_.conn;
        atoms_ = {xcb::intern(conn, "CLIPBOARD"),    xcb::intern(conn, "UTF8_STRING"),
                  xcb::intern(conn, "TARGETS"),      xcb::intern(conn, "INCR"),
                  xcb::intern(conn, "TIMESTAMP"),    xcb::intern(conn, "CLIPBOARD_MANAGER"),
                  xcb::intern(conn, "SAVE_TARGETS"), xcb::intern(conn, "TARNWICK_SELECTION"),
                  xcb::intern(conn, "ATOM_PAIR"),    xcb::intern(conn, "TARNWICK_CLOCK"),
                  xcb::intern(conn, "MULTIPLE")};
        for (int i = 0; i < READ_PROPERTIES; ++i)
            read_properties_[i] = xcb::intern(conn, ("TARNWICK_SELECTION_" + std::to_string(i)).c_str());
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xfixes_id);
        if (ext == nullptr || ext->present == 0) return false;
        xfixes_event_ = ext->first_event;
        Reply version(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), nullptr));
        if (!version) return false;
        // An invisible window: never mapped, input only; it receives the selection traffic.
        window_ = xcb_generate_id(conn);
        std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
        if (!xcb::succeeded(conn, xcb_create_window_checked(conn, XCB_COPY_FROM_PARENT, window_, conn_.root, -10, -10,
                                                            1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                                            XCB_COPY_FROM_PARENT,
                                                            XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values)))
            return false;
        const std::uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                   XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                   XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
        xcb_xfixes_select_selection_input(conn, window_, atoms_.clipboard, mask);
        xcb_flush(conn);
        max_request_bytes_ = static_cast<std::size_t>(xcb_get_maximum_request_length(conn)) * 4;
        resource_mask_ = xcb_get_setup(conn)->resource_id_mask;
        return conn_.ok();
    }

    // Queues the job and waits for the service thread's answer; false when it did not come.
    bool run(const std::shared_ptr<Job>& job, std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!alive_ || stopping_) return false;
        const auto now = Clock::now();
        job->timeout = std::chrono::duration_cast<Clock::duration>(timeout);
        job->deadline = now + job->timeout;
        job->until = now + std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(timeout),
                                                     TRANSFER_TIME_MAX);
        const auto until = job->until;
        jobs_.push_back(job);
        lock.unlock();
        wake();
        lock.lock();
        return answered_.wait_until(lock, until + ANSWER_MARGIN, [&] { return job->done; });
    }

    void wake() {
        if (wake_[1] < 0) return;
        char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    }

    void finish(const std::shared_ptr<Job>& job, bool ok) {
        std::lock_guard lock(mutex_);
        job->ok = ok;
        job->done = true;
        answered_.notify_all();
    }

    // ---- the service thread ----

    void loop() {
        auto* conn = conn_.conn;
        const int xfd = xcb_get_file_descriptor(conn);
        bool handing_over = false;
        for (;;) {
            take_events();
            if (!conn_.ok()) break;
            bool stop = false;
            {
                std::lock_guard lock(mutex_);
                stop = stopping_;
            }
            if (stop && !handing_over) {
                handing_over = true;
                hand_over_until_ = Clock::now() + HAND_OVER_TIMEOUT;
                hand_over_end_ = Clock::now() + HAND_OVER_MAX;
                if (!start_hand_over()) break;
            }
            // A manager that saves through the request (it asked for MULTIPLE) has the text once it
            // answers: it may still be reading the last pieces when every form has gone out, and one
            // that sees us gone before then drops what it took.
            const bool forms_taken = manager_forms_.size() == 2 && !manager_saving_;
            if (handing_over && (hand_over_done_ || forms_taken || Clock::now() >= hand_over_until_)) break;
            if (!handing_over) next_job();
            if (active_ && Clock::now() >= active_->deadline) end_read(false);
            answer_requests();
            prune_transfers();
            xcb_flush(conn);

            // Replies waited for in this turn may have queued events that poll() cannot see.
            if (!held_event_) held_event_ = Reply<xcb_generic_event_t>(xcb_poll_for_queued_event(conn));
            int timeout_ms = -1;
            auto until = handing_over ? hand_over_until_ : (active_ ? active_->deadline : Clock::time_point::max());
            if (!transfers_.empty()) until = std::min(until, Clock::now() + std::chrono::seconds(1));
            if (until != Clock::time_point::max()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
                timeout_ms = static_cast<int>(std::max<long long>(0, left) + 1);
            }
            if (held_event_ || events_left_ || !requests_.empty()) timeout_ms = 0;
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int n = ::poll(fds, 2, timeout_ms);
            if (n < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) {
                char buffer[64];
                while (::read(wake_[0], buffer, sizeof buffer) > 0) {
                }
            }
        }
        prune_transfers(true);
        xcb_flush(conn);
        // The service is gone: every waiting caller gets its failure now.
        std::lock_guard lock(mutex_);
        alive_ = false;
        if (active_) {
            active_->done = true;
            active_.reset();
        }
        for (auto& job : jobs_) job->done = true;
        jobs_.clear();
        answered_.notify_all();
    }

    // A bounded share of the events that came: other programs' requests wait in their queue (or are
    // dropped past it), everything else is handled at once.
    void take_events() {
        events_left_ = false;
        for (int i = 0; i < EVENTS_PER_TURN; ++i) {
            Reply<xcb_generic_event_t> event = held_event_ ? std::move(held_event_)
                                                           : Reply<xcb_generic_event_t>(xcb_poll_for_event(conn_.conn));
            if (!event) return;
            if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                if (requests_.size() < REQUESTS_MAX)
                    requests_.push_back(*reinterpret_cast<xcb_selection_request_event_t*>(event.get()));
                continue;
            }
            handle(event.get());
        }
        events_left_ = true;
    }

    void answer_requests() {
        for (int i = 0; i < REQUESTS_PER_TURN && !requests_.empty(); ++i) {
            xcb_selection_request_event_t request = requests_.front();
            requests_.pop_front();
            serve(&request);
        }
    }

    void next_job() {
        while (!active_) {
            std::shared_ptr<Job> job;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty()) return;
                job = jobs_.front();
                jobs_.pop_front();
            }
            if (Clock::now() >= job->deadline) {  // its caller has given up: nothing is done late
                finish(job, false);
                continue;
            }
            if (job->kind == Job::Kind::write) {
                finish(job, take_clipboard(std::move(job->text)));  // moved: a large text is never copied here
                continue;
            }
            if (job->selection == atoms_.clipboard && own_text_) {
                // We own the clipboard: the answer is our own text.
                if (job->kind == Job::Kind::read_text) {
                    TextIntake intake(job->limit);
                    intake.add(*own_text_);
                    std::lock_guard lock(mutex_);
                    job->whole = intake.whole();
                    job->result = intake.finish();
                    if (!job->result) {
                        job->done = true;  // too large for the caller's limit
                        answered_.notify_all();
                        continue;
                    }
                } else {
                    job->targets = {"TARGETS", "UTF8_STRING", "STRING"};
                }
                finish(job, true);
                continue;
            }
            active_ = job;
            incr_ = false;
            announced_ = received_ = 0;
            intake_ = TextIntake(job->limit);
            targets_data_.clear();
            // Each read has its own property and its own server time: a late reply to an earlier
            // read names another property or another time, and is not taken for this one's.
            property_ = read_properties_[next_property_];
            next_property_ = (next_property_ + 1) % READ_PROPERTIES;
            target_ = job->kind == Job::Kind::read_targets ? atoms_.targets : atoms_.utf8_string;
            request_time_ = XCB_CURRENT_TIME;
            awaiting_time_ = true;
            // A zero-length append changes nothing but brings a PropertyNotify with the server's time.
            xcb_change_property(conn_.conn, XCB_PROP_MODE_APPEND, window_, atoms_.clock, XCB_ATOM_STRING, 8, 0, nullptr);
            xcb_flush(conn_.conn);
        }
    }

    void request(xcb_atom_t target) {
        xcb_delete_property(conn_.conn, window_, property_);
        xcb_convert_selection(conn_.conn, window_, active_->selection, target, property_, request_time_);
        xcb_flush(conn_.conn);
    }

    void end_read(bool ok) {
        auto job = std::move(active_);
        active_.reset();
        incr_ = false;
        awaiting_time_ = false;
        if (job) {
            if (ok && job->kind == Job::Kind::read_text) {
                std::lock_guard lock(mutex_);
                job->whole = intake_.whole();
                job->result = intake_.finish();
                ok = job->result.has_value();
            }
            finish(job, ok);
        }
        intake_ = TextIntake();
    }

    bool take_clipboard(std::string text) {
        auto* conn = conn_.conn;
        xcb_set_selection_owner(conn, window_, atoms_.clipboard, XCB_CURRENT_TIME);
        Reply owner(xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, atoms_.clipboard), nullptr));
        if (!owner || owner->owner != window_) return false;
        // A new text of ours: transfers of the last one end, so that what they hold is never more
        // than the current text's forms.
        forget_own_text();
        end_transfers([](const Transfer&) { return true; });
        own_text_ = std::make_shared<const std::string>(std::move(text));
        own_time_ = XCB_CURRENT_TIME;  // until the server's notification of this set tells it
        // Counted now: the caller reads the number right after this returns, before the notify of
        // this set reaches us (which is then not counted again).
        ++own_pending_;
        seq_.fetch_add(1);
        return true;
    }

    // Another program copied: our text is no longer served, but transfers of it go on to their
    // end (a clipboard manager takes the clipboard over before it has read the whole text).
    void forget_own_text() {
        own_text_.reset();
        own_latin1_.reset();
        copied_by_.clear();
    }

    // Our text as Latin-1, made once for every request that asks for STRING.
    std::shared_ptr<const std::string> own_latin1() {
        if (!own_latin1_) own_latin1_ = std::make_shared<const std::string>(utf8_to_latin1(*own_text_));
        return own_latin1_;
    }

    // Asks the clipboard manager to take our text over; false when there is nothing to wait for:
    // no text, or no manager.
    //
    // A manager that copies every new clipboard (xfce4-clipman) keeps, for when the owner leaves,
    // what it copied last; but it copies an owner's targets one by one, each in a nested wait,
    // and an owner change within that wait starts the next copy inside the first: the word a tap
    // copied and our restore a few milliseconds later land in one copy, and an answer of the tapped
    // window that comes late is kept over our text. So the clipboard is taken anew first: the
    // manager copies our text alone, long after the tapped window answered, and the close waits
    // until its client has taken every text form we offer (the copy is then complete), or for a
    // manager that saves on request (SAVE_TARGETS) to answer.
    bool start_hand_over() {
        if (!own_text_) return false;
        auto* conn = conn_.conn;
        Reply owner(xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, atoms_.manager), nullptr));
        if (!owner || owner->owner == XCB_WINDOW_NONE) return false;
        manager_client_ = client_of(owner->owner);
        xcb_set_selection_owner(conn, window_, atoms_.clipboard, XCB_CURRENT_TIME);
        Reply again(xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, atoms_.clipboard), nullptr));
        if (!again || again->owner != window_) return false;
        ++own_pending_;
        own_time_ = XCB_CURRENT_TIME;
        copied_by_.clear();
        manager_forms_.clear();
        manager_saving_ = false;
        // The targets the manager is to copy, named on our window as the manager protocol asks.
        const xcb_atom_t saved[] = {atoms_.utf8_string, XCB_ATOM_STRING};
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window_, atoms_.property, XCB_ATOM_ATOM, 32, 2, saved);
        xcb_convert_selection(conn, window_, atoms_.manager, atoms_.save_targets, atoms_.property, XCB_CURRENT_TIME);
        xcb_flush(conn);
        return true;
    }

    void handle(xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
            auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
            if (e->selection != atoms_.clipboard) return;
            if (e->owner == window_) own_time_ = e->selection_timestamp;
            if (e->owner == window_ && own_pending_ > 0) {
                --own_pending_;
                return;
            }
            seq_.fetch_add(1);
            return;
        }
        switch (type) {
            case XCB_SELECTION_NOTIFY:
                on_selection_notify(reinterpret_cast<xcb_selection_notify_event_t*>(event));
                break;
            case XCB_PROPERTY_NOTIFY:
                on_property(reinterpret_cast<xcb_property_notify_event_t*>(event));
                break;
            case XCB_SELECTION_CLEAR: {
                auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(event);
                if (e->selection == atoms_.clipboard) forget_own_text();
                break;
            }
            default:
                break;
        }
    }

    void on_selection_notify(xcb_selection_notify_event_t* e) {
        if (e->selection == atoms_.manager) {
            hand_over_done_ = true;
            return;
        }
        if (!active_ || awaiting_time_ || e->requestor != window_ || e->selection != active_->selection ||
            e->target != target_)
            return;
        // Owners answer with the request's time; a reply with another time (or in another
        // property) answers an earlier read that gave up.
        if (e->time != request_time_ && e->time != XCB_CURRENT_TIME) return;
        if (e->property != XCB_ATOM_NONE && e->property != property_) return;
        if (e->property == XCB_ATOM_NONE) {
            if (target_ == atoms_.utf8_string) {  // the owner has no UTF-8: ask for Latin-1
                target_ = XCB_ATOM_STRING;
                request(target_);
                return;
            }
            active_->refused = true;
            end_read(false);
            return;
        }
        const bool incr = take_property([&](xcb_get_property_reply_t* reply) {
            if (reply->type != atoms_.incr) return false;
            // The owner's size of the whole text (a lower bound, by ICCCM).
            if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
                std::uint32_t size = 0;
                std::memcpy(&size, xcb_get_property_value(reply), sizeof size);
                announced_ = size;
                intake_.expect(size);
            }
            return true;
        });
        if (!active_) return;
        if (incr) {
            // The owner now sends the text in pieces, one per deletion of the property.
            incr_ = true;
            incr_type_ = XCB_ATOM_NONE;
            return;
        }
        finish_take();
    }

    void on_property(xcb_property_notify_event_t* e) {
        if (e->window != window_) {
            serve_next_piece(e);
            return;
        }
        if (e->atom == atoms_.clock) {
            if (active_ && awaiting_time_) {
                awaiting_time_ = false;
                request_time_ = e->time;
                request(target_);
            }
            return;
        }
        if (!active_ || !incr_ || e->atom != property_ || e->state != XCB_PROPERTY_NEW_VALUE) return;
        bool empty = false;
        take_property([&](xcb_get_property_reply_t* reply) {
            if (incr_type_ == XCB_ATOM_NONE) incr_type_ = reply->type;
            empty = xcb_get_property_value_length(reply) == 0 && reply->bytes_after == 0;
            return false;
        });
        if (active_ && empty) finish_take();
    }

    // Reads our property in bounded pieces, each given to the read's intake (or to the target list),
    // and deletes it (which asks an INCR owner for its next piece). `first` sees the first reply
    // before any of it is taken; true from it takes nothing. True when `first` said so.
    template <typename First>
    bool take_property(First&& first) {
        std::uint32_t offset = 0;
        // A cut read asks for no more than it keeps and the next byte, which tells it is over.
        std::uint32_t longs = PROPERTY_LONGS;
        if (active_->limit.cut)
            longs = static_cast<std::uint32_t>(std::min<std::size_t>(PROPERTY_LONGS, active_->limit.max_bytes / 4 + 2));
        for (bool head = true;; head = false) {
            Reply reply(xcb_get_property_reply(
                conn_.conn, xcb_get_property(conn_.conn, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, offset, longs),
                nullptr));
            if (!reply) {
                end_read(false);
                return false;
            }
            if (head) {
                // The read deleted the property already (an INCR owner's next piece may be in it by
                // now: deleting again would lose that piece).
                if (first(reply.get())) {
                    xcb_flush(conn_.conn);
                    return true;
                }
                if (!incr_) {
                    incr_type_ = reply->type;
                    intake_.expect(static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) + reply->bytes_after);
                }
            }
            const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
            const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
            take_piece(reply->type, std::string_view(data, length), reply->bytes_after);
            if (!active_) {
                xcb_delete_property(conn_.conn, window_, property_);
                xcb_flush(conn_.conn);
                return false;
            }
            if (reply->bytes_after == 0) break;
            offset += static_cast<std::uint32_t>(length / 4);
        }
        xcb_flush(conn_.conn);
        return false;
    }

    // One piece of the answer; `after` bytes of the same property follow it.
    void take_piece(xcb_atom_t type, std::string_view piece, std::uint32_t after) {
        if (active_->kind == Job::Kind::read_targets) {
            constexpr std::size_t TARGETS_MAX = 64 * 1024;  // far more than any owner offers
            if (targets_data_.size() < TARGETS_MAX) targets_data_.append(piece.substr(0, TARGETS_MAX - targets_data_.size()));
            return;
        }
        if (type == XCB_ATOM_STRING) {
            intake_.add(xcb::latin1_to_utf8(piece.data(), piece.size()));
        } else {
            intake_.add(piece);
        }
        received_ += piece.size();
        // The owner keeps sending: the next piece has the read's time-out again, within its latest end.
        active_->deadline = std::min(active_->until, Clock::now() + active_->timeout);
        if (!intake_.over()) return;
        // Too large to keep whole, and not to be cut: no need to wait for the rest.
        if (!active_->limit.cut || (type != atoms_.utf8_string && type != XCB_ATOM_STRING)) {
            end_read(false);
            return;
        }
        // Cut: what is kept is all in, so the read ends here rather than wait for a transfer of any
        // size, and the rest is counted from what the owner announced: the rest of this property
        // and, of an INCR transfer, what its announced size holds beyond what came.
        std::size_t rest = after;
        if (incr_ && announced_ > received_ + after) rest += announced_ - (received_ + after);
        intake_.rest_announced(rest, type == XCB_ATOM_STRING);
        end_read(true);
    }

    // The whole answer is in: the targets, or the text when it is UTF-8 or Latin-1.
    void finish_take() {
        if (active_->kind == Job::Kind::read_targets) {
            std::vector<xcb_atom_t> atoms(targets_data_.size() / sizeof(xcb_atom_t));
            std::memcpy(atoms.data(), targets_data_.data(), atoms.size() * sizeof(xcb_atom_t));
            targets_data_.clear();
            for (auto a : atoms) active_->targets.push_back(atom_name(a));
            end_read(true);
            return;
        }
        const bool text = incr_type_ == atoms_.utf8_string || incr_type_ == XCB_ATOM_STRING;
        if (!text) active_->refused = true;  // an answer, but not a text
        end_read(text);
    }

    std::string atom_name(xcb_atom_t atom) {
        auto it = names_.find(atom);
        if (it != names_.end()) return it->second;
        Reply reply(xcb_get_atom_name_reply(conn_.conn, xcb_get_atom_name(conn_.conn, atom), nullptr));
        std::string name =
            reply ? std::string(xcb_get_atom_name_name(reply.get()),
                                static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())))
                  : std::string();
        names_[atom] = name;
        return name;
    }

    // Answers another program's request for the text we own: one target, or several at once
    // (MULTIPLE, as clipboard managers ask when they take the text over at our exit).
    void serve(xcb_selection_request_event_t* e) {
        auto* conn = conn_.conn;
        xcb_atom_t property = e->property == XCB_ATOM_NONE ? e->target : e->property;
        bool answered = false;
        if (e->selection == atoms_.clipboard && own_text_) {
            if (e->target == atoms_.multiple) {
                answered = e->property != XCB_ATOM_NONE && serve_multiple(e->requestor, e->property);
            } else {
                answered = convert(e->requestor, e->target, property);
            }
        }
        // At exit, the manager copying our text: each request of it gives it time for the next.
        if (hand_over_end_ != Clock::time_point{} && client_of(e->requestor) == manager_client_) {
            hand_over_until_ = std::min(hand_over_end_, Clock::now() + HAND_OVER_TIMEOUT);
            if (e->target == atoms_.multiple) manager_saving_ = true;
            if (answered && (e->target == atoms_.utf8_string || e->target == XCB_ATOM_STRING) &&
                !transfer_of(e->requestor, property))
                manager_forms_.insert(e->target);
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = e->time;
        notify.requestor = e->requestor;
        notify.selection = e->selection;
        notify.target = e->target;
        notify.property = answered ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        xcb_send_event(conn, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(conn);
    }

    // Writes our text (or what is asked of it) as `target` into the requestor's `property`; false
    // for a target we do not offer.
    bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
        auto* conn = conn_.conn;
        if (target == atoms_.targets) {
            // TIMESTAMP first: xfce4-clipman keeps every target it copies but the first one, which
            // must not be the text.
            const xcb_atom_t offered[] = {atoms_.timestamp, atoms_.targets, atoms_.multiple, atoms_.utf8_string,
                                          XCB_ATOM_STRING};
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                                sizeof offered / sizeof offered[0], offered);
            return true;
        }
        if (target == atoms_.timestamp) {
            // The server's time of our taking the clipboard (from its own notification of it).
            if (own_time_ == XCB_CURRENT_TIME) return false;
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &own_time_);
            return true;
        }
        if (target != atoms_.utf8_string && target != XCB_ATOM_STRING) return false;
        auto data = target == XCB_ATOM_STRING ? own_latin1() : own_text_;
        if (data->size() <= incr_piece()) {
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, target, 8,
                                static_cast<std::uint32_t>(data->size()), data->data());
            if (target == atoms_.utf8_string) copied_by_.insert(client_of(requestor));
            return true;
        }
        // Larger than one piece: INCR, one piece for each deletion of the property by the requestor
        // (whose property changes we now hear of, until the transfer ends), so a requestor that never
        // takes it costs one piece at the server, and its progress is seen. A requestor past the
        // transfers' bounds is refused.
        const std::size_t of_client = static_cast<std::size_t>(std::count_if(
            transfers_.begin(), transfers_.end(),
            [&](const Transfer& t) { return client_of(t.requestor) == client_of(requestor); }));
        if (transfers_.size() >= TRANSFERS_MAX || of_client >= TRANSFERS_PER_CLIENT) return false;
        const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
        if (requestor != window_) {
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(conn, requestor, XCB_CW_EVENT_MASK, &mask);
        }
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
        transfers_.push_back(Transfer{requestor, property, target, std::move(data), 0, false, Clock::now()});
        return true;
    }

    // MULTIPLE: the requestor's property holds (target, property) pairs; each is converted, and a
    // pair that could not be is given back with the property None.
    bool serve_multiple(xcb_window_t requestor, xcb_atom_t property) {
        auto* conn = conn_.conn;
        constexpr std::uint32_t PAIRS_MAX = 64;  // far more than any requestor asks at once
        Reply pairs(xcb_get_property_reply(
            conn, xcb_get_property(conn, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 2 * PAIRS_MAX), nullptr));
        if (!pairs || pairs->format != 32 || pairs->bytes_after != 0) return false;
        const auto count = static_cast<std::size_t>(xcb_get_property_value_length(pairs.get())) / sizeof(xcb_atom_t);
        if (count < 2) return false;
        std::vector<xcb_atom_t> list(count - count % 2);
        std::memcpy(list.data(), xcb_get_property_value(pairs.get()), list.size() * sizeof(xcb_atom_t));
        bool refused = false;
        // Each text target once: a list that asks for the text again and again gets it in one
        // property, and None for the repeats.
        std::set<xcb_atom_t> texts;
        for (std::size_t i = 0; i < list.size(); i += 2) {
            const bool text = list[i] == atoms_.utf8_string || list[i] == XCB_ATOM_STRING;
            const bool ok = list[i] != atoms_.multiple && list[i + 1] != XCB_ATOM_NONE &&
                            (!text || texts.insert(list[i]).second) && convert(requestor, list[i], list[i + 1]);
            if (!ok) {
                list[i + 1] = XCB_ATOM_NONE;
                refused = true;
            }
        }
        if (refused)
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, pairs->type, 32,
                                static_cast<std::uint32_t>(list.size()), list.data());
        return true;
    }

    // Whether a transfer of ours still runs into the requestor's property (an INCR answer not yet whole).
    bool transfer_of(xcb_window_t requestor, xcb_atom_t property) const {
        return std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return !t.ended && t.requestor == requestor && t.property == property;
        });
    }

    // The client bits of a window's id: the same for every window of one X connection.
    std::uint32_t client_of(xcb_window_t window) const { return window & ~resource_mask_; }

    // The requestor deleted the property of a transfer: its next piece, then an empty one to end.
    void serve_next_piece(xcb_property_notify_event_t* e) {
        if (e->state != XCB_PROPERTY_DELETE) return;
        for (auto& t : transfers_) {
            if (t.ended || t.requestor != e->window || t.property != e->atom) continue;
            const std::size_t n = std::min(incr_piece(), t.data->size() - t.sent);
            xcb_change_property(conn_.conn, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8,
                                static_cast<std::uint32_t>(n), t.data->data() + t.sent);
            t.sent += n;
            // At exit, a manager that keeps taking pieces of a large text is given the time to end.
            if (hand_over_end_ != Clock::time_point{})
                hand_over_until_ = std::min(hand_over_end_, Clock::now() + HAND_OVER_TIMEOUT);
            if (n == 0) {
                t.ended = true;
                if (t.data == own_text_ && t.type == atoms_.utf8_string) copied_by_.insert(client_of(t.requestor));
                if (hand_over_end_ != Clock::time_point{} && client_of(t.requestor) == manager_client_)
                    manager_forms_.insert(t.type);
            }
            t.last = Clock::now();
            xcb_flush(conn_.conn);
            break;
        }
    }

    std::size_t incr_piece() const {
        return std::min(INCR_PIECE, max_request_bytes_ > 4096 ? max_request_bytes_ - 4096 : std::size_t{1024});
    }

    // Ended and stalled transfers go (every one when `all`).
    void prune_transfers(bool all = false) {
        const auto now = Clock::now();
        end_transfers([&](const Transfer& t) { return all || t.ended || now - t.last >= INCR_STALL_TIMEOUT; });
    }

    template <typename Which>
    void end_transfers(Which&& which) {
        std::vector<xcb_window_t> left;
        std::erase_if(transfers_, [&](const Transfer& t) {
            if (!which(t)) return false;
            left.push_back(t.requestor);
            return true;
        });
        // The property changes of a requestor we no longer serve are not ours to hear of: every
        // change of its properties would wake this thread.
        for (xcb_window_t requestor : left) {
            if (requestor == window_) continue;
            if (std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == requestor; }))
                continue;
            const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(conn_.conn, requestor, XCB_CW_EVENT_MASK, &none);
        }
    }

    xcb::Connection conn_;
    Atoms atoms_{};
    std::uint8_t xfixes_event_ = 0;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    std::size_t max_request_bytes_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<std::uint32_t> seq_{0};

    // Callers and the thread.
    std::mutex mutex_;
    std::condition_variable answered_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool alive_ = false;
    bool stopping_ = false;

    // The thread's own.
    std::shared_ptr<Job> active_;
    xcb_atom_t target_ = XCB_ATOM_NONE;
    xcb_atom_t read_properties_[READ_PROPERTIES] = {};
    int next_property_ = 0;
    xcb_atom_t property_ = XCB_ATOM_NONE;  // the active read's
    xcb_timestamp_t request_time_ = XCB_CURRENT_TIME;
    bool awaiting_time_ = false;
    bool incr_ = false;
    xcb_atom_t incr_type_ = XCB_ATOM_NONE;  // the answer's type (of its first piece)
    TextIntake intake_;
    std::size_t announced_ = 0;  // the active INCR read's announced size in bytes
    std::size_t received_ = 0;   // bytes of the active read's answer so far
    std::string targets_data_;
    std::vector<Transfer> transfers_;
    std::deque<xcb_selection_request_event_t> requests_;  // other programs', waiting for an answer
    Reply<xcb_generic_event_t> held_event_;  // taken from XCB's queue, handled first in the next turn
    bool events_left_ = false;               // the last turn took its share and more may have come
    std::shared_ptr<const std::string> own_text_;
    std::shared_ptr<const std::string> own_latin1_;  // own_text_ as Latin-1, once asked for
    xcb_timestamp_t own_time_ = XCB_CURRENT_TIME;  // when the server made us the owner of own_text_
    std::uint32_t resource_mask_ = 0;
    // The X clients (by their ids' client bits) that took the whole of own_text_ as UTF-8.
    std::set<std::uint32_t> copied_by_;
    std::mutex close_mutex_;
    int own_pending_ = 0;
    bool hand_over_done_ = false;
    // At exit: the manager's X client, and the text forms it has taken whole since the close took
    // the clipboard anew.
    std::uint32_t manager_client_ = 0;
    std::set<xcb_atom_t> manager_forms_;
    bool manager_saving_ = false;  // it asked for MULTIPLE: the save it was asked for is under way
    Clock::time_point hand_over_until_{}, hand_over_end_{};  // set when the hand-over starts
    std::map<xcb_atom_t, std::string> names_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> make_x11_clipboard(ThreadStarter start, std::optional<std::string> display) {
    return std::make_unique<X11Clipboard>(start, std::move(display));
}

}  // namespace tarnwick::platform
