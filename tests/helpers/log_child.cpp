// A process that sets up the diagnostics log and then does one thing (argv[1]), for
// tests/foundation/log_process_test.cpp.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "support/child_process.h"

int main(int argc, char** argv) {
    using namespace tarnwick::foundation;
    using tarnwick::testing::write_fd;
    std::string_view task = argc > 1 ? argv[1] : "";
    if (task == "closed_stdio") {
        ::close(1);
        ::close(2);
    }
    log::setup("capture");
    if (task == "streams") {
        write_fd(1, "fd one");
        write_fd(2, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 text");  // 8 characters in 14 bytes
        write_fd(1, "  \n\t");
        std::cout << "cout text" << std::endl;
        std::cerr << "\n";
        std::printf("printf %d", 5);  // stays in the C library's buffer until exit
        std::fputs("stderr unbuffered", stderr);
    } else if (task == "closed_stdio") {
        write_fd(1, "abc");
    } else if (task == "thread") {
        start_thread("capture-lookup", [] { throw std::out_of_range("private message"); }).join();
        log::event("lookup", {{"status", "ok"}});
    } else if (task == "unhandled") {
        throw PathError("USER_LOCAL_PART_INVALID");
    }
    return 0;
}
