#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace tarnwick::capture {

// Why an item was refused at a stage of the road from tap to card and saved item. These codes are
// counted per stage and published in the health file; the management window reads them back.
struct RejectionReason {
    std::string_view stage;
    std::string_view reason;
};

// The stages and their reasons, in the order the health file writes them.
inline constexpr std::array<RejectionReason, 7> REJECTION_STAGES = {{
    {"capture", "CAPTURE_CAPACITY"},
    {"capture", "COPY_IDENTITY_OR_DEADLINE"},
    {"lookup", "LOOKUP_CAPACITY"},
    {"save", "SAVE_CAPACITY"},
    {"save", "SAVE_ADMISSION_CLOSED_OR_FULL"},
    {"display", "POPUP_CAPACITY"},
    {"display", "GUI_CAPACITY"},
}};

// Largest count a record may carry: the largest integer every JSON reader keeps exactly.
inline constexpr std::uint64_t MAX_REJECTION_COUNT = (std::uint64_t{1} << 53) - 1;

// One copy of all counts, in REJECTION_STAGES order.
struct RejectionSnapshot {
    std::array<std::uint64_t, REJECTION_STAGES.size()> counts{};
    // {stage: {reason: count}} in table order.
    base::json::OrderedJson to_json() const;
    bool operator==(const RejectionSnapshot&) const = default;
};

// Counts per reason for the life of the process.
class RejectionCounts {
public:
    // True when the reason is listed (and counted).
    bool record(std::string_view reason);
    RejectionSnapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    RejectionSnapshot counts_;
};

// The index of a listed reason, or none.
std::optional<std::size_t> rejection_index(std::string_view reason);

// The projection of a rejection record onto the listed stages and reasons, or none when the record
// is invalid: a stage that is not an object, or a listed reason whose count is not an integer from
// 0 to MAX_REJECTION_COUNT (booleans are no integers).
std::optional<base::json::OrderedJson> project_rejections(const base::json::OrderedJson& record);

}  // namespace tarnwick::capture
