#include "foundation/json.h"

namespace tarnwick::foundation::json {
namespace {
template <typename J>
std::optional<J> parse_strict(std::string_view text) {
    // nlohmann's reader already refuses NaN, Infinity, comments and ill-formed UTF-8; it is asked
    // never to throw so that no message built from the input exists.
    J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                       /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}
}  // namespace

std::optional<Json> parse(std::string_view text) { return parse_strict<Json>(text); }
std::optional<OrderedJson> parse_ordered(std::string_view text) { return parse_strict<OrderedJson>(text); }

std::string canonical_ascii(const Json& v) { return v.dump(-1, ' ', true, Json::error_handler_t::replace); }
std::string canonical_utf8(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string compact_ascii(const OrderedJson& v) {
    return v.dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
}

}  // namespace tarnwick::foundation::json
