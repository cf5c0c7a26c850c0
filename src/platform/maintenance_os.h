#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// What the installation maintenance command needs of the operating system beyond the named objects
// and process identities: the process list, which process holds which file, and the lease keeper
// that holds the installation's maintenance lease for the installer.
namespace tarnwick::platform {

// A file as the kernel knows it; two paths or descriptors name one object when these agree.
struct FileObjectId {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const FileObjectId&) const = default;
};
// The object the path names (a final link is followed); none when it does not exist or cannot be read.
std::optional<FileObjectId> file_object_id(const std::filesystem::path& p);

struct ProcessEntry {
    std::int64_t pid = 0, ppid = 0;
    std::string image;  // the executable's file name (the command name where it cannot be read)
    bool ended = false; // a zombie: it runs nothing and holds no file, only its exit status
    std::optional<std::uint32_t> uid;  // the owner of its /proc entry; none when it cannot be read
};
// Whether the process counts for an installation of the calling user: its own processes only, since
// another user's cannot run this user's installation (and their entries are unreadable anyway);
// for root, every process.
bool of_installing_user(const ProcessEntry& process);

class ProcessListError : public std::runtime_error {
public:
    enum class Reason { snapshot, enumeration };
    ProcessListError(Reason r, const char* what) : std::runtime_error(what), reason_(r) {}
    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};
// Every process of /proc; ProcessListError when /proc cannot be opened (snapshot) or a read fails
// part-way (enumeration). A process that ends during the walk is left out.
std::vector<ProcessEntry> list_processes();

enum class FileUse { unused, in_use, unknown };
// Whether any process of this user but `except_pid` maps the file or holds a descriptor of it
// (/proc/*/maps and /proc/*/fd); unknown when an entry of a live process cannot be read.
FileUse file_in_use(FileObjectId id, std::int64_t except_pid);
// Whether the process holds a descriptor of the file; none when its descriptors cannot be read.
std::optional<bool> process_holds(std::int64_t pid, FileObjectId id);
// The process's command line, split at its NUL bytes, from at most PROCESS_ARGS_LIMIT bytes of it
// (a longer one ends in a cut argument); none when it cannot be read.
inline constexpr std::size_t PROCESS_ARGS_LIMIT = 64 * 1024;
std::optional<std::vector<std::string>> process_arguments(std::int64_t pid);

// Starts `executable` with `args` detached: a new session, standard streams on /dev/null, no other
// descriptor but the write end of a ready pipe as descriptor 3, an environment of PATH only. Waits up
// to `ready_wait` for one byte on the pipe; the child's pid, or none (a child that did not report
// ready is killed).
std::optional<std::int64_t> start_ready_child(const std::filesystem::path& executable,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds ready_wait);
// In such a child: writes the ready byte to descriptor 3 and closes it.
void report_ready();
// Blocks until the process `pid` with that start time has ended (or is not that process), or the
// calling process gets SIGTERM or SIGINT.
void wait_process_end_or_signal(std::int64_t pid, std::uint64_t creation_time);

}  // namespace tarnwick::platform
