// The public profile validator (any JSON value, with and without synthetic profiles) and the
// local-state marker classifier (any bytes, both kinds, with and without a project).
#include "foundation/c10_config_support.h"
#include "foundation/config.h"
#include "foundation/errors.h"
#include "fuzz_input.h"

namespace fd = tarnwick::foundation;
namespace marker = tarnwick::foundation::c10_config_support;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = tarnwick::fuzzing::as_text(data, size);
    if (auto v = tarnwick::base::json::parse(text)) {
        for (bool synthetic : {false, true}) {
            try {
                (void)fd::validate_profile(*v, synthetic);
            } catch (const fd::ConfigError&) {
            }
        }
    }
    for (std::string_view kind : {marker::kind::AUTH_PROJECT_ID, marker::kind::REAUTH_REQUIRED, std::string_view("x")}) {
        (void)marker::classify_marker(text, kind);
        (void)marker::classify_marker(text, kind, std::string("tarnwick-dev"));
    }
    return 0;
}
