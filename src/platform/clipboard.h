#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/thread_starter.h"

namespace tarnwick::platform {

// The session's clipboard as the capture needs it: a sequence number that changes with every new
// clipboard content, text reads with a time-out, text writes, and whether an image is offered.
// Every call may come from any thread.

enum class Selection {
    clipboard,  // what the user copied (CLIPBOARD)
    primary,    // what the user selected (PRIMARY)
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Counts the clipboard's changes of content (wraps around). The program's own write is counted
    // before write_text returns.
    virtual std::uint32_t sequence() = 0;
    // The selection's text (UTF-8); none when it holds no text, the owner did not answer within
    // `timeout`, or the read failed.
    virtual std::optional<std::string> read_text(Selection selection, std::chrono::nanoseconds timeout) = 0;
    // Makes `text` the clipboard's content, served by this program until another program copies;
    // false when the clipboard could not be taken.
    virtual bool write_text(const std::string& text) = 0;
    // True when the clipboard offers an image; false when not or when that cannot be told.
    virtual bool has_image() = 0;
};

// The X11 CLIPBOARD and PRIMARY selections, served by one thread ("clipboard", started with `start`) with its own
// connection to $DISPLAY (or `display`) and an invisible window; the sequence number counts the
// XFixes selection-owner notifications of CLIPBOARD. At destruction, text this program still owns
// is handed to a running clipboard manager (waiting at most 1 s), so that it outlives the process.
std::unique_ptr<Clipboard> make_x11_clipboard(ThreadStarter start, std::optional<std::string> display = std::nullopt);

// A clipboard that a test sets and watches.
class FakeClipboard : public Clipboard {
public:
    std::uint32_t sequence() override;
    std::optional<std::string> read_text(Selection selection, std::chrono::nanoseconds timeout) override;
    bool write_text(const std::string& text) override;
    bool has_image() override;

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

private:
    mutable std::mutex mutex_;
    std::uint32_t seq_ = 1;
    std::optional<std::string> clipboard_, primary_;
    bool image_ = false;
    int fail_reads_ = 0;
    bool fail_writes_ = false;
    int writes_ = 0;
    int reads_[2] = {0, 0};
    std::function<void(Selection)> on_read_;
};

}  // namespace tarnwick::platform
