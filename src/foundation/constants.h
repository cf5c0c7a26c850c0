#pragma once
#include <cstddef>
#include <string_view>

namespace tarnwick::foundation {

// Sent to the backend in request headers and Edge Function bodies, and written into every log record.
inline constexpr std::string_view APP_VERSION = "0.2.0";
// The x-region header of Edge Function requests.
inline constexpr std::string_view EDGE_REGION = "ap-northeast-2";
// Longest sentence, in characters (code points), that is classified and translated.
inline constexpr std::size_t MAX_SENT_LEN = 300;
// Title of an empty window title and of a source saved or retitled without a title.
inline constexpr std::string_view NO_TITLE = "(제목 없음)";
// The product folder under the user-local folder.
inline constexpr std::string_view PRODUCT_FOLDER = "TARNWICK";

}  // namespace tarnwick::foundation
