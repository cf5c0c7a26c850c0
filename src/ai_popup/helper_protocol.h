#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "ai_popup/ai_texts.h"
#include "backend/embed_client.h"
#include "base/json.h"

// The AI helper's pipe: one JSON object per line in each direction, ASCII only (every other
// character as \uXXXX, surrogate pairs beyond the BMP), ", " between members and ": " after keys.
// Commands from the capture process carry "cmd", events from the helper carry "ev".
namespace tarnwick::ai_popup::helper_protocol {

using base::json::Json;
using base::json::OrderedJson;

// The longest line either end reads; a longer one is dropped whole, like a line that is not JSON.
// A fill carries what one Edge reply answered (at most EDGE_RESPONSE_LIMIT bytes of UTF-8, each
// byte at most 3 on the pipe once escaped: a 2-byte character becomes \uXXXX), a show one selection
// of SELECTION_MAX_CHARS characters (at most 12 bytes each, as an escaped surrogate pair); events
// carry a follow-up of at most 500 characters. 512 KiB holds the largest with room to spare.
inline constexpr std::size_t MAX_LINE_BYTES = 512 * 1024;
static_assert(MAX_LINE_BYTES >= 3 * backend::EDGE_RESPONSE_LIMIT + 12 * SELECTION_MAX_CHARS + 4096);

// Commands.
inline constexpr std::string_view CMD_SHOW = "show";
inline constexpr std::string_view CMD_FILL = "fill";
inline constexpr std::string_view CMD_FOLLOWUP_RESULT = "followup_result";
inline constexpr std::string_view CMD_QUIT = "quit";
// Events.
inline constexpr std::string_view EV_READY = "ready";
inline constexpr std::string_view EV_FATAL = "fatal";
inline constexpr std::string_view EV_SHOWN = "shown";
inline constexpr std::string_view EV_REQUEST = "request";
inline constexpr std::string_view EV_CLOSED = "closed";
inline constexpr std::string_view EV_SIZE = "size";
inline constexpr std::string_view EV_ACTIVATED = "activated";
inline constexpr std::string_view EV_MATH = "math";
inline constexpr std::string_view EV_ERROR = "error";
inline constexpr std::string_view EV_BYE = "bye";
// {reason}: the web process that ran the answer page ended; the window is hidden and the helper
// ends. Before "ready" it fails the start like "fatal".
inline constexpr std::string_view EV_WEB_ENDED = "web_ended";
// Added by the capture side when the helper's output ends.
inline constexpr std::string_view EV_EXITED = "exited";

// One message as its line, line feed included. Members keep the order they were added in.
std::string encode_line(const OrderedJson& message);
// A line (with or without its line end) as a message: none unless it is strict JSON holding an
// object.
std::optional<Json> decode_line(std::string_view line);

// A session id: 32 lower-case hexadecimal digits.
bool valid_sid(const Json& sid);

}  // namespace tarnwick::ai_popup::helper_protocol
