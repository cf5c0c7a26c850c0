#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/supa_library.h"

// Custom popups, stored as assistants: which cards the capture process shows for a capture, what each
// shows and whether the capture is saved. Which content ids and options are valid is the content
// registry's business, not this module's.
namespace tarnwick::backend::supa {

struct DefaultAssistant {
    std::string_view name;
    bool enabled;
    bool save;
    std::string_view content;
    int position;
};
// The two rows seeded for an account without any.
inline constexpr std::array<DefaultAssistant, 2> DEFAULT_ASSISTANTS{{
    {"단어", true, true, "korean", 0},
    {"문장", true, false, "translation", 1},
}};

// One custom popup's row within 2 KiB (a name of 40 characters, five content ids, three options, id
// and position, all escaped at worst); a read of them at most 1000 rows (the table service's row
// cap). A larger reply fails as too large, so a planted huge row is never built.
inline constexpr std::size_t ASSISTANT_ROW_BYTES = 2048;
inline constexpr std::size_t ASSISTANTS_RESPONSE_LIMIT = PGRST_MAX * ASSISTANT_ROW_BYTES;

namespace code {
inline constexpr std::string_view ASSISTANT_NOT_FOUND = "ASSISTANT_NOT_FOUND";
inline constexpr std::string_view ASSISTANT_PATCH_EMPTY = "ASSISTANT_PATCH_EMPTY";
}  // namespace code

// The exact number of my rows, enabled or not (the server's count, else the rows returned).
long long count_assistants();
// Inserts the two default rows with my user id in one insert.
void seed_default_assistants();
// My enabled rows by position as {name, contents, save, options}.
Json get_assistants();
// All my rows by position as {id, name, enabled, save, contents, options, position}.
Json list_assistants();
// {status "ok", assistant} or {status "name_taken", name}. Owner, enabled state, position and id are
// set here; a caller only chooses name, contents, options and save.
Json save_assistant(std::string_view name, const std::vector<std::string>& contents, const Json& options = nullptr,
                    bool save = true);
// The updated row; InvalidArgument when none was updated.
Json toggle_assistant(std::string_view id, bool enabled);
// {status "ok", assistant} or {status "name_taken", name}. Contents replace the row's "spec" member whole (with
// the options when given and non-empty); options without contents are ignored.
Json update_assistant(std::string_view id, const std::optional<std::string>& name, std::optional<bool> save,
                      const std::optional<std::vector<std::string>>& contents, const Json& options = nullptr);
// {deleted: id}; deleted for good (custom popups have no trash).
Json delete_assistant(std::string_view id);

}  // namespace tarnwick::backend::supa
