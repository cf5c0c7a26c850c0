#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/thread_starter.h"

namespace tarnwick::platform {

// The session's clipboard as the capture needs it: a sequence number that changes with every new
// clipboard content, text reads with a time-out, text writes, and whether an image is offered.
// Every call may come from any thread.

enum class Selection {
    clipboard,  // what the user copied (CLIPBOARD)
    primary,    // what the user selected (PRIMARY)
};

// How much of a selection's text a read keeps. Nothing more is ever held than this (and one piece
// of the transfer); what comes beyond is counted and dropped.
inline constexpr std::size_t READ_MAX_BYTES = 64u * 1024u * 1024u;
struct ReadLimit {
    std::size_t max_bytes = READ_MAX_BYTES;
    // A longer text: its first `max_bytes` (cut at a character's start) when true, else none.
    bool cut = false;
};

// The size of a whole text a read saw, also of what a cut left out: characters (UTF-8 code
// points) and UTF-8 bytes; and whether a text there could not be read (`unreadable`: its owner did
// not answer or send it in time, it was larger than the read keeps, or the read failed), which
// tells a failed read from a selection that holds no text (no owner, or an owner that offers no
// text).
struct WholeText {
    std::size_t chars = 0;
    std::size_t bytes = 0;
    bool unreadable = false;
    bool operator==(const WholeText&) const = default;
};

// Takes a text in the pieces a read receives: keeps at most the limit's bytes and counts the
// characters (UTF-8 code points) and bytes of the whole text.
class TextIntake {
public:
    explicit TextIntake(ReadLimit limit = {}) : limit_(limit) {}
    void add(std::string_view piece);
    // The owner announced a text of this many bytes: room for what of it will be kept, made once.
    void expect(std::size_t bytes);
    // A read that stops at its limit counts the rest the owner announced (`bytes` of UTF-8, or of
    // Latin-1 when `latin1`, one character each) without taking it: UTF-8 characters at the rate
    // of what came so far.
    void rest_announced(std::size_t bytes, bool latin1);
    // The kept text: none when more came than the limit keeps and it is not to be cut.
    std::optional<std::string> finish();
    bool over() const { return over_; }
    std::size_t chars() const { return whole_.chars; }
    // The whole text's size; unreadable when it is over the limit and not to be cut.
    WholeText whole() const {
        WholeText w = whole_;
        w.unreadable = over_ && !limit_.cut;
        return w;
    }

private:
    ReadLimit limit_;
    std::string kept_;
    WholeText whole_;
    bool over_ = false;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Counts the clipboard's changes of content (wraps around). The program's own write is counted
    // before write_text returns.
    virtual std::uint32_t sequence() = 0;
    // The selection's text (UTF-8) within `limit`; none when it holds no text, the owner did not
    // answer within `timeout`, or the read failed. `whole`, when given, gets the size of the whole
    // text, also of what a cut left out, and which of those a none was. A cut read stops taking the text at its limit and counts
    // the rest from the size the owner announced.
    virtual std::optional<std::string> read_text(Selection selection, std::chrono::nanoseconds timeout,
                                                 const ReadLimit& limit, WholeText* whole) = 0;
    // The whole text up to READ_MAX_BYTES (a larger one: none).
    std::optional<std::string> read_text(Selection selection, std::chrono::nanoseconds timeout) {
        return read_text(selection, timeout, ReadLimit{}, nullptr);
    }
    // Makes `text` the clipboard's content, served by this program until another program copies;
    // false when the clipboard could not be taken. Taken by value: a caller that moves a large text
    // in never holds a second copy of it.
    virtual bool write_text(std::string text) = 0;
    // True when the clipboard offers an image; false when not or when that cannot be told.
    virtual bool has_image() = 0;
    // Ends the service for good, before the process leaves (which may end without destructors):
    // text this program still owns is first handed to a running clipboard manager, so that it
    // outlives the process. Later calls fail. Also done at destruction.
    virtual void close() = 0;
};

// The X11 CLIPBOARD and PRIMARY selections, served by one thread ("clipboard", started with `start`) with its own
// connection to $DISPLAY (or `display`) and an invisible window; the sequence number counts the
// XFixes selection-owner notifications of CLIPBOARD. Replies are matched to their request (a reply
// that comes after its read gave up is never the next read's answer); texts too large for one
// request are served in INCR pieces. At close (or destruction), text this program still owns is
// handed to a running clipboard manager: the clipboard is taken anew, and the close waits until the
// manager has taken every text form or answered its request to save (1 s for each step, 5 s at most).
std::unique_ptr<Clipboard> make_x11_clipboard(ThreadStarter start, std::optional<std::string> display = std::nullopt);

// A clipboard that a test sets and watches.
class FakeClipboard : public Clipboard {
public:
    std::uint32_t sequence() override;
    using Clipboard::read_text;
    std::optional<std::string> read_text(Selection selection, std::chrono::nanoseconds timeout, const ReadLimit& limit,
                                         WholeText* whole) override;
    bool write_text(std::string text) override;
    bool has_image() override;
    void close() override;

    // Another program copies: new content (none: not text), sequence + 1.
    void set_clipboard(std::optional<std::string> text, bool image = false);
    void set_primary(std::optional<std::string> text);
    // The next `n` reads of the clipboard fail (as after a time-out).
    void fail_reads(int n);
    void fail_writes(bool fail);
    // Called on every read before its answer is taken.
    void on_read(std::function<void(Selection)> hook);

    std::optional<std::string> clipboard() const;
    int writes() const;
    int reads(Selection selection) const;
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::uint32_t seq_ = 1;
    std::optional<std::string> clipboard_, primary_;
    bool image_ = false;
    int fail_reads_ = 0;
    bool fail_writes_ = false;
    bool closed_ = false;
    int writes_ = 0;
    int reads_[2] = {0, 0};
    std::function<void(Selection)> on_read_;
};

}  // namespace tarnwick::platform
