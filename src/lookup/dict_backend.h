#pragma once
#include "lookup/dict_supabase.h"

// The dictionary source under the name the lookup engine's source table uses.
namespace tarnwick::lookup {
inline constexpr auto& fetch_dict = fetch_supabase;
}  // namespace tarnwick::lookup
