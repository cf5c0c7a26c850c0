// The drive's settings file as another process, an older build or a tampered disk may leave it:
// any bytes in drive_local.json. Reading gives a cleaned section, and every writer leaves a file
// that reads back as the current form with its change in it (an unusable file is set aside).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "drive/drive_local.h"
#include "fuzz_input.h"

namespace drive = tarnwick::drive;
namespace fs = std::filesystem;
using tarnwick::base::json::Json;

namespace {

struct Folder;
Folder& folder();

struct Folder {
    fs::path root = fs::path("/dev/shm") / ("tarnwick-local-fuzz-" + std::to_string(::getpid()));
    tarnwick::platform::FakeEnv env;
    Folder() {
        env.set("LOCALAPPDATA", root.string());
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folder().root, ec);
        });
    }
};

Folder& folder() {
    static auto* f = new Folder();  // lives for the whole run
    return *f;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Folder& f = folder();
    drive::DriveLocal local(f.env, tarnwick::platform::real_fs(), tarnwick::platform::system_clock(),
                            []() -> std::optional<std::string> { return "user-a"; });
    const fs::path file = local.local_path();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) fs::remove_all(entry.path(), ec);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << tarnwick::fuzzing::as_text(data, size);

    const Json section = local.read();
    check(section == drive::local_clean(section));
    (void)local.delete_pending();
    const Json written = local.update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    check(written["settings"]["ai_detect"] == "off");
    bool current = false;
    check(local.read(current)["settings"]["ai_detect"] == "off" && current);
    check(local.set_delete_pending("user-b", true));
    const auto pending = local.delete_pending();
    check(std::find(pending.begin(), pending.end(), "user-b") != pending.end());
    check(local.forget("user-a"));
    check(local.read()["settings"].empty());
    return 0;
}
