#pragma once
// Small checks the drive's tests share: the code a drive call fails with, and this process's peak
// memory (the window's stand-in when the work runs in a child).
#include <fstream>
#include <functional>
#include <string>

#include "drive/drive_core.h"

namespace tarnwick::drive {

// The DriveError code `f` ends with, or "ok".
inline std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DriveError& e) {
        return e.code();
    }
    return "ok";
}

// This process's peak resident memory so far (VmHWM), in MiB.
inline double peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

}  // namespace tarnwick::drive
