// Stands for the installer: the parent process of the maintenance command. Arguments: the program
// and the user-local folder. Reads one command line per input line (arguments separated by tabs),
// runs the program with them as its direct child (no shell), and answers "EXIT <code>".
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ::setenv("LOCALAPPDATA", argv[2], 1);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> args{argv[1]};
        std::istringstream in(line);
        for (std::string part; std::getline(in, part, '\t');) args.push_back(part);
        std::vector<char*> raw;
        for (auto& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawn(&pid, argv[1], nullptr, nullptr, raw.data(), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid) {
            std::cout << "EXIT -1" << std::endl;
            continue;
        }
        std::cout << "EXIT " << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << std::endl;
    }
    return 0;
}
