#include "platform/clipboard.h"

#include <algorithm>

namespace tarnwick::platform {

namespace {
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

void TextIntake::add(std::string_view piece) {
    for (char c : piece)
        if (!continuation(c)) ++whole_.chars;
    whole_.bytes += piece.size();
    const std::size_t room = limit_.max_bytes - kept_.size();
    if (piece.size() > room) {
        over_ = true;
        if (limit_.cut) kept_.append(piece.substr(0, room));
        return;
    }
    if (!over_) kept_.append(piece);
}

void TextIntake::expect(std::size_t bytes) {
    if (kept_.empty()) kept_.reserve(std::min(bytes, limit_.max_bytes));
}

void TextIntake::rest_announced(std::size_t bytes, bool latin1) {
    if (latin1) {
        // Each Latin-1 byte is one character of one or two UTF-8 bytes: the bytes are a lower bound.
        whole_.chars += bytes;
        whole_.bytes += bytes;
        return;
    }
    const std::size_t seen_bytes = whole_.bytes, seen_chars = whole_.chars;
    whole_.bytes += bytes;
    whole_.chars += seen_bytes == 0 ? bytes
                                    : static_cast<std::size_t>(static_cast<double>(bytes) * static_cast<double>(seen_chars) /
                                                               static_cast<double>(seen_bytes) + 0.5);
}

std::optional<std::string> TextIntake::finish() {
    if (!over_) return std::move(kept_);
    if (!limit_.cut) return std::nullopt;
    // Cut at a character's start: a sequence the limit split is dropped whole.
    std::size_t end = kept_.size();
    while (end > 0 && continuation(kept_[end - 1])) --end;
    if (end > 0) {
        const auto lead = static_cast<unsigned char>(kept_[end - 1]);
        const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (kept_.size() - (end - 1) >= need) end = kept_.size();
        else --end;
    }
    kept_.resize(end);
    return std::move(kept_);
}

}  // namespace tarnwick::platform
