// Input classification and word cleaning over any bytes, invalid UTF-8 included.
#include "capture/input_classification.h"
#include "fuzz_input.h"

namespace capture = tarnwick::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = tarnwick::fuzzing::as_text(data, size);
    (void)capture::classify(text);
    (void)capture::sentence_guard(text);
    (void)capture::clean_word(text);
    return 0;
}
