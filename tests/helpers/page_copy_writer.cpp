// A second process that rewrites one page copy without end, for the crash test of the page-copy
// cache. Argument: the folder standing for LOCALAPPDATA. Prints "ready" after its first complete
// copy; the test then kills it at some moment of a later write.
#include <iostream>
#include <string>
#include <vector>

#include "drive/drive_core.h"
#include "drive/page_copy_cache.h"

using namespace tarnwick;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    platform::FakeEnv env{{"LOCALAPPDATA", argv[1]}};
    drive::PageCopyCache cache(env);
    const std::string user = "0a1b2c3d-0000-4000-8000-00000000000a";
    const std::string doc = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    for (long round = 0;; ++round) {
        std::vector<std::string> pages;
        const std::string tag = round % 2 == 0 ? "even" : "odd";
        for (int p = 0; p < 400; ++p) pages.push_back(tag + " edition page " + std::to_string(p) + std::string(500, 'w'));
        cache.write_copy(user, doc, pages, drive::text_sha(pages), round % 3 == 0);
        if (round == 0) std::cout << "ready" << std::endl;
    }
}
