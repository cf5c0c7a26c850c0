// What the local backend counts for reading JSON before it reads a body or a stored value
// (devbackend/memory json_cost), against what reading really takes: the growth of the resident
// memory of a process that reads the text, for both kinds of object, over shapes of many small
// values and of few large ones.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "devbackend/memory.h"
#include "devbackend/memory_load.h"

namespace tarnwick::testing {
namespace {

long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// How far the resident memory of a fresh process rises while it reads `text` into a `J` (peak
// against before, in bytes); -1 when it could not be measured.
template <typename J>
long reading_takes(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::malloc_trim(0);  // what the test left free is given back, so reading must take pages of its own
        {
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";  // the peak starts again from what is resident now
        }
        const long before = status_kib("VmRSS:");
        { J value = J::parse(text, nullptr, false); }
        const long grown = (status_kib("VmHWM:") - before) * 1024;
        (void)!::write(fds[1], &grown, sizeof grown);
        ::_exit(0);
    }
    ::close(fds[1]);
    long grown = -1;
    if (::read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return grown;
}

std::string filled(const std::string& open, const std::string& item, const std::string& close) {
    return filled_body(open, item, close, 4 * 1024 * 1024);
}

// The count is never below what reading takes, and, for a text of few large values, not so far
// above it that bodies a service reads well would be refused.
TEST(JsonCost, CountsAtLeastWhatReadingTakesAndNotFarMore) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizer's own memory is not the reader's";
    struct Case {
        const char* name;
        std::string text;
        bool few_large;  // few values, mostly characters
    };
    std::string members = "{";
    for (int i = 0; i < 20000; ++i) members += "\"member-name-" + std::to_string(i) + "\":{},";
    members.back() = '}';
    const Case cases[] = {
        {"objects in an array", filled("[", "{}", "]"), false},
        {"arrays in an array", filled("[", "[]", "]"), false},
        {"objects in an array in an object", filled(R"({"p":[)", "{}", "]}"), false},
        {"objects of one member", filled("[", R"({"":{}})", "]"), false},
        {"objects of two members", filled("[", R"({"a":0,"b":1})", "]"), false},
        {"nested arrays", filled("[", "[[[[]]]]", "]"), false},
        {"numbers", filled("[", "1.5", "]"), false},
        {"empty strings", filled("[", R"("")", "]"), false},
        {"short strings", filled("[", R"("0123456789abcdef")", "]"), false},
        {"members with long names", members, false},
        {"one long string", "\"" + std::string(4 * 1024 * 1024, 'x') + "\"", true},
        {"strings of a page each", filled(R"({"p_pages":[)", '"' + std::string(20000, 'p') + '"', "]}"), true},
    };
    for (const Case& c : cases) {
        const std::size_t cost = devbackend::json_cost(c.text);
        const long ordered = reading_takes<nlohmann::ordered_json>(c.text);
        const long sorted = reading_takes<nlohmann::json>(c.text);
        ASSERT_GT(ordered, 0) << c.name;
        ASSERT_GT(sorted, 0) << c.name;
        const auto most = static_cast<std::size_t>(std::max(ordered, sorted));
        EXPECT_GE(cost, most) << c.name << ": ordered " << ordered << ", sorted " << sorted;
        std::printf("[ %s ] counted %.2f times what reading took\n", c.name, static_cast<double>(cost) / most);
        if (c.few_large) {
            EXPECT_LE(cost, 3 * most) << c.name;
        }
    }
}

}  // namespace
}  // namespace tarnwick::testing
