#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Lines out of a byte stream from another process, with a bound on their length: a line longer
// than the bound is dropped whole and reading resumes after its line feed. Memory stays within the
// bound plus one fed chunk, and every byte is looked at once however the stream is cut. Header
// only, so that the platform layer's pipe readers share it.
namespace tarnwick::base {

class LineReader {
public:
    explicit LineReader(std::size_t max_line) : max_line_(max_line) {}

    // Adds bytes read from the stream.
    void feed(std::string_view bytes) {
        if (dropping_) {
            // Inside an over-long line: everything up to its line feed goes.
            auto end = bytes.find('\n');
            if (end == std::string_view::npos) return;
            bytes.remove_prefix(end + 1);
            dropping_ = false;
        }
        buffer_.append(bytes);
    }

    // The next whole line (its line feed removed) into `line`; false when none is complete yet.
    bool next(std::string& line) {
        for (;;) {
            const auto end = buffer_.find('\n', scanned_);
            if (end == std::string::npos) {
                scanned_ = buffer_.size();
                if (scanned_ - start_ > max_line_) {
                    // The line already passed the bound: forget it and drop the rest of it as it comes.
                    ++dropped_;
                    dropping_ = true;
                    buffer_.clear();
                    start_ = scanned_ = 0;
                } else {
                    compact();
                }
                return false;
            }
            const std::size_t begin = start_;
            start_ = scanned_ = end + 1;
            if (end - begin > max_line_) {
                ++dropped_;
                continue;
            }
            line.assign(buffer_, begin, end - begin);
            return true;
        }
    }

    // How many over-long lines were dropped so far.
    std::size_t dropped() const { return dropped_; }
    // The bytes held for lines not yet taken.
    std::size_t held() const { return buffer_.size() - start_; }

private:
    // Taken lines leave the front of the buffer once they are at least half of it, so the moves
    // stay linear in the bytes read.
    void compact() {
        if (start_ == 0 || start_ < buffer_.size() / 2) return;
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }

    std::size_t max_line_;
    std::string buffer_;
    std::size_t start_ = 0;    // where the first line not yet taken begins
    std::size_t scanned_ = 0;  // up to where no line feed lies beyond start_
    bool dropping_ = false;
    std::size_t dropped_ = 0;
};

}  // namespace tarnwick::base
