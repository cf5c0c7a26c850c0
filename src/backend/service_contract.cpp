/*
 * Joins backend addresses by plain concatenation, each starting from base_url; nothing is checked
 * or percent-encoded.
 */
#include "backend/service_contract.h"

namespace tarnwick::backend::contract {

std::string base_url(std::string_view supabase_url) {
    while (!supabase_url.empty() && supabase_url.back() == '/') supabase_url.remove_suffix(1);
    // "host//" gives "host"; empty or all-slash input gives an empty string.
    return std::string(supabase_url);
}

std::string auth_url(std::string_view supabase_url, std::string_view path) {
    // No separator is added: a path of "token" would end in "/auth/v1token".
    return base_url(supabase_url) + std::string(AUTH_PATH) + std::string(path);
}

std::string rest_url(std::string_view supabase_url) { return base_url(supabase_url) + std::string(REST_PATH); }

std::string rpc_url(std::string_view supabase_url, std::string_view name) {
    return rest_url(supabase_url) + std::string(RPC_SEGMENT) + std::string(name);
}

std::string function_url(std::string_view supabase_url, std::string_view name) {
    // Unlike RPC_SEGMENT, FUNCTIONS_PATH has no closing slash, so one is added here.
    return base_url(supabase_url) + std::string(FUNCTIONS_PATH) + "/" + std::string(name);
}

}  // namespace tarnwick::backend::contract
