// The strict JSON reader (text and byte-pattern forms) and the canonical writers: a value that reads
// must write, and each canonical form must read back as the same value; the counts of what reading
// would build (`count_values`, taken without reading) are never below what the reader built.
#include <algorithm>
#include <cstdlib>

#include "base/json.h"
#include "fuzz_input.h"

namespace json = tarnwick::base::json;

namespace {

// What a read value holds: its containers, their members and elements, its strings (keys included)
// and the longest of them.
struct Built {
    std::size_t objects = 0, arrays = 0, members = 0, elements = 0, filled = 0, strings = 0, longest = 0;

    void string(std::size_t bytes) {
        ++strings;
        longest = std::max(longest, bytes);
    }
    void add(const json::OrderedJson& v) {
        if (v.is_object()) {
            ++objects;
            members += v.size();
            filled += !v.empty();
            for (const auto& [key, member] : v.items()) {
                string(key.size());
                add(member);
            }
        } else if (v.is_array()) {
            ++arrays;
            elements += v.size();
            filled += !v.empty();
            for (const auto& element : v) add(element);
        } else if (v.is_string()) {
            string(v.get_ref<const std::string&>().size());
        }
    }
};

}  // namespace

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
        Built built;
        built.add(*o);
        const json::ValueCounts n = json::count_values(text);
        // A repeated key keeps one member, and a string's escapes read as fewer bytes.
        if (n.objects != built.objects || n.arrays != built.arrays || n.members < built.members ||
            n.strings < built.strings || n.longest_string < built.longest ||
            n.commas + built.filled < built.members + built.elements)
            std::abort();
    }
    if (auto b = json::parse_bytes(text)) (void)json::canonical_utf8(*b);
    return 0;
}
