#include "capture/rejections.h"

namespace tarnwick::capture {

using base::json::OrderedJson;

std::optional<std::size_t> rejection_index(std::string_view reason) {
    for (std::size_t i = 0; i < REJECTION_STAGES.size(); ++i)
        if (REJECTION_STAGES[i].reason == reason) return i;
    return std::nullopt;
}

OrderedJson RejectionSnapshot::to_json() const {
    OrderedJson out = OrderedJson::object();
    for (std::size_t i = 0; i < REJECTION_STAGES.size(); ++i) {
        const auto& r = REJECTION_STAGES[i];
        out[std::string(r.stage)][std::string(r.reason)] = counts[i];
    }
    return out;
}

bool RejectionCounts::record(std::string_view reason) {
    auto index = rejection_index(reason);
    if (!index) return false;
    std::lock_guard lock(mutex_);
    auto& count = counts_.counts[*index];
    if (count < MAX_REJECTION_COUNT) ++count;
    return true;
}

RejectionSnapshot RejectionCounts::snapshot() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::optional<OrderedJson> project_rejections(const OrderedJson& record) {
    if (!record.is_object()) return std::nullopt;
    OrderedJson out = OrderedJson::object();
    for (const auto& r : REJECTION_STAGES) {
        const std::string stage(r.stage), reason(r.reason);
        auto s = record.find(stage);
        if (s == record.end() || !s->is_object()) return std::nullopt;
        auto c = s->find(reason);
        if (c == s->end()) return std::nullopt;
        std::uint64_t value = 0;
        if (c->is_number_unsigned()) {
            value = c->get<std::uint64_t>();
        } else if (c->is_number_integer()) {
            auto v = c->get<std::int64_t>();
            if (v < 0) return std::nullopt;
            value = static_cast<std::uint64_t>(v);
        } else {
            return std::nullopt;
        }
        if (value > MAX_REJECTION_COUNT) return std::nullopt;
        out[stage][reason] = value;
    }
    return out;
}

}  // namespace tarnwick::capture
