// The strict JSON reader (text and byte-pattern forms) and the canonical writers: a value that reads
// must write, and each canonical form must read back as the same value.
#include <cstdlib>

#include "base/json.h"
#include "fuzz_input.h"

namespace json = tarnwick::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = tarnwick::fuzzing::as_text(data, size);
    if (auto v = json::parse(text)) {
        for (const std::string& form : {json::canonical_ascii(*v), json::canonical_utf8(*v)}) {
            auto again = json::parse(form);
            if (!again || *again != *v) std::abort();
        }
    }
    if (auto o = json::parse_ordered(text)) {
        auto again = json::parse_ordered(json::compact_ascii(*o));
        if (!again || *again != *o) std::abort();
    }
    if (auto b = json::parse_bytes(text)) (void)json::canonical_utf8(*b);
    return 0;
}
