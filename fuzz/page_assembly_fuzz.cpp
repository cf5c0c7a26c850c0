// The management page's assembly from a ui folder: any manifest, shell, style sheet and script
// (paths that try to leave the folder, duplicates, markers inside resources, bad encodings). The
// assembly answers a page or one of its codes; the font reader skips what it cannot use.
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app/page_assembly.h"
#include "fuzz_input.h"

namespace pa = tarnwick::app::page_assembly;
namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path resources = fs::path("/dev/shm") / ("tarnwick-page-fuzz-" + std::to_string(::getpid())) / "resources";
    fs::path ui = resources / "ui";
    Folder() {
        put("vendor/math/math.js", "katex();");
        put("vendor/math/LICENSE", "MIT");
        put("vendor/fonts/Nanum.ttf", std::string("\0\1\2font", 7));
        put("vendor/fonts/LICENSE", "OFL");
        // A file beside the folder that no manifest may reach.
        put("../outside.js", "secret();");
    }
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories((ui / name).parent_path());
        std::ofstream(ui / name, std::ios::binary | std::ios::trunc) << bytes;
    }
};

Folder& folder() {
    static auto* f = new Folder();  // lives for the whole run
    return *f;
}

}  // namespace

// Input: manifest.json NUL shell.html NUL a.css NUL one.js (missing fields stay as the last run left them).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Folder& f = folder();
    auto parts = tarnwick::fuzzing::fields(tarnwick::fuzzing::as_text(data, size), 4);
    const char* names[] = {"manifest.json", "shell.html", "a.css", "one.js"};
    for (std::size_t i = 0; i < parts.size(); ++i) f.put(names[i], parts[i]);
    try {
        std::string html = pa::load_html(f.ui);
        if (html.find("secret();") != std::string::npos) std::abort();  // a file from outside the folder
    } catch (const pa::PageAssemblyError&) {
    }
    try {
        (void)pa::resource_files(f.ui);
    } catch (const pa::PageAssemblyError&) {
    }
    try {
        (void)pa::fonts(f.resources);
    } catch (const pa::PageAssemblyError&) {
    }
    return 0;
}
