#pragma once
#include <memory>

#include "app/page_account.h"

// The page operations on the signed-in user's library (tree, folders, sources, words, search,
// trash), study reviews and custom popups, each a thin call into the backend client in the page
// result envelope, with the reload event after the changes the capture process must pick up.
namespace tarnwick::app {

inline constexpr std::size_t LIST_WORDS_CAP = 1000;

// {words, capped, has_more, total} of a list_words reply; MalformedRead for a malformed one.
Json word_page(const Json& rows);
// {rows, capped, total, limits} of a search reply; MalformedRead for a malformed one.
Json search_page(const Json& hits);
// word id → {content id → text} for the word contents that yield a text.
Json word_detail_texts(const Json& details);

void install_library_operations(PageHost& host, const std::shared_ptr<PageApi>& api);

}  // namespace tarnwick::app
