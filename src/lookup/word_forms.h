#pragma once
#include <string>
#include <string_view>
#include <vector>

// Base-form candidates of an English word, sent with every dictionary lookup so that the server can
// find the entry of an inflected form.
namespace tarnwick::lookup {

// The ordered candidates of a lower-case word, repeats removed keeping the first.
std::vector<std::string> suffix_candidates(std::string_view word);

}  // namespace tarnwick::lookup
