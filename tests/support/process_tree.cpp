/*
 * Answers questions about processes from the text files under /proc. Each call reads them afresh,
 * and a process that ends meanwhile yields empty text and counts as gone.
 */
#include "support/process_tree.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tarnwick::testing {
namespace {

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parent of every process, from /proc/<pid>/stat (the field after the command's ")").
std::map<long, long> parents() {
    std::map<long, long> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        // The command may itself contain spaces and ")", so the last ")" is the one to find: "12
        // (a) b) S 7" leaves state S and parent 7.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (rest >> state >> ppid) out[std::stol(name)] = ppid;
    }
    return out;
}

}  // namespace

std::string process_comm(long pid) {
    std::string c = read_text("/proc/" + std::to_string(pid) + "/comm");
    while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.pop_back();
    return c;
}

// A child that has ended but was not waited for keeps its /proc entry in state Z, so the entry
// alone proves nothing.
bool process_runs(long pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    return rest >> state && state != "Z" && state != "X";
}

std::vector<long> descendants_of(long pid) {
    const auto tree = parents();
    std::set<long> family{pid};
    // Passes repeat until one adds nothing, because a child can have a lower number than its
    // parent. If 50 started 90 and 90 started 20, the first pass adds only 90 and the second adds
    // 20.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [child, parent] : tree)
            if (family.count(parent) != 0 && family.insert(child).second) grew = true;
    }
    family.erase(pid);
    return {family.begin(), family.end()};
}

std::vector<long> descendants_named(long pid, const std::string& comm) {
    std::vector<long> out;
    for (long p : descendants_of(pid))
        if (process_comm(p) == comm) out.push_back(p);
    return out;
}

}  // namespace tarnwick::testing
