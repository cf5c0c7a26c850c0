#include <algorithm>

#include "platform/clipboard.h"

namespace tarnwick::platform {

std::uint32_t FakeClipboard::sequence() {
    std::lock_guard lock(mutex_);
    return seq_;
}

std::optional<std::string> FakeClipboard::read_text(Selection selection, std::chrono::nanoseconds,
                                                    const ReadLimit& limit, WholeText* whole) {
    std::function<void(Selection)> hook;
    {
        std::lock_guard lock(mutex_);
        ++reads_[static_cast<int>(selection)];
        hook = on_read_;
    }
    if (hook) hook(selection);
    std::optional<std::string> text;
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        if (selection == Selection::primary) {
            text = primary_;
        } else if (fail_reads_ > 0) {
            --fail_reads_;
            failed = true;
        } else {
            text = clipboard_;
        }
    }
    if (whole != nullptr) *whole = WholeText{.unreadable = failed};
    if (!text) return std::nullopt;
    TextIntake intake(limit);
    // As the real read: what lies past a cut read's limit is counted, not taken.
    const std::size_t taken = limit.cut ? std::min(text->size(), limit.max_bytes + 1) : text->size();
    intake.add(std::string_view(*text).substr(0, taken));
    if (taken < text->size()) intake.rest_announced(text->size() - taken, false);
    if (whole != nullptr) *whole = intake.whole();
    return intake.finish();
}

void FakeClipboard::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool FakeClipboard::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool FakeClipboard::write_text(std::string text) {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (fail_writes_) return false;
    clipboard_ = std::move(text);
    image_ = false;
    ++seq_;
    return true;
}

bool FakeClipboard::has_image() {
    std::lock_guard lock(mutex_);
    return image_;
}

void FakeClipboard::set_clipboard(std::optional<std::string> text, bool image) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(text);
    image_ = image;
    ++seq_;
}

void FakeClipboard::set_primary(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    primary_ = std::move(text);
}

void FakeClipboard::fail_reads(int n) {
    std::lock_guard lock(mutex_);
    fail_reads_ = n;
}

void FakeClipboard::fail_writes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
}

void FakeClipboard::on_read(std::function<void(Selection)> hook) {
    std::lock_guard lock(mutex_);
    on_read_ = std::move(hook);
}

std::optional<std::string> FakeClipboard::clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

int FakeClipboard::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

int FakeClipboard::reads(Selection selection) const {
    std::lock_guard lock(mutex_);
    return reads_[static_cast<int>(selection)];
}

}  // namespace tarnwick::platform
