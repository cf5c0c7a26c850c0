#include "devbackend/memory.h"

#include <algorithm>

#include "base/json.h"

namespace tarnwick::devbackend {
namespace {

thread_local WorkShare* current = nullptr;

}  // namespace

bool MemoryBudget::take(std::size_t bytes, std::size_t limit) {
    std::size_t held = held_.load();
    do {
        if (bytes > limit || held > limit - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
}

void MemoryBudget::give(std::size_t bytes) { held_ -= bytes; }

bool MemoryBudget::fits(std::size_t bytes, std::size_t limit) const {
    return bytes <= limit && held_.load() <= limit - bytes;
}

bool WorkShare::grow(std::size_t bytes) {
    if (refused_) return false;
    const std::size_t after = holding_ + taken_ + bytes;
    if (after < bytes || !budget_.take(bytes, budget_.limit_for(after))) {
        refused_ = true;
        return false;
    }
    taken_ += bytes;
    peak_ = std::max(peak_, taken_);
    return true;
}

bool WorkShare::could_ever(std::size_t bytes) const {
    const std::size_t after = holding_ + taken_ + bytes;
    return after >= bytes && after <= budget_.limit_for(after);
}

std::size_t WorkShare::hand_over(std::size_t bytes) {
    const std::size_t handed = std::min(bytes, taken_);
    taken_ -= handed;
    return handed;
}

ShareScope::ShareScope(WorkShare& share) : outer_(current) { current = &share; }
ShareScope::~ShareScope() { current = outer_; }

WorkShare* current_share() { return current; }

bool take_for_request(std::size_t bytes) { return current == nullptr || current->grow(bytes); }

std::size_t json_cost(std::string_view text) {
    // Measured on both kinds of object (the growth of a process's resident memory while it reads),
    // with a margin: an element's slot in its array (the array's growth and the copy while it grows
    // included), an object, an array, a member beyond its key and value (an ordered object's growth
    // included), a string's own object; the text's characters twice (each string's copy in the
    // value, and the pages around such copies), and five times the longest string (the reader's
    // token buffers grow by doubling).
    constexpr std::size_t ELEMENT = 64, OBJECT = 96, ARRAY = 32, MEMBER = 96, STRING = 80, VALUE = 64;
    const base::json::ValueCounts n = base::json::count_values(text);
    return VALUE + 2 * text.size() + 5 * n.longest_string + ELEMENT * (n.arrays + n.commas) + OBJECT * n.objects +
           ARRAY * n.arrays + MEMBER * n.members + STRING * n.strings;
}

}  // namespace tarnwick::devbackend
