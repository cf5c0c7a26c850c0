#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/pdf_extract.h"
#include "platform/pdf_render.h"

namespace tarnwick::testing {

// The path of a helper program built from tests/helpers/<name>.cpp.
std::filesystem::path helper_path(const std::string& name);
// The program itself as the build made it (build tree's src/tarnwick).
std::filesystem::path program_path();
// PDF workers of the program above (one set for the test process), and the window's kinds of
// cover renderer and text extraction on them.
platform::PdfWorkers& program_pdf_workers();
std::unique_ptr<platform::PdfRenderer> program_cover_renderer(platform::ChildLimits limits = platform::cover_limits());
std::unique_ptr<drive::PdfExtractor> program_extractor();

// A real second process driven line by line: its standard input and output are pipes. The
// destructor kills (SIGKILL) and reaps it when it still runs.
class ChildProcess {
public:
    // `extra_env` is added to this process's environment for the child (its values win).
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args = {},
                 const std::map<std::string, std::string>& extra_env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    long pid() const { return pid_; }
    void send(const std::string& line);
    // The next line of output without its line end; none on time-out or end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sends a line and reads the answer.
    std::string ask(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void kill_hard();  // SIGKILL
    // Waits for the end and returns the exit status (128 + signal for a killed process).
    int wait();
    // Whether it has ended (reaped then, without waiting).
    bool ended();

private:
    long pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
    bool reaped_ = false;
    int status_ = 0;
};

// What a process run to its end left behind: its exit code (or the signal that ended it) and
// everything it wrote to its standard output and standard error.
struct ChildResult {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string out, err;
};

// This process's environment with `extra_env` added (its values win).
std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& extra_env);

// Runs `program` with `extra_env` added to this process's environment, collects both output
// streams and waits for its end (killing it after `timeout`).
ChildResult run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extra_env,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Writes straight to a file descriptor, past every stream of the C and C++ libraries.
void write_fd(int fd, std::string_view bytes);

// Changes a file's owner (only root may give a file away; false when that fails).
bool change_owner(const std::filesystem::path& p, unsigned uid);

}  // namespace tarnwick::testing
